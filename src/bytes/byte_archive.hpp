// Byte mode: any file in 50000-byte blocks, each a coded, run or stored record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/status.hpp"

namespace tilepress::detail {

// `threads` everywhere: the blocks are coded by that many worker threads (0: one per CPU this
// process may use, and no more than those; 1: none, the calling thread does everything); the
// archives and outputs are the same bytes.

// Compresses the file at `input_path` into the byte archive at `archive_path`.
[[nodiscard]] Status byte_compress(const std::string& archive_path, const std::string& input_path,
                                   unsigned threads = 1);

// Restores the file at `output_path` from the byte archive at `archive_path`. The output is
// created once the first record is complete; the bytes of every complete record before a damaged
// or cut one are written before the error is reported.
[[nodiscard]] Status byte_decompress(const std::string& archive_path, const std::string& output_path,
                                     unsigned threads = 1);

// The same records in memory: `archive` receives the archive of data[0..size).
[[nodiscard]] Status byte_compress_memory(const uint8_t* data, size_t size, std::vector<uint8_t>& archive,
                                          unsigned threads = 1);

// Restores `out` from an archive in memory; `name` stands for the archive in the error message.
// `out` grows only by what complete records describe (at most 60000 bytes per record).
[[nodiscard]] Status byte_decompress_memory(const uint8_t* archive, size_t size, std::vector<uint8_t>& out,
                                            const std::string& name, unsigned threads = 1);

}  // namespace tilepress::detail
