// The tpz frame: a small header around an unchanged image or byte archive (or zstd blocks, from
// version 3) that says what the archive holds and carries checksums, so that a tpz file is recognised, and damage is caught,
// before anything is written. Part of libtilepress (tilepress::tilepress; inside the build,
// target tilepress_frame).
//
// Layout of a framed file (numbers little-endian):
//
//   offset  size  field
//        0     4  magic 0x89 'T' 'P' 'Z'
//        4     1  version: 1, or 2 when the frame holds anything that version 1 cannot say
//        5     1  kind: 1 image archive, 2 byte archive, 4 picture in bands (version 2)
//        6     1  source: 0 any file, 1 pixmap (P5, P6 or P7), 2 PNG picture
//        7     1  flags: 0 (version 2: FRAME_FLAG_STREAMED for the streamed layout below; every
//                 other value is refused)
//        8     8  original size: bytes of the source file
//       16     8  archive size: bytes of the archive at the end of the frame
//       24     4  metadata size: bytes of the records between the header and the archive
//       28     8  content checksum: XXH3-64 of the restored content (see content_checksum_*)
//       36     8  frame checksum: XXH3-64 of bytes 0..35, the records and the archive
//       44     -  records: kind (1 byte), size (4 bytes), that many bytes; then the archive
//
// The content checksum verifies the decoded result; the frame checksum catches damage anywhere
// else in the file, even where it would not change the decoded result. The frame ends with its
// archive.
//
// Records keep what the archive cannot hold. Their kinds:
//   pixmap_header     the exact bytes of a pixmap's header (magic, comments, sizes, whitespace)
//   trailing_bytes    the bytes after a pixmap's last row, or after a PNG's IEND chunk (version 2)
//                     (stored in the frame as a byte archive)
//   png_chunk_before  a PNG chunk before the image data: 4-byte type, then its data
//   png_chunk_after   the same, for a chunk after the image data
//   picture_layout    (version 2) what the picture is: 2 bytes, channels (1 grey, 2 grey and
//                     alpha, 3 RGB, 4 RGBA) and bits per sample (8 or 16); an image frame without
//                     it is 8-bit RGB
//   picture_layer     (version 2) one more archive of the picture: 2 bytes, then the archive.
//                     Byte 0, the layer: 1 alpha (its high bytes at 16 bits), 2 the colour's low
//                     bytes, 3 the alpha's low bytes. Byte 1, its coding: 1 an image archive
//                     (a one-channel plane as grey), 2 a byte archive of the plane's bytes, 3 no
//                     archive (each low byte equals its high byte), 4 a byte archive of each byte
//                     less the one a row above it (mod 256; the first row as it is); from effort
//                     2 also 5 a zstd block of the plane's bytes, 6 a zstd block of its rows,
//                     each a PNG filter byte (0 none, 1 left, 2 up, 3 average, 4 Paeth) and the
//                     filtered row, 7 the bytes as they are. A zstd block is a zstd frame
//                     without magic, content size, checksum or dictionary id, window <= 2^27
//   band_table        (kind 4) the bands of a picture in bands: width, height, band count (4 bytes
//                     each), then per band its rows (4 bytes) and per layer its coding (1 byte) and
//                     archive size (4 bytes)
// In the calls below records are always in their restored form (trailing bytes as they were).
//
// Picture kinds (version 2). The frame's image archive always holds the colour: RGB as it is, or
// for grey pictures the grey value in green with red and blue 0 (their planes are runs of one
// byte). Measured on 30 grey PNGs from Debian packages: 119.9 KB that way, 155.0 KB as a byte
// archive of the grey values, 267.8 KB with the grey in all three channels (the fit does not
// always find red = green), at the same speed. At 16 bits the archive holds the high bytes. Each
// other part of the picture is a picture_layer, coded as the smallest of the codings that fit:
// the alpha (measured on 286 RGBA and grey+alpha PNGs coded as pictures: the differences to the
// row above won for 186 of them, 578 KB in all, the values as bytes for 98, 114 KB, an image
// archive for 2; masks and all-opaque alpha cost a few bytes per 50000 pixels), and at 16 bits
// the low bytes of the colour and of the alpha (nothing at all when every low byte equals its
// high byte, as in pictures widened from 8 bits). Fully transparent pixels keep their colour.
//
// Pictures in bands (kind 4, version 2): the rows cut into bands, each band's layers coded with
// what suits them (an image archive for a photograph, zstd of the rows for a screen or text). The
// records: picture_layout as for kind 1, no picture_layer, one band_table. A band's layers, in
// order: colour, colour's low bytes (16 bits), alpha, alpha's low bytes (16 bits with alpha); the
// archive is the bands' layers one after another. The colour takes codings 1, 5, 6, 7; low bytes
// also 3; the alpha any but 3. A band whose layers all restore row by row (3, 5, 6, 7) may be any
// height, any other at most 256 rows, so a reader restores the rows in order holding a band at a
// time. The content checksum is kind 1's for the same picture.
//
// A byte frame whose source is a pixmap or a PNG (version 2) holds the original file as it was,
// because coding its picture would not have made it smaller.
//
// The streamed layout of a byte frame (version 2, flags FRAME_FLAG_STREAMED), written by tpz for
// content longer than 4 MB, so that the frame can leave while the content still comes in:
//
//   offset  size  field
//        0     4  magic 0x89 'T' 'P' 'Z'
//        4     1  version 2
//        5     1  kind 2 (byte archive)
//        6     1  source 0 (any file)
//        7     1  flags 1 (streamed)
//        8     -  chunks, each:
//                   4  archive size A (1 to 480040: at most 8 records)
//                   4  content size C (at most 480000): the bytes the A bytes restore to
//                   A  archive bytes: whole records of the byte archive
//                   8  chunk checksum: XXH3-64 of the chunk's 8 size bytes, its A archive bytes
//                      and its C restored bytes
//                  then 8 zero bytes (A = 0, C = 0): the end of the chunks
//                  8  original size: bytes of the content
//                  8  frame checksum: XXH3-64 of bytes 0..7, every chunk checksum in order, the
//                     8 zero bytes and the original size
//
// The byte archive is the chunks' archive bytes one after another, the same bytes as the
// archive of the whole content; tpz's chunks hold the records of 8 blocks (400000 bytes of
// content), the last one fewer. A reader restores and checks each chunk before any of it is
// written, so damage costs the chunks from the damaged one on; the frame checksum catches a
// chunk lost, repeated or moved, and the original size is checked against what was restored.
//
// The small header (version 3), written from effort 2, in place of the 44 bytes above:
//
//   size    field
//      4    magic
//      1    version 3
//      1    kind: 1 image archive, 2 byte archive, 3 zstd
//      1    source
//      1    flags: FRAME_FLAG_STREAMED, FRAME_FLAG_RECORDS (a records size follows),
//           FRAME_FLAG_STORED (a byte frame whose archive is the content as it is)
//   varint  original size (7 bits a byte, low first, the high bit on all but the last byte,
//           as short as the value allows)
//   varint  archive size, absent when stored
//   varint  records size, only with FRAME_FLAG_RECORDS (then not 0)
//      8    checksum: the content checksum xor XXH3-64 of the bytes before it, the records and
//           the archive; a reader takes the content checksum apart again, so damage anywhere
//           shows as content that does not match
//      -    records, then the archive
//
// zstd content (kind 3): 2 MiB chunks, each one zstd frame without magic number, content size,
// dictionary id and checksum, coded with the previous chunk as its prefix; at most 4 MiB in the
// small header (FRAME_ZSTD_WHOLE_LIMIT), more in the streamed layout with version 3, kind 3,
// whose chunks (as above) each hold one zstd chunk: A at most zstd's bound for 2 MiB, C 1 to
// 2 MiB. A build without zstd (WebAssembly) reads such frames as coder_unavailable.
//
// Frames may follow one another in a file (tpz -c a b > ab.tpz): a reader restores them one
// after another; bytes after the last frame that do not start one are trailing garbage.
//
// Every call returns a Status (see tilepress.h); `name` stands for the data in messages. Nothing
// here prints, throws, or touches files; everything works on memory buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tilepress/tilepress.h"

#pragma GCC visibility push(default)

namespace tilepress {

constexpr uint8_t FRAME_MAGIC[4] = {0x89, 'T', 'P', 'Z'};
constexpr uint8_t FRAME_VERSION = 1;

constexpr size_t FRAME_HEADER_SIZE = 44;

// The content: an image archive, a byte archive, bytes coded with zstd (version 3), or a
// picture coded by bands.
enum class FrameKind : uint8_t { image = 1, bytes = 2, zstd = 3, picture_bands = 4 };
enum class SourceFormat : uint8_t { file = 0, pixmap = 1, png = 2 };
constexpr uint8_t FRAME_VERSION_2 = 2;  // picture kinds, PNG trailing bytes, the original file kept
constexpr uint8_t FRAME_VERSION_3 = 3;  // the small header; zstd content
// Flags bit 0, versions 2 and 3: the streamed layout of a byte frame (see above).
constexpr uint8_t FRAME_FLAG_STREAMED = 1;
// Version 3 only: bit 1, a records size follows the archive size; bit 2, the content is stored
// as it is (byte frames), and the archive size is left out.
constexpr uint8_t FRAME_FLAG_RECORDS = 2;
constexpr uint8_t FRAME_FLAG_STORED = 4;
// The longest version 3 header before its records: 8 bytes, three varints of 10 bytes, the checksum.
constexpr size_t FRAME_V3_HEADER_MAX = 46;
// The most content a zstd frame holds in the whole (not streamed) layout.
constexpr uint64_t FRAME_ZSTD_WHOLE_LIMIT = uint64_t{4} << 20;
// A byte frame of either coder.
[[nodiscard]] constexpr bool is_byte_kind(FrameKind kind) { return kind == FrameKind::bytes || kind == FrameKind::zstd; }
enum class RecordKind : uint8_t {
    pixmap_header = 1,
    trailing_bytes = 2,
    png_chunk_before = 3,
    png_chunk_after = 4,
    picture_layout = 5,
    picture_layer = 6,
    // A PNG's image data rebuilt byte for byte (tpz): the zlib settings and the original file's
    // checksum, each scanline's filter type, the image-data chunks' sizes.
    png_deflate = 13,
    png_filters = 14,
    png_chunks = 15,
    band_table = 10,
};
enum class PictureLayer : uint8_t { alpha = 1, colour_low = 2, alpha_low = 3 };
enum class LayerCoding : uint8_t {
    image = 1,
    bytes = 2,
    same_as_high = 3,
    bytes_up = 4,
    zstd = 5,       // a zstd block of the plane's bytes
    zstd_rows = 6,  // a zstd block of the plane's rows, each a filter byte and its filtered bytes
    stored = 7,     // the plane's bytes as they are
    palette = 8,    // a colour plane of at most 256 colours: the colours, then a zstd block of indices
};

struct FrameRecord {
    RecordKind kind = RecordKind::pixmap_header;
    std::vector<uint8_t> data;
};

// What a frame says about its content.
struct FrameInfo {
    uint8_t version = FRAME_VERSION;  // writing: the lowest version to write (higher if the content needs it;
                                      // 3 asks for the small header)
    FrameKind kind = FrameKind::bytes;
    bool stored = false;              // version 3 byte frame: the archive is the content itself
    SourceFormat source = SourceFormat::file;
    uint64_t original_size = 0;     // bytes of the source file
    uint64_t content_checksum = 0;  // see content_checksum_*
    std::vector<FrameRecord> records;
    size_t archive_offset = 0;      // where the archive starts in the framed bytes (set by read_frame)
    size_t archive_size = 0;
};

// True when the `size` bytes at `data` start with the frame's magic number.
[[nodiscard]] bool has_frame_magic(const uint8_t* data, size_t size);

// XXH3-64 of any bytes.
[[nodiscard]] uint64_t checksum_bytes(const uint8_t* data, size_t size);

// The content checksum of a byte archive's frame: XXH3-64 of the file's bytes.
[[nodiscard]] uint64_t content_checksum_bytes(const uint8_t* data, size_t size);

// The same checksum for bytes that come in pieces: start, add each piece in order, then the
// value equals content_checksum_bytes of the pieces put together.
struct BytesChecksum {
    alignas(64) unsigned char state[640];
};
void bytes_checksum_start(BytesChecksum& sum);
void bytes_checksum_add(BytesChecksum& sum, const uint8_t* data, size_t size);
[[nodiscard]] uint64_t bytes_checksum_value(const BytesChecksum& sum);

// The content checksum of an image archive's frame: XXH3-64 of the width and height (4 bytes
// each), the 3 x width x height pixel bytes at `rgb`, then each record's kind (1 byte), size
// (4 bytes) and restored bytes. It covers everything the restored file is made of.
[[nodiscard]] uint64_t content_checksum_picture(const uint8_t* rgb, int32_t width, int32_t height,
                                                const std::vector<FrameRecord>& records);

// The same checksum for a picture whose rows come one after another: start with its size, add
// the rows' bytes in order (bytes_checksum_add), then finish with the records.
void picture_checksum_start(BytesChecksum& sum, int32_t width, int32_t height);
[[nodiscard]] uint64_t picture_checksum_finish(BytesChecksum& sum, const std::vector<FrameRecord>& records);

// The header and the stored records that go before the `archive_size` archive bytes at `archive`:
// write `head`, then the archive, and the file is complete. Uses info's kind, source,
// original_size, content_checksum and records. Fails with "Invalid argument (...)\n" for a kind
// and source that do not go together, a byte frame with records, or a record over 4 GB.
[[nodiscard]] Status make_frame_header(const FrameInfo& info, const uint8_t* archive, size_t archive_size,
                                       std::vector<uint8_t>& head);

// Codes bytes held in memory for a byte frame as `options.effort` says, setting info's kind,
// stored flag and version (the rest of `info` is the caller's): at effort 1 the byte archive
// (version 1 or 2, as today); from 2, the small header (version 3) around the smallest of the
// zstd chunks (content up to FRAME_ZSTD_WHOLE_LIMIT, where zstd is built in), the byte archive
// and the content as it is. The same bytes as tpz writes for the same content and effort.
[[nodiscard]] Status code_frame_bytes(const uint8_t* data, size_t size, FrameInfo& info, std::vector<uint8_t>& archive,
                                      const Options& options);

// The whole framed file in one buffer (make_frame_header followed by the archive).
[[nodiscard]] Status wrap_frame(const FrameInfo& info, const uint8_t* archive, size_t archive_size,
                                std::vector<uint8_t>& framed);

// Parses and checks the `size` framed bytes at `data`: the magic ("'<name>' is not a tpz file\n"),
// the version ("'<name>' has an unknown tpz version\n"), the sizes ("'<name>' is cut short\n",
// also for bytes after the archive), the fields, the records and the frame checksum ("Damaged
// frame in '<name>'\n"). On success `info` holds the fields, the restored records and where the
// archive is. The archive itself is not decoded. A byte frame of the streamed layout is read too:
// its chunks' structure and the frame checksum are checked, and archive_offset and archive_size
// then cover the chunks (each with its head and checksum), not a bare archive.
[[nodiscard]] Status read_frame(const uint8_t* data, size_t size, FrameInfo& info, const std::string& name);

// Frames a picture (3 x width x height bytes at `rgb`) with its records, coded with `options`, in
// one call: compress, checksum, wrap. Effort 1 writes one image archive; from effort 2 the
// picture is coded as compress_picture codes it (one image archive, or bands of rows where they
// code smaller), in the small header.
[[nodiscard]] Status compress_framed_picture(const uint8_t* rgb, int32_t width, int32_t height,
                                             SourceFormat source, uint64_t original_size,
                                             const std::vector<FrameRecord>& records, std::vector<uint8_t>& framed,
                                             const std::string& name, const Options& options);

// Frames any bytes: as tpz does at the effort of `options` (effort 1: a byte archive in a
// version 1 frame; from 2, zstd or the smallest coding in the small header, or the streamed
// layout of zstd chunks for content over FRAME_ZSTD_WHOLE_LIMIT).
[[nodiscard]] Status compress_framed_bytes(const uint8_t* data, size_t size, std::vector<uint8_t>& framed,
                                           const Options& options);

// Restores the picture and records of an 8-bit RGB picture's frame (one image archive or bands)
// and checks the content checksum ("Checksum mismatch in '<name>'\n"). A byte frame is "Invalid
// argument (not an image frame)\n".
[[nodiscard]] Status decompress_framed_picture(const uint8_t* data, size_t size, Picture& picture,
                                               std::vector<FrameRecord>& records, FrameInfo& info,
                                               const std::string& name, const Options& options);

// Restores the bytes of a byte frame of either layout and checks them (the content checksum, or
// for the streamed layout each chunk's checksum and the original size). An image frame is
// "Invalid argument (not a byte frame)\n".
[[nodiscard]] Status decompress_framed_bytes(const uint8_t* data, size_t size, std::vector<uint8_t>& bytes,
                                             FrameInfo& info, const std::string& name, const Options& options);

// ---- Picture kinds: grey, grey and alpha, RGB, RGBA, at 8 or 16 bits --------------------------

// Samples of a picture in the caller's memory: `channels` samples per pixel (1 grey, 2 grey and
// alpha, 3 RGB, 4 RGBA, in that order), pixels left to right, rows top to bottom, row y at
// samples + y x stride bytes (stride 0: packed rows). At depth 8 a sample is one byte; at depth 16
// it is a uint16_t in the host's byte order (2 bytes, aligned or not).
struct SampleView {
    const void* samples = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t channels = 3;
    uint32_t depth = 8;
    size_t stride = 0;
};

// A restored picture: packed rows of channels x (depth / 8) x width bytes, 16-bit samples as
// uint16_t in the host's byte order.
struct SamplePicture {
    int32_t width = 0;
    int32_t height = 0;
    uint32_t channels = 3;
    uint32_t depth = 8;
    std::vector<uint8_t> samples;
};

// The view of a restored picture's packed rows.
[[nodiscard]] inline SampleView sample_view(const SamplePicture& picture) {
    SampleView view;
    view.samples = picture.samples.data();
    view.width = picture.width;
    view.height = picture.height;
    view.channels = picture.channels;
    view.depth = picture.depth;
    return view;
}

// The content checksum of a picture frame: for 8-bit RGB (no picture_layout record) exactly
// content_checksum_picture; for the other kinds XXH3-64 of the width and height (4 bytes each),
// the channels and the depth (1 byte each), every sample (16-bit ones as 2 bytes, low byte first),
// then each metadata record as content_checksum_picture takes them (picture_layout and
// picture_layer records are not content and are left out).
[[nodiscard]] uint64_t content_checksum_samples(const SampleView& picture, const std::vector<FrameRecord>& records);

// Codes a picture of any kind: `archive` gets the image archive of its colour, `records` (replaced)
// its picture_layout and picture_layer records, none for 8-bit RGB. Fails with "Invalid argument
// (picture kind)\n" for channels outside 1..4 or a depth other than 8 and 16, "Invalid argument
// (stride)\n" for a stride too small, and as compress_image does.
[[nodiscard]] Status compress_picture_layers(const SampleView& picture, std::vector<uint8_t>& archive,
                                             std::vector<FrameRecord>& records, const std::string& name,
                                             const Options& options);

// Restores the picture of an image frame read by read_frame from the same `data`: the colour archive
// and the layers its records name. The content checksum is not checked here.
[[nodiscard]] Status decompress_picture_layers(const uint8_t* data, const FrameInfo& info, SamplePicture& picture,
                                               const std::string& name, const Options& options);

// Codes a picture of any kind as compress_picture_layers does, or, where its bands of rows code
// smaller otherwise (screens, text), as a banded picture: `kind` says which (FrameKind::image or
// FrameKind::picture_bands), `records` gets the picture's records (layout, layers or band table).
// Effort 1 always gives compress_picture_layers's archive.
[[nodiscard]] Status compress_picture(const SampleView& picture, FrameKind& kind, std::vector<uint8_t>& archive,
                                      std::vector<FrameRecord>& records, const std::string& name,
                                      const Options& options);

// Random access to the rows of an 8-bit RGB picture, for the choice of its bands before it is
// coded: row(context, y, scratch) returns row y (3 x width bytes), in place or written into
// `scratch` (that many bytes). Asked for a few rows of each 64.
struct RowPeek {
    const uint8_t* (*row)(void* context, int32_t y, uint8_t* scratch) = nullptr;
    void* context = nullptr;
};

// compress_picture for an 8-bit RGB picture whose rows come from `source` in order (as
// compress_image_rows takes them), the bands chosen from `peek` first: memory is the archive, a
// band of at most 256 rows and zstd's window. When the picture stays one image archive this is
// compress_image_rows. A picture of at most 4 MiB is read whole and given to compress_picture,
// whose archive it then is. (Above that size, efforts 3 and 4 do not compare the bands with one
// image archive here, as compress_picture does: that would need the picture twice.)
[[nodiscard]] Status compress_picture_rows(int32_t width, int32_t height, const RowPeek& peek, const RowSource& source,
                                           FrameKind& kind, std::vector<uint8_t>& archive,
                                           std::vector<FrameRecord>& records, const std::string& name,
                                           const Options& options);

// Rows of a restored picture handed over in order: write(context, first_row, count, samples,
// stride) takes rows first_row .. first_row + count - 1 (packed samples as in SamplePicture, row i
// at samples + i x stride), read-only, and returns false to stop.
struct SampleRowSink {
    bool (*write)(void* context, uint32_t first_row, uint32_t count, const uint8_t* samples, size_t stride) = nullptr;
    void* context = nullptr;
};

// Restores a banded picture's frame (read by read_frame from the same `data`) row by row into
// `sink`, a band at a time: memory is a band of at most 256 rows (bands coded row by row: two
// rows and zstd's window), whatever the picture's height. A band that does not decode is found
// where it lies, after the rows above it went out ("Damaged frame in '<name>'\n"); the content
// checksum is the caller's.
[[nodiscard]] Status decompress_picture_rows(const uint8_t* data, const FrameInfo& info, const SampleRowSink& sink,
                                             const std::string& name, const Options& options);

// The size of a banded picture from its records; false when they are not a valid band table.
[[nodiscard]] bool banded_picture_size(const FrameInfo& info, int32_t& width, int32_t& height);

// Frames a picture of any kind with its metadata records (pixmap_header, trailing_bytes, PNG
// chunks) in one call, coded as compress_picture codes it (one image archive, or bands of rows
// where they code smaller; FrameKind says which). At effort 1, 8-bit RGB with version 1 records
// gives a version 1 frame, the same bytes as compress_framed_picture; every other kind a version
// 2 frame. From effort 2 the frame has the small header.
[[nodiscard]] Status compress_framed_samples(const SampleView& picture, SourceFormat source, uint64_t original_size,
                                             const std::vector<FrameRecord>& records, std::vector<uint8_t>& framed,
                                             const std::string& name, const Options& options);

// Restores the picture of an image frame of any kind and checks it against the content checksum
// ("Checksum mismatch in '<name>'\n"); `records` gets the metadata records only (not the layout
// and layers). A byte frame is "Invalid argument (not an image frame)\n".
[[nodiscard]] Status decompress_framed_samples(const uint8_t* data, size_t size, SamplePicture& picture,
                                               std::vector<FrameRecord>& records, FrameInfo& info,
                                               const std::string& name, const Options& options);

// Frames the original file's bytes as a byte archive that says where they came from (source
// pixmap or PNG, version 2; source file gives compress_framed_bytes's version 1 frame).
[[nodiscard]] Status compress_framed_original(const uint8_t* data, size_t size, SourceFormat source,
                                              std::vector<uint8_t>& framed, const Options& options);

// The picture kind an image frame's records say (8-bit RGB when there is no picture_layout
// record); false when the layout record is malformed.
[[nodiscard]] bool frame_picture_kind(const std::vector<FrameRecord>& records, uint32_t& channels, uint32_t& depth);

// True for the records that carry the picture itself (picture_layout, picture_layer), not metadata.
[[nodiscard]] bool is_picture_record(const FrameRecord& record);

// A short account of what the frame keeps besides the pixels, such as
// "exact pixmap header, 12 B trailing" or "ICC 560 B, EXIF 1.2 KB, 3 text chunks"; empty when
// it keeps nothing.
[[nodiscard]] std::string describe_records(const std::vector<FrameRecord>& records);

// The 4-byte chunk type of a PNG chunk record as text ("iCCP"); empty for other records.
[[nodiscard]] std::string png_chunk_type(const FrameRecord& record);

}  // namespace tilepress

#pragma GCC visibility pop
