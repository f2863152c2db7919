// The coders of a picture's planes behind one interface: the image archive, the byte archive
// (of the values, or of each value less the one above), zstd of the samples (as they are, or
// row-filtered), stored, and "the same as the high bytes". A coding is a LayerCoding value; the
// same free functions code and restore any of them, so the chooser and the frame name a coding
// and never a coder's own calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "coders/row_filter.hpp"
#include "tilepress/frame.h"

namespace tilepress::detail {

// A plane: `rows` rows of `width` pixels of `channels` (1 or 3) bytes, row y at data + y x stride.
struct PlaneView {
    const uint8_t* data = nullptr;
    int32_t width = 0;
    int32_t rows = 0;
    uint32_t channels = 1;
    size_t stride = 0;
};

[[nodiscard]] inline size_t plane_row_bytes(const PlaneView& p) { return static_cast<size_t>(p.width) * p.channels; }

// How the coders are set: the image and byte archives take `options` (their effort), zstd its
// level and the row filters.
struct CoderSettings {
    Options options;
    int zstd_level = 3;
    bool long_distance = false;  // zstd's long-distance matching, over a 16 MiB window
    FilterChoice filters = FilterChoice::adaptive;
};

// zstd contexts kept across the planes of a picture (made on first use, freed by the record).
struct CoderScratch {
    void* compress = nullptr;    // ZSTD_CCtx
    void* decompress = nullptr;  // ZSTD_DCtx
    std::vector<uint8_t> rows;   // filtered rows before zstd, restored ones after it
    CoderScratch() = default;
    CoderScratch(const CoderScratch&) = delete;
    CoderScratch& operator=(const CoderScratch&) = delete;
    ~CoderScratch();
};

// True where zstd is built in (the codings zstd and zstd_rows work only there).
[[nodiscard]] bool zstd_codings_available();

// The colours of a plane of 1 or 3 channels in the order they first occur (channels bytes each)
// and each pixel's index among them; false past 256 colours.
[[nodiscard]] bool palette_of(const PlaneView& plane, std::vector<uint8_t>& colours, std::vector<uint8_t>& indices);

// True for the codings that code the plane's values (every one but same_as_high).
[[nodiscard]] bool codes_values(LayerCoding coding);

// Codes `plane` with `coding` into `out` (replaced). same_as_high writes nothing (the caller
// checks that the plane equals its high bytes).
[[nodiscard]] Status encode_plane(LayerCoding coding, const PlaneView& plane, std::vector<uint8_t>& out,
                                  const CoderSettings& settings, CoderScratch& scratch, const std::string& name);

// Restores a plane of `rows` x `width` pixels of `channels` bytes from the `size` bytes at `data`
// into `out` (packed rows, width x channels x rows bytes). `high`, for same_as_high, is the plane
// it copies (packed the same way; null where that coding does not belong). Whatever does not
// restore to exactly that plane is "Damaged frame in '<name>'".
[[nodiscard]] Status decode_plane(LayerCoding coding, const uint8_t* data, size_t size, int32_t width, int32_t rows,
                                  uint32_t channels, const uint8_t* high, uint8_t* out, CoderScratch& scratch,
                                  const std::string& name, const Options& options);

// A plane coded one row at a time, for the codings that allow it (zstd, zstd_rows, stored): the
// coded bytes are appended to `out` as they come, so a band of any height codes from two rows.
// encode_plane codes these codings through it, so both give the same bytes.
struct RowEncoder {
    LayerCoding coding = LayerCoding::stored;
    FilterChoice filters = FilterChoice::adaptive;
    void* compress = nullptr;  // ZSTD_CCtx, borrowed from the scratch
    std::vector<uint8_t>* out = nullptr;
    size_t row_bytes = 0;
    uint32_t channels = 1;
    bool first = true;
    std::vector<uint8_t> filtered;  // the row's filter byte and residuals
    std::vector<uint8_t> above;     // the row before
};

// Starts coding `rows` rows of `width` pixels of `channels` bytes with `coding` into `out`
// (appended to). The scratch's zstd context is used until row_encoder_finish.
[[nodiscard]] Status row_encoder_open(RowEncoder& encoder, LayerCoding coding, int32_t width, uint32_t channels,
                                      int32_t rows, const CoderSettings& settings, CoderScratch& scratch,
                                      std::vector<uint8_t>& out);
[[nodiscard]] Status row_encoder_add(RowEncoder& encoder, const uint8_t* row);
[[nodiscard]] Status row_encoder_finish(RowEncoder& encoder);

// A plane restored one row at a time, for the codings that allow it (streams_rows): the reader
// holds the row before and zstd's window, whatever the plane's height.
struct RowStream {
    LayerCoding coding = LayerCoding::stored;
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;
    void* decompress = nullptr;  // ZSTD_DCtx, owned
    size_t row_bytes = 0;
    uint32_t channels = 1;
    bool first = true;
    bool ended = false;             // zstd said the block is complete
    std::vector<uint8_t> filtered;  // a row's filter byte and residuals
    std::vector<uint8_t> above;     // the row before
    RowStream() = default;
    RowStream(const RowStream&) = delete;
    RowStream& operator=(const RowStream&) = delete;
    RowStream(RowStream&& other) noexcept;
    ~RowStream();
};

// True for the codings whose planes restore row by row (zstd, zstd_rows, stored, same_as_high).
[[nodiscard]] bool streams_rows(LayerCoding coding);

// Starts restoring the `size` bytes at `data` (which must stay put) as rows of `width` pixels of
// `channels` bytes.
[[nodiscard]] Status row_stream_open(RowStream& stream, LayerCoding coding, const uint8_t* data, size_t size,
                                     int32_t width, uint32_t channels, const std::string& name);

// The next row into `out` (`high`: the row it copies, for same_as_high).
[[nodiscard]] Status row_stream_next(RowStream& stream, const uint8_t* high, uint8_t* out, const std::string& name);

// The next `count` rows, packed, into `out` (count x width x channels bytes): for zstd one call
// for them all. Not for same_as_high.
[[nodiscard]] Status row_stream_rows(RowStream& stream, uint32_t count, uint8_t* out, const std::string& name);

// After the last row: the coded bytes must end exactly there.
[[nodiscard]] Status row_stream_finish(RowStream& stream, const std::string& name);

}  // namespace tilepress::detail
