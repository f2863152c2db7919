#include "coders/zstd_chunks.hpp"

#include <algorithm>

namespace tilepress::detail {

// Measured on tars of /usr/lib (1.2 GB, and samples of 300 and 60 MB): level 3 with each chunk
// referring to the one before is 0.1-0.3 % smaller than `zstd -3` of the whole, at its speed;
// without the prefix the chunks are 0.5-1 % larger than it, and 4 MiB chunks still 0.5 %.
// Level 9 (effort 3) comes within 0.3 % of `zstd -9`, level 19 (effort 4) within 5 % of
// `zstd -19` at 2.8 times its speed. Long-distance matching gains nothing within a reach of
// two chunks and is left off. Level 19's tables are held to 4 MB each (fitted to a chunk and
// its prefix they would take 16 and 32 MB), which keeps a coder within a few megabytes.
bool zstd_frame_effort(int effort) { return effort >= 2 && zstd_available(); }

ZstdSettings zstd_frame_settings(int effort) {
    ZstdSettings s;
    s.window_log = 22;  // a chunk and its prefix
    if (effort <= 2) {
        s.level = 3;
    } else if (effort == 3) {
        s.level = 9;
    } else {
        s.level = 19;
        s.hash_log = 20;
        s.chain_log = 20;
    }
    return s;
}

size_t zstd_chunk_bound() { return zstd_available() ? zstd_bound(ZSTD_CHUNK) : ZSTD_CHUNK + 1024; }

namespace {

template <bool Compress>
Status code_chunk(void* context, unsigned coder, const uint8_t* in, size_t size, uint8_t* out, size_t capacity,
                  size_t& written, const uint8_t* previous, size_t previous_size) {
    ZstdChunkCoder& c = *static_cast<ZstdChunkCoder*>(context);
    written = 0;
    if (coder >= c.contexts.size()) return status_error(ErrorCode::invalid_argument, "coder");
    ZstdContext& context_of_coder = c.contexts[coder];
    if constexpr (Compress) {
        // The block goes straight into the stream's buffer, which has room for the bound.
        return zstd_compress_into(context_of_coder, c.settings, in, size, out, capacity, written, previous,
                                  previous_size);
    } else {
        const Status s = zstd_decompress(context_of_coder, in, size, out, capacity, c.name, previous, previous_size);
        if (s.ok) written = capacity;
        return s;
    }
}

}  // namespace

BatchCoder zstd_batch_coder(ZstdChunkCoder& coder, bool compress) {
    BatchCoder b;
    b.context = &coder;
    b.chained = true;
    b.batch_input = compress ? ZSTD_CHUNK : zstd_chunk_bound();
    b.batch_output = compress ? zstd_chunk_bound() : ZSTD_CHUNK;
    b.prefix_room = compress ? ZSTD_CHUNK : 0;  // the whole chunk before
    b.code = compress ? code_chunk<true> : code_chunk<false>;
    return b;
}

Status zstd_restore_chunks(ZstdContext& context, const uint8_t* archive, size_t size, uint8_t* out,
                           size_t original_size, const std::string& name) {
    size_t at = 0;
    size_t done = 0;
    size_t previous = 0;
    while (done < original_size) {
        const size_t n = std::min(ZSTD_CHUNK, original_size - done);
        size_t used = 0;
        const Status s = zstd_decompress_front(context, archive + at, size - at, out + done, n, used, name,
                                               out + done - previous, previous);
        if (!s.ok) return s;
        at += used;
        done += n;
        previous = n;
    }
    if (at != size) return status_error(ErrorCode::frame_damaged, name);
    return status_ok();
}

}  // namespace tilepress::detail
