// PNG files in memory, through libpng: read as samples of any kind with every chunk kept as it
// was, and written back with the same chunks in the same places.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "png/png_rebuild.hpp"
#include "tilepress/frame.h"

namespace tilepress::detail {

// A chunk longer than this is refused before anything of it is read: PNG's own limit.
constexpr uint32_t PNG_MAX_CHUNK = 0x7FFFFFFF;

struct PngPicture {
    int32_t width = 0;
    int32_t height = 0;
    uint32_t channels = 3;  // of the samples: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
    uint32_t depth = 8;     // 8 or 16 bits per sample (16-bit ones in the host's byte order)
    std::vector<uint8_t> samples;
    // Every chunk but the image data and IEND, in file order (IHDR first): png_chunk_before
    // records up to the image data, png_chunk_after ones after it, each its type and data.
    std::vector<FrameRecord> chunks;
    std::vector<uint8_t> trailing;  // bytes after IEND
    bool interlaced = false;
};

// The view of a read PNG's samples.
[[nodiscard]] inline SampleView sample_view(const PngPicture& picture) {
    SampleView view;
    view.samples = picture.samples.data();
    view.width = picture.width;
    view.height = picture.height;
    view.channels = picture.channels;
    view.depth = picture.depth;
    return view;
}

// True when the data start with the PNG signature.
[[nodiscard]] bool has_png_signature(const uint8_t* data, size_t size);

// True for the chunks kept even without metadata (--strip): the critical ones, the palette's
// transparency and the animation's chunks, which say what the pixels are.
[[nodiscard]] bool is_picture_png_chunk(const char type[4]);

// Decodes the `size` PNG bytes at `data` into samples: grey, grey and alpha, RGB and RGBA as they
// are (1, 2 and 4-bit grey as one byte per sample, 0 to 2^depth - 1); a palette picture becomes
// RGB, or RGBA with its transparency chunk. Every chunk is kept in `chunks` (with
// `keep_metadata` false, only those of is_picture_png_chunk).
// Failures: a chunk whose CRC does not match, "damaged PNG (CRC of chunk <type>)\n"
// (TpzError::png_chunk_crc); a chunk longer than PNG_MAX_CHUNK or than the rest of the file, no
// IEND, broken structure or image data, TpzError::png_damaged; a picture that decodes but that
// this reader cannot restore exactly as it was (sides over 65535, a palette whose entries repeat
// a colour that a later index uses, indices past the palette, data inside IEND),
// TpzError::png_not_coded: the file
// is then kept as it is.
// Memory: pixels the compressed data could not hold (deflate expands at most 1032 times) are
// refused before anything is reserved.
[[nodiscard]] Status read_png(const uint8_t* data, size_t size, bool keep_metadata, PngPicture& picture,
                              const std::string& name);

// The PNG file of samples and a frame's records. When the records hold a rebuild (as
// find_png_rebuild adds), the original file exactly, as rebuild_png makes it. Otherwise it
// encodes the samples as a PNG with a fast zlib level: when `chunks` hold an IHDR record (as
// read_png gives them), the file has those chunks in that order, with the image data where they
// say and `trailing` after IEND: the same file but for the image data's compression (and
// interlacing: an interlaced source comes back non-interlaced). The samples must then be the
// kind that IHDR says (a palette picture's colours, mapped back to their indices), else
// "Invalid argument (samples do not fit the PNG header)\n". Without IHDR the PNG is of the
// samples' own kind, with the png_chunk_before records after IHDR and the png_chunk_after ones
// after the image data; other records are ignored. With `stored` the image data is stored
// without compression or filters: the same file to a reader, made quickly (to check that it can
// be made).
[[nodiscard]] Status write_png(const SampleView& samples, const std::vector<FrameRecord>& chunks,
                               const std::vector<uint8_t>& trailing, std::vector<uint8_t>& png,
                               const std::string& name, bool stored = false);

// The PNG's bits per sample as its header says, for a picture read from it (1, 2, 4, 8 or 16;
// 8 for a palette); 0 when the chunks hold no IHDR.
[[nodiscard]] uint32_t png_header_depth(const std::vector<FrameRecord>& chunks);

// What the search for a PNG's deflate settings came to.
struct PngRebuildSearch {
    bool looked = false;  // the image data were searched for (the rest of the file rebuilds)
    bool found = false;
    uint32_t trials = 0;  // settings tried
};

// What rebuilding a PNG takes but for the deflate settings, found by plan_png_rebuild.
struct PngRebuildPlan {
    bool ready = false;         // the file rebuilds from its samples once the settings are found
    PngRebuild rebuild;         // the filters, chunks, checksum and zlib version (settings: search)
    std::vector<uint8_t> z;     // the file's image data
    std::vector<uint8_t> scan;  // inflated: the filtered scanlines
};

// The first part of find_png_rebuild, without the deflate search: `plan.ready` when the file
// rebuilds from its samples, the image data's deflate settings aside.
[[nodiscard]] Status plan_png_rebuild(const uint8_t* data, size_t size, const PngPicture& picture,
                                      PngRebuildPlan& plan, const std::string& name);

// The second part: looks for the settings (into plan.rebuild.settings); true when found.
bool search_png_rebuild(PngRebuildPlan& plan, PngRebuildSearch& search);

// Looks for what rebuilding the PNG file (`size` bytes at `data`, read by read_png into
// `picture` with every chunk kept) byte for byte from its samples takes: the zlib settings that
// give its image data exactly, each scanline's filter type, the image-data chunks. When found
// (search.found), appends the png_deflate, png_filters and png_chunks records to `records`. Not
// found (another deflate encoder, bits set past a row's end, data after the stream's end...) is
// no failure; a damaged file is, as read_png says.
[[nodiscard]] Status find_png_rebuild(const uint8_t* data, size_t size, const PngPicture& picture,
                                      std::vector<FrameRecord>& records, PngRebuildSearch& search,
                                      const std::string& name);

// True when the records hold a rebuild (any of its records).
[[nodiscard]] bool has_png_rebuild(const std::vector<FrameRecord>& records);

// Rebuilds the original PNG file from its samples and a frame's records (the PNG's chunks and
// the rebuild records), with `trailing` after IEND, and checks it against the original file's
// checksum. Failures: records missing, malformed or not fitting the samples, "Damaged frame in
// '<name>'\n"; a rebuilt file that differs, TpzError::png_rebuild_differs, whose message names the
// zlib that wrote the frame and this one.
[[nodiscard]] Status rebuild_png(const SampleView& samples, const std::vector<FrameRecord>& records,
                                 const std::vector<uint8_t>& trailing, std::vector<uint8_t>& png,
                                 const std::string& name);

}  // namespace tilepress::detail
