// Byte mode: any file in 50000-byte blocks, each a coded, run or stored record.
#pragma once

#include <string>

#include "status.hpp"

// Compresses the file at `input_path` into the byte archive at `archive_path`.
[[nodiscard]] Status byte_compress(const std::string& archive_path, const std::string& input_path);

// Restores the file at `output_path` from the byte archive at `archive_path`.
[[nodiscard]] Status byte_decompress(const std::string& archive_path, const std::string& output_path);
