// Table-based ANS entropy coder for byte blocks: the entry points and their result codes.
#pragma once

#include <cstdint>

namespace tilepress::detail {

// Results are one unsigned 32-bit value: a size, or one of these codes (-1 to -8 as unsigned).
constexpr uint32_t ERR_GENERIC = 0xFFFFFFFFu;
constexpr uint32_t ERR_DST_TOO_SMALL = 0xFFFFFFFEu;
constexpr uint32_t ERR_SRC_SIZE = 0xFFFFFFFDu;
constexpr uint32_t ERR_CORRUPT = 0xFFFFFFFCu;
constexpr uint32_t ERR_TABLE_LOG_TOO_LARGE = 0xFFFFFFFBu;
constexpr uint32_t ERR_MAX_SYMBOL_TOO_LARGE = 0xFFFFFFFAu;
constexpr uint32_t ERR_MAX_SYMBOL_TOO_SMALL = 0xFFFFFFF9u;
constexpr uint32_t ERR_WORKSPACE_TOO_SMALL = 0xFFFFFFF8u;

// True exactly for the eight error codes above; test every result before using it as a size.
constexpr bool entropy_is_error(uint32_t r) { return r >= 0xFFFFFFF8u; }

// A destination capacity with which entropy_compress never runs out of room for `n` input bytes.
constexpr uint32_t entropy_compress_bound(uint32_t n) { return n + (n >> 7) + 520; }

// Codes the `src_size` bytes at `src` as one entropy block at the start of `dst`. Returns:
//   0     the block is not worth coding (fewer than 2 bytes, too flat, or no room): store it raw;
//   1     every byte is the same (src_size >= 2): record the value and the count;
//   2..   the size of the entropy block written (at most src_size - 2);
//   an error code (entropy_is_error), e.g. ERR_DST_TOO_SMALL when even the header has no room.
// Bytes of dst beyond the returned size, up to dst_capacity, may be overwritten. No allocation.
[[nodiscard]] uint32_t entropy_compress(uint8_t* dst, uint32_t dst_capacity, const uint8_t* src, uint32_t src_size);

// Decodes the entropy block of `src_size` bytes at `src` into `dst`. Returns the number of bytes
// decoded (the block itself determines it) or an error code: ERR_CORRUPT / ERR_GENERIC /
// ERR_TABLE_LOG_TOO_LARGE / ERR_MAX_SYMBOL_TOO_SMALL for a damaged header, ERR_SRC_SIZE for a
// block without a bit stream, ERR_DST_TOO_SMALL when the bytes do not fit into dst_capacity.
// Never reads outside [src, src + src_size) nor writes outside [dst, dst + dst_capacity).
[[nodiscard]] uint32_t entropy_decompress(uint8_t* dst, uint32_t dst_capacity, const uint8_t* src, uint32_t src_size);

// ---- Table reuse across a sequence of blocks ---------------------------------------------------
// Residual planes often repeat the normalized counts of a plane coded shortly before: on text
// pages and screenshots about a third of the coded planes repeat one of the two tables used
// last, mostly that of the other colour channel of the tile before (red and blue alike), rarely
// that of the previous plane of their own channel. A caller that codes a sequence of blocks keeps
// one of these records (each worker thread its own) and passes it to every call: a block whose
// table is one of the last two in the record is coded or decoded without building it again.
// Results and bytes are exactly those of entropy_compress / entropy_decompress; a record may
// start empty (value-initialized) at any point, and entropy_*_cache_clear empties it.

constexpr uint32_t ENTROPY_CACHE_SLOTS = 2;
constexpr uint32_t ENTROPY_CACHED_HEADER_MAX = 512;  // a longer header is decoded but not kept

struct EntropyEncodeSlot {
    bool valid = false;
    uint32_t table_log = 0;
    uint32_t max_symbol = 0;
    uint32_t header_size = 0;
    int16_t normalized[256] = {};
    uint8_t header[ENTROPY_CACHED_HEADER_MAX] = {};
    uint32_t table[1 + 2048 + 2 * 256] = {};  // encoding table for table log 12 over 256 symbols
};

struct EntropyEncodeCache {
    EntropyEncodeSlot slot[ENTROPY_CACHE_SLOTS];
    uint32_t newest = 0;  // the slot used last; the other one is replaced next
};

struct EntropyDecodeSlot {
    uint32_t header_size = 0;  // 0: nothing kept
    uint8_t header[ENTROPY_CACHED_HEADER_MAX] = {};
    uint32_t table[1 + 4096 * 5 / 4] = {};  // decoding table for table log 12, with its shifts
};

struct EntropyDecodeCache {
    EntropyDecodeSlot slot[ENTROPY_CACHE_SLOTS];
    uint32_t newest = 0;
};

inline void entropy_encode_cache_clear(EntropyEncodeCache& cache) {
    for (EntropyEncodeSlot& s : cache.slot) s.valid = false;
}
inline void entropy_decode_cache_clear(EntropyDecodeCache& cache) {
    for (EntropyDecodeSlot& s : cache.slot) s.header_size = 0;
}

// entropy_compress, with the encoding table taken from `cache` when the block's normalized counts
// equal those of one of the last two tables coded through it.
[[nodiscard]] uint32_t entropy_compress_cached(uint8_t* dst, uint32_t dst_capacity, const uint8_t* src,
                                               uint32_t src_size, EntropyEncodeCache& cache);

// entropy_decompress, with the decoding table taken from `cache` when the block's header is that
// of one of the last two tables decoded through it.
[[nodiscard]] uint32_t entropy_decompress_cached(uint8_t* dst, uint32_t dst_capacity, const uint8_t* src,
                                                 uint32_t src_size, EntropyDecodeCache& cache);

// One block to decode: the arguments of entropy_decompress.
struct EntropyBlockJob {
    uint8_t* dst = nullptr;
    uint32_t dst_capacity = 0;
    const uint8_t* src = nullptr;
    uint32_t src_size = 0;
};

// Two independent blocks (destinations apart) decoded at once: results[i] and the bytes are
// those of entropy_decompress_cached on jobs[0], then on jobs[1]. The two streams are decoded
// side by side, four state chains instead of the two one block has, which one core runs in
// about the time of one block's two.
void entropy_decompress_pair_cached(const EntropyBlockJob jobs[2], EntropyDecodeCache& cache, uint32_t results[2]);

}  // namespace tilepress::detail
