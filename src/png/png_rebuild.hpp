// Rebuilding a PNG's image data byte for byte: the samples laid out as the file's scanlines,
// each filtered with the type it had, deflated with the zlib settings that made the file's
// stream, and cut into the image-data chunks the file had. What it takes is kept in three
// records of the frame:
//
//   png_deflate (13)   level, memory level, strategy, window bits (1 byte each), the stream's
//                      two header bytes as the file has them, the XXH3-64 of the whole original
//                      file (8 bytes, low byte first), then the version of the zlib that found
//                      the settings, as text ("1.3.1")
//   png_filters (14)   the filter type of every scanline (passes in order when interlaced), as
//                      runs: a type (0 to 4) and the run's length as a base-128 number, low group
//                      first, until every scanline has its type
//   png_chunks (15)    the sizes of the image-data chunks as base-128 numbers: the count N, then
//                      either 0 and the N sizes, or 1, the size of the first N - 1 and the last one
//
// zlib's output for given settings and input has not changed for decades, but nothing promises
// it: a rebuilt file is checked against the original file's checksum before it is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tilepress/frame.h"

namespace tilepress::detail {

struct DeflateSettings {
    int level = 6;        // 1 to 9
    int mem_level = 8;    // 1 to 9
    int strategy = 0;     // Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED
    int window_bits = 15; // 9 to 15
    // The stream's two header bytes as the file has them, put in place of zlib's: a writer may
    // lower the window its header claims (libpng does, for short streams).
    uint8_t header[2] = {0x78, 0x9C};
};

// The scanlines of a PNG: `width` x `height` pixels of `bits_per_pixel` bits (channels, 1 for a
// palette, times the bits per sample), in seven passes when interlaced.
struct ScanLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bits_per_pixel = 8;
    bool interlaced = false;
};

// Bytes of the scanlines, a filter byte before each one.
[[nodiscard]] uint64_t scanline_bytes(const ScanLayout& layout);

// Scanlines of every pass.
[[nodiscard]] uint64_t scanline_count(const ScanLayout& layout);

// Lays out rows of whole pixels (`unpacked`, row y at y x `unpacked_row` bytes: one byte per
// sample below 8 bits, otherwise the sample bytes as the file holds them) as the PNG's unfiltered
// scanlines in `scan` (scanline_bytes of them), each with filter byte 0; bits past a row's last
// pixel are 0.
void pack_scanlines(const ScanLayout& layout, const uint8_t* unpacked, size_t unpacked_row, uint8_t* scan);

// Filters the unfiltered scanlines in place, scanline i with filters[i] (scanline_count of them,
// each 0 to 4), its filter byte set to the type.
void filter_scanlines(const ScanLayout& layout, const uint8_t* filters, uint8_t* scan);

// The filter type of every scanline of the inflated image data; false when the data are not
// `layout`'s scanlines or a type is past 4.
[[nodiscard]] bool read_scanline_filters(const ScanLayout& layout, const uint8_t* scan, size_t size,
                                         std::vector<uint8_t>& filters);

// The first block of a deflate stream: its type (0 stored, 1 fixed codes, 2 dynamic codes),
// whether it is the last, and the literals and matches in it (0 for a stored block).
struct FirstBlock {
    int type = 0;
    bool last = false;
    uint64_t symbols = 0;
};

// Reads the first block of the zlib stream of `size` bytes at `z`; false when it is malformed
// or cut short before the block ends.
[[nodiscard]] bool read_first_block(const uint8_t* z, size_t size, FirstBlock& block);

// Looks for zlib settings that deflate the `size` bytes at `in` to exactly the `z_size` bytes at
// `z` (but for its two header bytes, which `found` keeps): the level group and the smallest window
// from the stream's header, the usual settings first, each trial dropped at its first byte that
// differs. `trials` gets the number of settings tried.
[[nodiscard]] bool find_deflate_settings(const uint8_t* in, size_t size, const uint8_t* z, size_t z_size,
                                         DeflateSettings& found, uint32_t& trials);

// Deflates the `size` bytes at `in` with `settings` into `out`, its header bytes replaced by
// settings.header; false when zlib refuses the settings or more than `limit` bytes would come out.
[[nodiscard]] bool deflate_with(const DeflateSettings& settings, const uint8_t* in, size_t size, size_t limit,
                                std::vector<uint8_t>& out);

// Bytes a deflate stream of `size` bytes takes at most with any settings: fixed codes spend up
// to 9 bits on a byte.
[[nodiscard]] uint64_t deflate_limit(uint64_t size);

// The linked zlib's version, as zlib says it.
[[nodiscard]] std::string zlib_version_text();

// What rebuilding a PNG's image data takes.
struct PngRebuild {
    DeflateSettings settings;
    uint64_t file_checksum = 0;     // XXH3-64 of the original file
    std::string deflate_library;
    std::vector<uint8_t> filters;   // one per scanline
    std::vector<uint32_t> chunks;   // sizes of the image-data chunks
};

// Appends the three records of `rebuild`.
void put_rebuild_records(const PngRebuild& rebuild, std::vector<FrameRecord>& records);

enum class RebuildRecords : uint8_t { none, ok, damaged };

// Reads the rebuild records: none when there are none, damaged when one is missing, repeated or
// malformed, the filters do not cover `layout`'s scanlines or the chunks hold more than a deflate
// stream of them could.
[[nodiscard]] RebuildRecords read_rebuild_records(const std::vector<FrameRecord>& records, const ScanLayout& layout,
                                                  PngRebuild& rebuild);

// True for the rebuild records.
[[nodiscard]] bool is_rebuild_record(RecordKind kind);

}  // namespace tilepress::detail
