// zstd, the second coder, as plain calls over caller-owned buffers. A context is kept per worker
// and reused for every block it codes; zstd never starts threads of its own (the workers divide
// the content, so a block's bytes depend only on its input and settings, never on the thread
// count). In a build without libzstd (WebAssembly) every call fails with coder_unavailable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/buffer.hpp"
#include "common/status.hpp"

namespace tilepress::detail {

// How a block is coded. The blocks are zstd frames without the magic number, the checksum, the
// content size and the dictionary id: the tpz frame carries the sizes and the checksum itself.
struct ZstdSettings {
    int level = 3;               // zstd's compression level, 1 to 22 (negative for the fastest)
    bool long_distance = false;  // long-distance matching, for repeats far apart
    int window_log = 0;          // log2 of the match window; 0 keeps the level's own
    int hash_log = 0;            // log2 of the match finder's tables (their memory); 0 keeps the
    int chain_log = 0;           // level's own, as fitted to the input
};

// The largest window a block may need to restore (log2): 27 is 128 MiB, the most any of our
// settings write; a block asking for more is refused as damaged rather than reserved.
inline constexpr int ZSTD_MAX_WINDOW_LOG = 27;

// One worker's compression and decompression state, made on first use and reused after.
struct ZstdContext {
    void* compress = nullptr;    // ZSTD_CCtx
    void* decompress = nullptr;  // ZSTD_DCtx

    ZstdContext() = default;
    ZstdContext(const ZstdContext&) = delete;
    ZstdContext& operator=(const ZstdContext&) = delete;
    ZstdContext(ZstdContext&& other) noexcept;
    ZstdContext& operator=(ZstdContext&& other) noexcept;
    ~ZstdContext();
};

// True where libzstd is built in.
[[nodiscard]] bool zstd_available();

// The most bytes zstd_compress writes for `size` input bytes (0 without zstd).
[[nodiscard]] size_t zstd_bound(size_t size);

// Codes `size` bytes at `input` as one block into `out` (grown to zstd_bound(size) when
// smaller, otherwise reused) and sets `written`. `prefix`, when not empty, is content that
// precedes the input and that the block may copy from (the previous chunk's tail, say); the
// same prefix must be given to restore it.
[[nodiscard]] Status zstd_compress(ZstdContext& context, const ZstdSettings& settings, const uint8_t* input,
                                   size_t size, Buffer<uint8_t>& out, size_t& written,
                                   const uint8_t* prefix = nullptr, size_t prefix_size = 0);

// As zstd_compress, into the `capacity` bytes at `out` (at least zstd_bound(size)).
[[nodiscard]] Status zstd_compress_into(ZstdContext& context, const ZstdSettings& settings, const uint8_t* input,
                                        size_t size, uint8_t* out, size_t capacity, size_t& written,
                                        const uint8_t* prefix = nullptr, size_t prefix_size = 0);

// Restores a block of `block_size` bytes into exactly `output_size` bytes at `output`: a block
// that is damaged, restores to another size or asks for a window above ZSTD_MAX_WINDOW_LOG is
// frame_damaged (with `name` in the message). `prefix` is the one given to zstd_compress.
[[nodiscard]] Status zstd_decompress(ZstdContext& context, const uint8_t* block, size_t block_size,
                                     uint8_t* output, size_t output_size, const std::string& name,
                                     const uint8_t* prefix = nullptr, size_t prefix_size = 0);

// As zstd_decompress for a block at the front of the `size` bytes at `data`, which may go on
// after it: `consumed` is set to the block's bytes.
[[nodiscard]] Status zstd_decompress_front(ZstdContext& context, const uint8_t* data, size_t size, uint8_t* output,
                                           size_t output_size, size_t& consumed, const std::string& name,
                                           const uint8_t* prefix = nullptr, size_t prefix_size = 0);

}  // namespace tilepress::detail
