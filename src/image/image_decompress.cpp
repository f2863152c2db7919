#include "image/image_decompress.hpp"

Status image_decompress(const std::string&, const std::string&) { return status_error("image decompression: not yet\n"); }
