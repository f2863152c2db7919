#include "bytes/byte_archive.hpp"

Status byte_compress(const std::string&, const std::string&) { return status_error("byte compression: not yet\n"); }
Status byte_decompress(const std::string&, const std::string&) { return status_error("byte decompression: not yet\n"); }
