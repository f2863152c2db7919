// Internals of the entropy coder shared by its source files and its tests: the steps of coding
// and decoding a block, the two backward bit streams and the table records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/endian.hpp"
#include "entropy/entropy.hpp"

namespace tilepress::detail {

constexpr uint32_t ENTROPY_MAX_SYMBOL = 255;
constexpr uint32_t ENTROPY_MIN_TABLE_LOG = 5;
constexpr uint32_t ENTROPY_MAX_TABLE_LOG = 12;      // the largest table log a block may use
constexpr uint32_t ENTROPY_ENCODER_TABLE_LOG = 11;  // the largest table log this encoder writes
constexpr uint32_t ENTROPY_HISTOGRAM_FOUR_WAY_MIN = 1500;
constexpr size_t ENTROPY_HISTOGRAM_WORKSPACE = 4096;  // four partial tables of 256 counters
constexpr size_t ENTROPY_COMPRESS_WORKSPACE = 14340;  // encoding table for log 12 + 4096 scratch

// Floor of log2 x, and 0 for x = 0.
inline uint32_t entropy_highbit(uint32_t x) { return x == 0 ? 0 : 31u - static_cast<uint32_t>(__builtin_clz(x)); }

// 2^n - 1 for n = 0..31.
inline constexpr uint32_t ENTROPY_BIT_MASK[32] = {
    0x0,       0x1,       0x3,       0x7,        0xF,        0x1F,       0x3F,       0x7F,
    0xFF,      0x1FF,     0x3FF,     0x7FF,      0xFFF,      0x1FFF,     0x3FFF,     0x7FFF,
    0xFFFF,    0x1FFFF,   0x3FFFF,   0x7FFFF,    0xFFFFF,    0x1FFFFF,   0x3FFFFF,   0x7FFFFF,
    0xFFFFFF,  0x1FFFFFF, 0x3FFFFFF, 0x7FFFFFF,  0xFFFFFFF,  0x1FFFFFFF, 0x3FFFFFFF, 0x7FFFFFFF};

// ---- Histogram and normalization ---------------------------------------------------------------

// Counts the bytes of src into counts[256]; sets max_symbol to the largest value present (0 for an
// empty block) and returns the largest count. `workspace` (at least 4096 bytes, 4-aligned) holds
// the four partial tables used for blocks of 1500 bytes and more. Errors: ERR_GENERIC (misaligned
// workspace), ERR_WORKSPACE_TOO_SMALL.
[[nodiscard]] uint32_t entropy_histogram(uint32_t* counts, uint32_t& max_symbol, const uint8_t* src, uint32_t n,
                                         void* workspace, size_t workspace_size);

// The table log for a block of n bytes whose largest symbol is max_symbol: 5 to 12.
[[nodiscard]] uint32_t entropy_optimal_table_log(uint32_t max_table_log, uint32_t n, uint32_t max_symbol);

// Scales counts[0..max_symbol] (summing to n) to normalized counts summing to 2^table_log, -1
// standing for a share below one cell. Returns table_log; 0 when one value holds all n bytes;
// ERR_GENERIC / ERR_TABLE_LOG_TOO_LARGE for an unusable table log, or the fallback's error.
[[nodiscard]] uint32_t entropy_normalize_counts(int16_t* normalized, uint32_t table_log, const uint32_t* counts,
                                                uint32_t n, uint32_t max_symbol);

// The secondary normalization, used when rounding would starve the most frequent value.
// Returns 0 or ERR_GENERIC.
[[nodiscard]] uint32_t entropy_normalize_fallback(int16_t* normalized, uint32_t table_log, const uint32_t* counts,
                                                  uint32_t n, uint32_t max_symbol);

// ---- Header of normalized counts ---------------------------------------------------------------

// Writes the header for normalized[0..max_symbol] at dst; returns its size in bytes, or
// ERR_TABLE_LOG_TOO_LARGE, ERR_GENERIC (bad table log, counts not summing to 2^table_log) or
// ERR_DST_TOO_SMALL. Never stores beyond dst + capacity; the byte after the returned size may be
// overwritten (it is the first byte of the bit stream that follows).
[[nodiscard]] uint32_t entropy_write_header(uint8_t* dst, uint32_t capacity, const int16_t* normalized,
                                            uint32_t max_symbol, uint32_t table_log);

// Reads a header from src. On input max_symbol is the largest symbol allowed, on output the
// largest symbol written; table_log receives the header's table log. Returns the header size or
// ERR_CORRUPT, ERR_TABLE_LOG_TOO_LARGE, ERR_MAX_SYMBOL_TOO_SMALL.
[[nodiscard]] uint32_t entropy_read_header(int16_t* normalized, uint32_t& max_symbol, uint32_t& table_log,
                                           const uint8_t* src, uint32_t src_size);

// ---- Spread of the symbols over the cells ------------------------------------------------------

// The odd step of the spread for a table of table_size cells.
constexpr uint32_t entropy_spread_step(uint32_t table_size) { return (table_size >> 1) + (table_size >> 3) + 3; }

// Writes the symbol of every cell of a table of 2^table_log cells into cell_symbol: less-than-one
// symbols (-1) take the top cells, the smallest value the very top one; the others follow the
// odd step from cell 0, count cells each in value order, skipping the top cells. Returns the cell
// the step reaches after the last symbol: 0 exactly when the counts fill the table.
[[nodiscard]] uint32_t entropy_spread_symbols(uint8_t* cell_symbol, const int16_t* normalized, uint32_t max_symbol,
                                              uint32_t table_log);

// Calls emit(u, s, slot) once for every cell u = 0 .. table_size - 1, in no fixed order, with
// s = cell_symbol[u] (at most max_symbol) and slot = start[s] plus the number of cells below u
// that hold s: the cells of each symbol numbered in increasing order from start[s].
// start[s + 1] - start[s] must be the number of cells of s. Two chains of counters, one upward
// from the bottom cell and one downward from the top, two cells a step each (the second cell's
// counter corrected when it holds the first cell's symbol): a symbol that fills most of the
// table then makes each chain wait on its own store once per two cells, and the chains overlap.
template <typename Emit>
inline void entropy_rank_cells(const uint8_t* cell_symbol, uint32_t table_size, const uint32_t* start,
                               uint32_t max_symbol, Emit emit) {
    uint32_t up[ENTROPY_MAX_SYMBOL + 1];
    uint32_t down[ENTROPY_MAX_SYMBOL + 1];
    for (uint32_t s = 0; s <= max_symbol; ++s) {
        up[s] = start[s];
        down[s] = start[s + 1];
    }
    uint32_t u = 0;           // cells below u are numbered upward
    uint32_t v = table_size;  // cells from v up are numbered downward
    for (; u + 4 <= v; u += 2, v -= 2) {
        const uint32_t s0 = cell_symbol[u];
        const uint32_t s1 = cell_symbol[u + 1];
        const uint32_t r0 = up[s0];
        const uint32_t r1 = up[s1] + (s1 == s0);
        up[s0] = r0 + 1;
        up[s1] = r1 + 1;
        const uint32_t t0 = cell_symbol[v - 1];
        const uint32_t t1 = cell_symbol[v - 2];
        const uint32_t q0 = down[t0] - 1;
        const uint32_t q1 = down[t1] - 1 - (t1 == t0);
        down[t0] = q0;
        down[t1] = q1;
        emit(u, s0, r0);
        emit(u + 1, s1, r1);
        emit(v - 1, t0, q0);
        emit(v - 2, t1, q1);
    }
    for (; u < v; ++u) emit(u, cell_symbol[u], up[cell_symbol[u]]++);
}

// ---- Encoding table and stream encoder ---------------------------------------------------------

struct SymbolEncoding {
    int32_t state_offset = 0;  // where the symbol's states begin in next_states, minus its cell count
    uint32_t bit_bias = 0;     // (state + bit_bias) >> 16 is the number of bits the symbol emits
};

// Words of an encoding table for the given table log and largest symbol.
constexpr size_t entropy_encoding_table_words(uint32_t table_log, uint32_t max_symbol) {
    return 1 + (size_t{1} << (table_log - 1)) + 2 * (static_cast<size_t>(max_symbol) + 1);
}

// Encoding table layout (32-bit words): [0] table log | max symbol << 16; then T 16-bit
// next_states (two per word); then one SymbolEncoding per symbol 0..max_symbol.
inline uint16_t* entropy_next_states(uint32_t* table) { return reinterpret_cast<uint16_t*>(table + 1); }
inline const uint16_t* entropy_next_states(const uint32_t* table) {
    return reinterpret_cast<const uint16_t*>(table + 1);
}
inline SymbolEncoding* entropy_symbol_encodings(uint32_t* table) {
    return reinterpret_cast<SymbolEncoding*>(table + 1 + ((size_t{1} << (table[0] & 0xFFFF)) >> 1));
}
inline const SymbolEncoding* entropy_symbol_encodings(const uint32_t* table) {
    return reinterpret_cast<const SymbolEncoding*>(table + 1 + ((size_t{1} << (table[0] & 0xFFFF)) >> 1));
}

// Builds the encoding table for normalized[0..max_symbol] (from entropy_normalize_counts; not
// validated). `scratch` holds the T-byte cell_symbol array. Returns 0, or ERR_TABLE_LOG_TOO_LARGE
// when the scratch area is smaller than T bytes.
[[nodiscard]] uint32_t entropy_build_encoding_table(uint32_t* table, const int16_t* normalized, uint32_t max_symbol,
                                                    uint32_t table_log, void* scratch, size_t scratch_size);

// Codes the n bytes of src (none above the table's largest symbol) into the backward two-state bit
// stream at dst. Returns its size, or 0 when n <= 2, capacity <= 4 or the stream does not fit
// (final cursor at or beyond capacity - 4).
[[nodiscard]] uint32_t entropy_encode_stream(uint8_t* dst, uint32_t capacity, const uint8_t* src, uint32_t n,
                                             const uint32_t* table);

// The whole encoder with its parameters and working area exposed: the encoding table for
// max_table_log and max_symbol at the start of `workspace`, then at least 4096 bytes of scratch.
[[nodiscard]] uint32_t entropy_compress_with_workspace(uint8_t* dst, uint32_t capacity, const uint8_t* src,
                                                       uint32_t n, uint32_t max_symbol, uint32_t max_table_log,
                                                       void* workspace, size_t workspace_size);

// Bits are appended above the pending ones (least significant first) and stored 4 bytes at a time.
struct BitWriterBackward {
    uint32_t container = 0;
    uint32_t pending = 0;  // bits in the container not yet passed by the cursor: 0..31, 0..7 after a flush
    uint8_t* start = nullptr;
    uint8_t* cursor = nullptr;
    uint8_t* limit = nullptr;  // start + capacity - 4: the last position a 4-byte store may use
};

// The low `count` bits of value (count <= 24) above the pending bits.
inline void bit_writer_append(BitWriterBackward& w, uint32_t value, uint32_t count) {
    w.container |= (value & ENTROPY_BIT_MASK[count]) << w.pending;
    w.pending += count;
}

// Stores the container, advances past the whole bytes; no room test.
inline void bit_writer_flush_fast(BitWriterBackward& w) {
    store_le32(w.cursor, w.container);
    const uint32_t bytes = w.pending >> 3;  // at most 3: pending stays below 32
    w.cursor += bytes;
    w.pending &= 7;
    w.container >>= bytes * 8;
}

// As the fast flush, then keeps the cursor at or below the limit so every store stays inside.
inline void bit_writer_flush_guarded(BitWriterBackward& w) {
    bit_writer_flush_fast(w);
    if (w.cursor > w.limit) w.cursor = w.limit;
}

// ---- Decoder -----------------------------------------------------------------------------------

// Decoding table: word 0 = table log | fast flag << 16, then T cells, each
// base state (low 16 bits) | symbol << 16 | bit count << 24; after room for 4096 cells, one byte
// per cell: 63 minus its bit count, the right shift that takes its bits from the top of a 64-bit
// container once that is shifted down by one (0 for a cell that reads no bits). The loop loads
// the bit count and the shift beside the cell, so neither costs an operation on a state's chain
// (a layout of one word with the shift in its low bits, tried, was 8 % slower: the bit count
// then came from the shift by two operations on the chain the two states share).
constexpr size_t ENTROPY_DECODING_TABLE_WORDS = 1 + (size_t{1} << ENTROPY_MAX_TABLE_LOG) * 5 / 4;

inline uint8_t* decoding_shifts(uint32_t* table) {
    return reinterpret_cast<uint8_t*>(table + 1 + (size_t{1} << ENTROPY_MAX_TABLE_LOG));
}
inline const uint8_t* decoding_shifts(const uint32_t* table) {
    return reinterpret_cast<const uint8_t*>(table + 1 + (size_t{1} << ENTROPY_MAX_TABLE_LOG));
}

inline uint32_t decoding_cell(uint32_t base, uint32_t symbol, uint32_t bits) {
    return base | symbol << 16 | bits << 24;
}
inline uint32_t decoding_cell_base(uint32_t cell) { return cell & 0xFFFF; }
inline uint8_t decoding_cell_symbol(uint32_t cell) { return static_cast<uint8_t>(cell >> 16); }
inline uint32_t decoding_cell_bits(uint32_t cell) { return cell >> 24; }

// Builds the decoding table for normalized[0..max_symbol]. Returns 0, ERR_MAX_SYMBOL_TOO_LARGE,
// ERR_TABLE_LOG_TOO_LARGE, or ERR_GENERIC when the counts do not fill the table.
[[nodiscard]] uint32_t entropy_build_decoding_table(uint32_t* table, const int16_t* normalized, uint32_t max_symbol,
                                                    uint32_t table_log);

// Decodes the bit stream src[0..src_size) with the table into dst. Returns the decoded size, or
// ERR_SRC_SIZE, ERR_GENERIC, ERR_CORRUPT (end mark missing), ERR_DST_TOO_SMALL.
[[nodiscard]] uint32_t entropy_decode_stream(uint8_t* dst, uint32_t dst_capacity, const uint8_t* src,
                                             uint32_t src_size, const uint32_t* table);

// The same decoding with the 32-bit reader alone, step by step as the format defines it:
// entropy_decode_stream must give the same result and bytes for every input (tests, fuzzing).
[[nodiscard]] uint32_t entropy_decode_stream_exact(uint8_t* dst, uint32_t dst_capacity, const uint8_t* src,
                                                   uint32_t src_size, const uint32_t* table);

// entropy_decompress with the table area (ENTROPY_DECODING_TABLE_WORDS words for log 12) and
// the largest accepted table log given by the caller.
[[nodiscard]] uint32_t entropy_decompress_with_table(uint8_t* dst, uint32_t dst_capacity, const uint8_t* src,
                                                     uint32_t src_size, uint32_t* table_area, uint32_t max_table_log);

// Reload statuses of the backward reader.
constexpr uint32_t BIT_READER_UNFINISHED = 0;
constexpr uint32_t BIT_READER_END_OF_BUFFER = 1;  // the container holds the stream's first byte
constexpr uint32_t BIT_READER_COMPLETED = 2;      // every bit consumed, none beyond
constexpr uint32_t BIT_READER_OVERFLOW = 3;       // more bits consumed than the stream holds

// Reads the stream from its end toward its start, 32 bits at a time.
struct BitReaderBackward {
    uint32_t container = 0;  // four stream bytes, little-endian
    uint32_t consumed = 0;   // bits of the container used, counted from its top; > 32 = past the start
    const uint8_t* position = nullptr;  // the container's first byte
    const uint8_t* start = nullptr;
};

// The reader is in its fast region while its container's first byte lies at least 4 bytes
// above the start (an offset test: start + 4 may lie beyond a shorter stream).
inline bool bit_reader_above_limit(const BitReaderBackward& r) { return r.position - r.start >= 4; }

// Returns size, or ERR_SRC_SIZE (empty), ERR_GENERIC / ERR_CORRUPT (last byte 0, by length).
inline uint32_t bit_reader_init(BitReaderBackward& r, const uint8_t* src, uint32_t size) {
    r = BitReaderBackward{};
    if (size == 0) return ERR_SRC_SIZE;
    r.start = src;
    const uint8_t last = src[size - 1];
    if (size >= 4) {
        r.position = src + size - 4;
        r.container = load_le32(r.position);
        if (last == 0) return ERR_GENERIC;
        r.consumed = 8 - entropy_highbit(last);  // skips the end mark and the zeros above it
    } else {
        r.position = src;
        r.container = src[0];
        if (size >= 2) r.container |= static_cast<uint32_t>(src[1]) << 8;
        if (size == 3) r.container |= static_cast<uint32_t>(src[2]) << 16;
        if (last == 0) return ERR_CORRUPT;
        r.consumed = 8 - entropy_highbit(last) + 8 * (4 - size);
    }
    return size;
}

// The next k bits (k = 0..31) below the consumed ones.
inline uint32_t bit_reader_read(BitReaderBackward& r, uint32_t k) {
    r.consumed += k;
    return (r.container >> ((32u - r.consumed) & 31u)) & ENTROPY_BIT_MASK[k];
}

// As bit_reader_read for k >= 1, without the mask lookup.
inline uint32_t bit_reader_read_fast(BitReaderBackward& r, uint32_t k) {
    const uint32_t value = (r.container << (r.consumed & 31u)) >> (32u - k);
    r.consumed += k;
    return value;
}

inline uint32_t bit_reader_reload(BitReaderBackward& r) {
    if (r.consumed > 32) return BIT_READER_OVERFLOW;
    if (bit_reader_above_limit(r)) {
        r.position -= r.consumed >> 3;  // stays at or above start: position >= start + 4
        r.consumed &= 7;
        r.container = load_le32(r.position);
        return BIT_READER_UNFINISHED;
    }
    if (r.position == r.start) return r.consumed < 32 ? BIT_READER_END_OF_BUFFER : BIT_READER_COMPLETED;
    uint32_t bytes = r.consumed >> 3;
    uint32_t status = BIT_READER_UNFINISHED;
    const auto available = static_cast<uint32_t>(r.position - r.start);
    if (bytes > available) {
        bytes = available;
        status = BIT_READER_END_OF_BUFFER;
    }
    r.position -= bytes;
    r.consumed -= bytes * 8;
    r.container = load_le32(r.position);
    return status;
}

}  // namespace tilepress::detail
