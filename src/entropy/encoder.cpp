// Coding one byte block: the cheap decisions from the histogram, then normalization, header,
// encoding table and stream.
#include <cstring>

#include "entropy/entropy_internal.hpp"

namespace tilepress::detail {

static_assert(sizeof(EntropyEncodeSlot::table) >= 4 * entropy_encoding_table_words(ENTROPY_MAX_TABLE_LOG, 255));

namespace {

// The coder's steps; with a cache, the header and the encoding table are kept in it and taken
// from it when the normalized counts repeat.
uint32_t compress_block(uint8_t* dst, uint32_t capacity, const uint8_t* src, uint32_t n, uint32_t max_symbol,
                        uint32_t max_table_log, void* workspace, size_t workspace_size, EntropyEncodeCache* cache) {
    if (max_symbol > ENTROPY_MAX_SYMBOL) return ERR_MAX_SYMBOL_TOO_LARGE;
    if (max_table_log > ENTROPY_MAX_TABLE_LOG) return ERR_TABLE_LOG_TOO_LARGE;
    if (max_table_log < ENTROPY_MIN_TABLE_LOG) return ERR_GENERIC;
    const size_t table_bytes = 4 * entropy_encoding_table_words(max_table_log, max_symbol);
    if (workspace_size < table_bytes + ENTROPY_HISTOGRAM_WORKSPACE) return ERR_WORKSPACE_TOO_SMALL;
    auto* table = static_cast<uint32_t*>(workspace);
    void* scratch = static_cast<uint8_t*>(workspace) + table_bytes;
    const size_t scratch_size = workspace_size - table_bytes;

    if (n <= 1) return 0;
    // A plane of one value, common in flat pictures, answered without a histogram: the block
    // equals itself shifted by one byte exactly when all its bytes are equal. An unusable working
    // area is still reported by the histogram below.
    if (reinterpret_cast<uintptr_t>(scratch) % 4 == 0 && std::memcmp(src, src + 1, n - 1) == 0) return 1;
    uint32_t counts[ENTROPY_MAX_SYMBOL + 1];
    uint32_t symbol = 0;
    const uint32_t largest = entropy_histogram(counts, symbol, src, n, scratch, scratch_size);
    if (entropy_is_error(largest)) return largest;
    if (largest == n) return 1;         // a run of one value
    if (largest == 1) return 0;         // no value repeats
    if (largest < (n >> 7)) return 0;   // too flat to be worth coding
    if (symbol > max_symbol) return ERR_MAX_SYMBOL_TOO_SMALL;

    const uint32_t table_log = entropy_optimal_table_log(max_table_log, n, symbol);
    int16_t normalized[ENTROPY_MAX_SYMBOL + 1];
    const uint32_t normalized_log = entropy_normalize_counts(normalized, table_log, counts, n, symbol);
    if (entropy_is_error(normalized_log)) return normalized_log;

    uint32_t header_size = 0;
    EntropyEncodeSlot* kept = nullptr;
    if (cache != nullptr) {
        for (uint32_t k = 0; k < ENTROPY_CACHE_SLOTS; ++k) {
            const uint32_t i = (cache->newest + k) % ENTROPY_CACHE_SLOTS;  // the newest first
            EntropyEncodeSlot& s = cache->slot[i];
            if (s.valid && s.table_log == table_log && s.max_symbol == symbol &&
                std::memcmp(s.normalized, normalized, (symbol + 1) * sizeof(int16_t)) == 0) {
                kept = &s;
                cache->newest = i;
                break;
            }
        }
    }
    if (kept != nullptr) {
        // The same counts as a block before: the same header and table. The guarded header
        // writer would succeed with this room too (its last 2-byte store ends at most one byte
        // past the header), so the result is the one it gives.
        table = kept->table;
        header_size = kept->header_size;
        if (uint64_t{capacity} >= uint64_t{header_size} + 2) {
            std::memcpy(dst, kept->header, header_size);
        } else {
            header_size = entropy_write_header(dst, capacity, normalized, symbol, table_log);
            if (entropy_is_error(header_size)) return header_size;
        }
    } else {
        header_size = entropy_write_header(dst, capacity, normalized, symbol, table_log);
        if (entropy_is_error(header_size)) return header_size;
        EntropyEncodeSlot* fresh = nullptr;
        if (cache != nullptr) {  // into the slot used least recently
            cache->newest = (cache->newest + 1) % ENTROPY_CACHE_SLOTS;
            fresh = &cache->slot[cache->newest];
            fresh->valid = false;
            table = fresh->table;
        }
        const uint32_t built =
            entropy_build_encoding_table(table, normalized, symbol, table_log, scratch, scratch_size);
        if (entropy_is_error(built)) return built;
        if (fresh != nullptr && header_size <= ENTROPY_CACHED_HEADER_MAX) {
            fresh->valid = true;
            fresh->table_log = table_log;
            fresh->max_symbol = symbol;
            fresh->header_size = header_size;
            std::memcpy(fresh->normalized, normalized, (symbol + 1) * sizeof(int16_t));
            std::memcpy(fresh->header, dst, header_size);
        }
    }
    const uint32_t stream_size = entropy_encode_stream(dst + header_size, capacity - header_size, src, n, table);
    if (stream_size == 0) return 0;
    const uint64_t total = uint64_t{header_size} + stream_size;
    if (total >= uint64_t{n} - 1) return 0;  // saves nothing over storing the block
    return static_cast<uint32_t>(total);
}

}  // namespace

uint32_t entropy_compress_with_workspace(uint8_t* dst, uint32_t capacity, const uint8_t* src, uint32_t n,
                                         uint32_t max_symbol, uint32_t max_table_log, void* workspace,
                                         size_t workspace_size) {
    return compress_block(dst, capacity, src, n, max_symbol, max_table_log, workspace, workspace_size, nullptr);
}

uint32_t entropy_compress(uint8_t* dst, uint32_t dst_capacity, const uint8_t* src, uint32_t src_size) {
    alignas(4) uint8_t workspace[ENTROPY_COMPRESS_WORKSPACE];
    return compress_block(dst, dst_capacity, src, src_size, ENTROPY_MAX_SYMBOL, ENTROPY_ENCODER_TABLE_LOG, workspace,
                          sizeof workspace, nullptr);
}

uint32_t entropy_compress_cached(uint8_t* dst, uint32_t dst_capacity, const uint8_t* src, uint32_t src_size,
                                 EntropyEncodeCache& cache) {
    alignas(4) uint8_t workspace[ENTROPY_COMPRESS_WORKSPACE];
    return compress_block(dst, dst_capacity, src, src_size, ENTROPY_MAX_SYMBOL, ENTROPY_ENCODER_TABLE_LOG, workspace,
                          sizeof workspace, &cache);
}

}  // namespace tilepress::detail
