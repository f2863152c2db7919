// The tpz frame: a small header around an unchanged image or byte archive that says what the
// archive holds and carries checksums, so that a tpz file is recognised, and damage is caught,
// before anything is written. Part of libtilepress (tilepress::tilepress; inside the build,
// target tilepress_frame).
//
// Layout of a framed file (numbers little-endian):
//
//   offset  size  field
//        0     4  magic 0x89 'T' 'P' 'Z'
//        4     1  version (FRAME_VERSION)
//        5     1  kind: 1 image archive, 2 byte archive
//        6     1  source: 0 any file, 1 P6 pixmap, 2 PNG picture
//        7     1  flags: 0 (every other value is refused)
//        8     8  original size: bytes of the source file
//       16     8  archive size: bytes of the archive at the end of the frame
//       24     4  metadata size: bytes of the records between the header and the archive
//       28     8  content checksum: XXH3-64 of the restored content (see content_checksum_*)
//       36     8  frame checksum: XXH3-64 of bytes 0..35, the records and the archive
//       44     -  records: kind (1 byte), size (4 bytes), that many bytes; then the archive
//
// The content checksum verifies the decoded result; the frame checksum catches damage anywhere
// else in the file, even where it would not change the decoded result. Nothing follows the archive.
//
// Records keep what the archive cannot hold. Their kinds:
//   pixmap_header     the exact bytes of a pixmap's header (magic, comments, sizes, whitespace)
//   trailing_bytes    the bytes after a pixmap's last row (stored in the frame as a byte archive)
//   png_chunk_before  a PNG ancillary chunk before the image data: 4-byte type, then its data
//   png_chunk_after   the same, for a chunk after the image data
// In the calls below records are always in their restored form (trailing bytes as they were).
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
// The streamed layout of a byte frame (see above): version 2 with FRAME_FLAG_STREAMED in flags.
constexpr uint8_t FRAME_VERSION_STREAM = 2;
constexpr uint8_t FRAME_FLAG_STREAMED = 1;
constexpr size_t FRAME_HEADER_SIZE = 44;

enum class FrameKind : uint8_t { image = 1, bytes = 2 };
enum class SourceFormat : uint8_t { file = 0, pixmap = 1, png = 2 };
enum class RecordKind : uint8_t { pixmap_header = 1, trailing_bytes = 2, png_chunk_before = 3, png_chunk_after = 4 };

struct FrameRecord {
    RecordKind kind = RecordKind::pixmap_header;
    std::vector<uint8_t> data;
};

// What a frame says about its content.
struct FrameInfo {
    uint8_t version = FRAME_VERSION;
    FrameKind kind = FrameKind::bytes;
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

// The header and the stored records that go before the `archive_size` archive bytes at `archive`:
// write `head`, then the archive, and the file is complete. Uses info's kind, source,
// original_size, content_checksum and records. Fails with "Invalid argument (...)\n" for a kind
// and source that do not go together, a byte frame with records, or a record over 4 GB.
[[nodiscard]] Status make_frame_header(const FrameInfo& info, const uint8_t* archive, size_t archive_size,
                                       std::vector<uint8_t>& head);

// The whole framed file in one buffer (make_frame_header followed by the archive).
[[nodiscard]] Status wrap_frame(const FrameInfo& info, const uint8_t* archive, size_t archive_size,
                                std::vector<uint8_t>& framed);

// Parses and checks the `size` framed bytes at `data`: the magic ("'<name>' is not a tpz file\n"),
// the version ("'<name>' has an unknown tpz version\n"), the sizes ("'<name>' is cut short\n",
// also for bytes after the archive), the fields, the records and the frame checksum ("Damaged
// frame in '<name>'\n"). On success `info` holds the fields, the restored records and where the
// archive is. The archive itself is not decoded.
[[nodiscard]] Status read_frame(const uint8_t* data, size_t size, FrameInfo& info, const std::string& name);

// Frames a picture (3 x width x height bytes at `rgb`) with its records as an image archive
// coded with `options`, in one call: compress, checksum, wrap.
[[nodiscard]] Status compress_framed_picture(const uint8_t* rgb, int32_t width, int32_t height,
                                             SourceFormat source, uint64_t original_size,
                                             const std::vector<FrameRecord>& records, std::vector<uint8_t>& framed,
                                             const std::string& name, const Options& options);

// Frames any bytes as a byte archive.
[[nodiscard]] Status compress_framed_bytes(const uint8_t* data, size_t size, std::vector<uint8_t>& framed,
                                           const Options& options);

// Restores the picture and records of an image frame and checks the content checksum
// ("Checksum mismatch in '<name>'\n"). A byte frame is "Invalid argument (not an image frame)\n".
[[nodiscard]] Status decompress_framed_picture(const uint8_t* data, size_t size, Picture& picture,
                                               std::vector<FrameRecord>& records, FrameInfo& info,
                                               const std::string& name, const Options& options);

// Restores the bytes of a byte frame and checks the content checksum. An image frame is
// "Invalid argument (not a byte frame)\n".
[[nodiscard]] Status decompress_framed_bytes(const uint8_t* data, size_t size, std::vector<uint8_t>& bytes,
                                             FrameInfo& info, const std::string& name, const Options& options);

// A short account of what the frame keeps besides the pixels, such as
// "exact pixmap header, 12 B trailing" or "ICC 560 B, EXIF 1.2 KB, 3 text chunks"; empty when
// it keeps nothing.
[[nodiscard]] std::string describe_records(const std::vector<FrameRecord>& records);

// The 4-byte chunk type of a PNG chunk record as text ("iCCP"); empty for other records.
[[nodiscard]] std::string png_chunk_type(const FrameRecord& record);

}  // namespace tilepress

#pragma GCC visibility pop
