// zstd in the tpz frame: the level each effort codes at, and content cut into chunks of
// ZSTD_CHUNK bytes, each one zstd block that may copy from the chunk before it (its prefix), so
// the coding keeps a reach of one to two chunks while the chunks are coded in parallel. The
// chunks are cut at the same places whatever the thread count, so the blocks are the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bytes/byte_stream.hpp"
#include "coders/zstd_coder.hpp"

namespace tilepress::detail {

// Content per block (the last one of a content may be shorter).
inline constexpr size_t ZSTD_CHUNK = size_t{2} << 20;

// Whether byte frames code with zstd at `effort` (2 to 4, and only where zstd is built in;
// effort 1 keeps the byte archive), and the settings they code with.
[[nodiscard]] bool zstd_frame_effort(int effort);
[[nodiscard]] ZstdSettings zstd_frame_settings(int effort);

// The most bytes one chunk's block takes.
[[nodiscard]] size_t zstd_chunk_bound();

// A byte stream's batch coder for zstd chunks: one context per coder thread.
struct ZstdChunkCoder {
    ZstdSettings settings;
    std::string name;
    std::vector<ZstdContext> contexts;
};

// The coder for a compressing (`compress`) or restoring stream; `coder.contexts` must be sized
// to the stream's coders (byte_stream_coders) before the first batch.
[[nodiscard]] BatchCoder zstd_batch_coder(ZstdChunkCoder& coder, bool compress);

// Restores `original_size` bytes (the whole content) from the `size` bytes of chunk blocks at
// `archive` into `out`: the blocks must be exactly the archive, one per chunk.
[[nodiscard]] Status zstd_restore_chunks(ZstdContext& context, const uint8_t* archive, size_t size, uint8_t* out,
                                         size_t original_size, const std::string& name);

}  // namespace tilepress::detail
