// tilepress: lossless compression of 24-bit RGB pictures (image archives) and of any bytes
// (byte archives). The whole public interface of the library; link tilepress::tilepress.
//
// Every function returns a Status. On success `ok` is true, `code` is ErrorCode::ok and `message`
// is empty. On failure `ok` is false, `code` names the failure and `message` is the exact one-line message, newline included, that the
// tilepress command prints on standard error for the same failure, such as
// "Unable to open file 'photo.ppm'\n". No function prints or ends the process. Output vectors
// grow through the standard allocator.
//
// Thread safety: every function may be called from several threads at once; the library keeps
// no mutable state between calls, and each call owns the memory it works in.
//
// Checked first: the calls of tilepress/frame.h (compress_framed_picture, compress_framed_bytes,
// decompress_framed_picture, decompress_framed_bytes, read_frame) write and read the tpz frame,
// the bytes the tpz command writes, whose checksums make any damage a failure ("Damaged frame in
// '<name>'\n", "Checksum mismatch in '<name>'\n"), never wrong data.
//
// Unchecked: the calls below write and read bare archives, the files of the four-argument
// tilepress command. A bare archive carries no checksum: restoring detects what does not parse or
// decode (a cut archive, a bad header or record, coded data of the wrong size), but damage that
// still decodes gives wrong data without an error (most single-bit flips in a byte archive, about
// half in an image archive). Use them where something else checks the data.
//
// The in-memory functions produce and read exactly the bytes of the archive files, so an archive
// made in memory can be restored by `tilepress d`, and the other way round. Their `name` stands
// for the data in messages where the command would name a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tilepress/export.h"
#include "tilepress/version.h"

// Everything declared here is the shared library's interface; the rest of it is hidden.
#pragma GCC visibility push(default)

namespace tilepress {

// The library's version, "MAJOR.MINOR.PATCH" (TILEPRESS_VERSION_STRING of the headers it was
// built with).
[[nodiscard]] const char* version();

// The same as one number, MAJOR x 10000 + MINOR x 100 + PATCH (TILEPRESS_VERSION_NUMBER).
[[nodiscard]] uint32_t version_number();

// What went wrong, one code per message of the command line. `error_message_format` gives each
// code's message; a `%s` in it stands for the file (or the `name` given to an in-memory call).
// The library gives only these codes; values from 100 up are never its own (the tpz command
// carries its own failures, such as a damaged PNG, in a Status with them).
enum class ErrorCode : int {
    ok = 0,
    open_failed = 1,       // "Unable to open file '%s'\n"
    read_failed = 2,       // "Unable to read file '%s'\n"
    write_failed = 3,      // "Unable to write file '%s'\n"
    out_of_memory = 4,     // "Unable to allocate memory\n"
    same_file = 5,         // "'%s' is both the input and the output\n"
    image_format = 6,      // "Invalid image format (must be 'P6')\n"
    image_size = 7,        // "Invalid image size (error loading '%s')\n"
    image_component = 8,   // "Invalid rgb component (error loading '%s')\n"
    image_depth = 9,       // "'%s' does not have 8-bits components\n"
    image_damaged = 10,    // "Error loading image '%s'\n": a cut pixmap, a damaged image archive
    image_too_large = 11,  // "Image too large (error loading '%s')\n"
    archive_damaged = 12,  // "Error loading archive '%s'\n": a damaged byte archive
    system_error = 13,     // "%s\n": the path, a colon, a blank and the system's error text
    invalid_argument = 14, // "Invalid argument (%s)\n": a call the library cannot take
    size_limit = 15,       // "Restored size over the limit (error loading '%s')\n": Options::max_*
    // The tpz frame (tilepress/frame.h).
    frame_magic = 30,         // "'%s' is not a tpz file\n"
    frame_version = 31,       // "'%s' has an unknown tpz version\n"
    frame_truncated = 32,     // "'%s' is cut short\n"
    frame_damaged = 33,       // "Damaged frame in '%s'\n"
    checksum_mismatch = 34,   // "Checksum mismatch in '%s'\n"
    coder_unavailable = 35,   // "'%s' needs zstd, which this build lacks\n" (the WebAssembly build)
};

// The message format of `code` (see ErrorCode); never null.
[[nodiscard]] const char* error_message_format(ErrorCode code);

// The same failure as a short reason without the file, as the tpz command prints it after
// "tpz: FILE: " ("damaged image archive"); never null. A system error's reason is in its message.
[[nodiscard]] const char* error_reason(ErrorCode code);

struct Status {
    bool ok = true;
    ErrorCode code = ErrorCode::ok;
    std::string message;  // the exact one-line message, newline included; empty when ok
};

// The highest encoder effort (Options::effort runs from 1 to this).
inline constexpr int MAX_EFFORT = 4;

// How a call may work. The archives are the same bytes whatever `threads` is.
struct Options {
    unsigned threads = 1;  // worker threads; 0 means the CPUs this process may use (affinity, cgroup quota); more is capped to them
    // Encoder effort, 1 to 4, for image archives: 1 is the reference encoder (the four-argument
    // command's archives); 2, the default (about 1.4 times its time), searches every tile's
    // weights, and 3 (a few times) and 4 (the most) also the tile size, for smaller archives
    // that every decoder reads. Other values are "Invalid argument (effort)\n".
    int effort = 2;
    // Limits on what a decoding call restores, 0 for none: pixels of a picture, and bytes of a
    // picture (3 per pixel) or of a byte frame. They are checked from the archive's header (the
    // frame's original size for a byte frame) before anything is reserved or decoded, and a
    // larger content is "Restored size over the limit (error loading '<name>')\n". A bare byte
    // archive states no total, so max_bytes does not apply to decompress_bytes.
    uint64_t max_pixels = 0;
    uint64_t max_bytes = 0;
};

// A picture: R, G, B bytes of each pixel, pixels left to right, rows top to bottom, 3 x width
// bytes per row without padding.
struct Picture {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> rgb;  // 3 x width x height bytes
};

// Rows of a picture handed over in order, for the calls that work row by row in bounded memory.
// A source's read(context, first_row, count, rgb, stride) writes rows first_row to
// first_row + count - 1 (3 x width bytes each, row i at rgb + i x stride) and returns true, or
// false to stop the call. A sink's write(...) takes such rows, read-only, and returns false to
// stop. Both are called on the calling thread, rows top to bottom, each row once.
struct RowSource {
    bool (*read)(void* context, uint32_t first_row, uint32_t count, uint8_t* rgb, size_t stride) = nullptr;
    void* context = nullptr;
};
struct RowSink {
    bool (*write)(void* context, uint32_t first_row, uint32_t count, const uint8_t* rgb, size_t stride) = nullptr;
    void* context = nullptr;
};

// Compresses the picture of `width` x `height` pixels at `rgb` (laid out as in Picture;
// 3 x width x height bytes) into the image archive `archive` (replaced). Fails with
// "Invalid image size (error loading '<name>')\n" for a negative width or height,
// "Image too large (error loading '<name>')\n" when either exceeds 65535, or
// "Unable to allocate memory\n"; `archive` is then empty.
[[nodiscard]] Status compress_image(const uint8_t* rgb, int32_t width, int32_t height, std::vector<uint8_t>& archive,
                                    const std::string& name = "memory");
[[nodiscard]] Status compress_image(const uint8_t* rgb, int32_t width, int32_t height, std::vector<uint8_t>& archive,
                                    const std::string& name, const Options& options);

// The same for a picture whose rows start `stride` bytes apart (stride >= 3 x width): row y is
// the 3 x width bytes at rgb + y x stride. Nothing outside those rows is read. A stride below
// 3 x width is "Invalid argument (stride)\n".
[[nodiscard]] Status compress_image_strided(const uint8_t* rgb, int32_t width, int32_t height, size_t stride,
                                            std::vector<uint8_t>& archive, const std::string& name,
                                            const Options& options);

// Restores `picture` from the `size` image-archive bytes at `archive` (unchecked: see above). An
// archive that is cut or does not decode gives "Error loading image '<name>'\n" (never a read or
// write out of bounds), and `picture` is then empty; damage that still decodes gives wrong pixels.
[[nodiscard]] Status decompress_image(const uint8_t* archive, size_t size, Picture& picture,
                                      const std::string& name = "memory");
[[nodiscard]] Status decompress_image(const uint8_t* archive, size_t size, Picture& picture, const std::string& name,
                                      const Options& options);

// Restores the picture into the caller's buffer: row y goes to the 3 x width bytes at
// rgb + y x stride, nothing else is written. Read the size first with image_info; a buffer
// too small (stride < 3 x width, or capacity < stride x (height - 1) + 3 x width) is
// "Invalid argument (buffer too small)\n". On failure the buffer's content is unspecified.
[[nodiscard]] Status decompress_image_strided(const uint8_t* archive, size_t size, uint8_t* rgb, size_t stride,
                                              size_t capacity, const std::string& name, const Options& options);

// Compresses a picture of `width` x `height` pixels whose rows come from `source`, into the image
// archive `archive` (replaced): the same bytes as compress_image. Memory: the archive and a few
// rows of tiles (at effort 1 and 2; effort 3 and 4, which code the picture several times, and
// pictures whose tiles may need the 128 x 80 restart (one extent below about 400 pixels) keep
// the whole picture). The rows are asked for while earlier ones are coded. The size errors of
// compress_image; a source that returns false gives "Unable to read file '<name>'\n".
[[nodiscard]] Status compress_image_rows(int32_t width, int32_t height, const RowSource& source,
                                         std::vector<uint8_t>& archive, const std::string& name,
                                         const Options& options);

// Restores the picture of the `size` image-archive bytes at `archive` row by row into `sink`:
// each row of tiles is handed over once it and the row below it are rebuilt, from reused
// buffers, so memory stays at a few rows of tiles per worker whatever the picture's size. Read
// the size first with image_info. The archive's records are checked before the first row, but a
// plane that does not decode is found only where it lies: the sink may then have had the rows
// above it, and the call fails with "Error loading image '<name>'\n". A sink that returns false
// gives "Unable to write file '<name>'\n".
[[nodiscard]] Status decompress_image_rows(const uint8_t* archive, size_t size, const RowSink& sink,
                                           const std::string& name, const Options& options);

// What an image archive's header and side stream say, without decoding a plane.
struct ImageInfo {
    int32_t width = 0;
    int32_t height = 0;
    uint32_t tile_width = 0;
    uint32_t tile_height = 0;
    uint32_t tiles = 0;           // tiles in the grid
    uint32_t coded_planes = 0;    // planes coded with the entropy coder
    uint32_t run_planes = 0;      // planes of one byte value
    uint32_t stored_planes = 0;   // planes stored as they are
    uint32_t delta_channels = 0;  // tile channels coded without a fitted predictor (all weights 0)
    uint64_t side_stream_bytes = 0;
    uint64_t payload_bytes = 0;
};

// Reads the header and walks the side stream of the `size` archive bytes at `archive`. A cut or
// damaged archive gives "Error loading image '<name>'\n".
[[nodiscard]] Status image_info(const uint8_t* archive, size_t size, ImageInfo& info,
                                const std::string& name = "memory");

// Compresses the `size` bytes at `data` into the byte archive `archive` (replaced).
// Fails only with "Unable to allocate memory\n".
[[nodiscard]] Status compress_bytes(const uint8_t* data, size_t size, std::vector<uint8_t>& archive);
[[nodiscard]] Status compress_bytes(const uint8_t* data, size_t size, std::vector<uint8_t>& archive,
                                    const Options& options);

// Restores `data` (replaced) from the `size` byte-archive bytes at `archive` (unchecked: see
// above; damage inside a record's bytes mostly gives wrong bytes). An archive cut inside a record,
// one that does not decode, or a non-empty one in which no record is complete, gives "Error loading archive
// '<name>'\n"; `data` then holds the bytes of the complete records before the damage, as the
// command leaves them in its output file.
[[nodiscard]] Status decompress_bytes(const uint8_t* archive, size_t size, std::vector<uint8_t>& data,
                                      const std::string& name = "memory");
[[nodiscard]] Status decompress_bytes(const uint8_t* archive, size_t size, std::vector<uint8_t>& data,
                                      const std::string& name, const Options& options);

// ---- Byte archives as a stream ------------------------------------------------------------
//
// An encoder takes the bytes of a file in pieces of any size, as they come, and hands the byte
// archive on in pieces through its sink; a decoder takes a byte archive in pieces and hands on the
// restored bytes. The archive is the same bytes as compress_bytes makes of the same data, at every
// thread count. Memory: a ring of fixed buffers, about 2 MB per worker thread (one batch of about
// 1 MB with one thread), whatever the length of the stream; nothing grows with the data.
//
// The sink is called on the caller's thread, from within the write and finish calls, in the
// order of the data. With `threads` > 1 worker threads code batches of eight 50000-byte blocks
// while the caller goes on; a write call returns as soon as its bytes are taken in, and may first
// wait for the oldest batch when every buffer is in use.
//
// An encoder or decoder is used from one thread at a time. Open, then write any number of times,
// then finish once, then close (close alone abandons the stream). After a failure every call
// returns the same failure.

// A piece of bytes: `size` bytes at `data`.
struct BytePiece {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// Where a stream's output goes. `write` takes the next `size` bytes of the output (valid during
// the call only) and returns true, or false to stop the stream, whose calls then fail with
// "Unable to write file '<name>'\n".
struct ByteSink {
    void* context = nullptr;
    bool (*write)(void* context, const uint8_t* data, size_t size) = nullptr;
};

struct ByteEncoder;
struct ByteDecoder;

// Opens an encoder that hands its archive to `sink`; `name` stands for the archive in messages.
// A sink without a write function is "Invalid argument (no sink)\n".
[[nodiscard]] Status byte_encoder_open(ByteEncoder*& encoder, const ByteSink& sink, const Options& options,
                                       const std::string& name = "memory");
// Takes the next `size` bytes of the file.
[[nodiscard]] Status byte_encoder_write(ByteEncoder& encoder, const uint8_t* data, size_t size);
// Without a copy: `room` (> 0) bytes at `at` may receive the next bytes of the file, which
// byte_encoder_commit then takes (`size` <= room).
[[nodiscard]] Status byte_encoder_room(ByteEncoder& encoder, uint8_t*& at, size_t& room);
[[nodiscard]] Status byte_encoder_commit(ByteEncoder& encoder, size_t size);
// Codes what is left and hands on the rest of the archive. After it, every call of the encoder
// (write, room, commit, finish) is "Invalid argument (the stream is finished)\n" and takes and
// hands on nothing; after a failed finish, each returns that failure.
[[nodiscard]] Status byte_encoder_finish(ByteEncoder& encoder);
// Frees the encoder (null is allowed).
void byte_encoder_close(ByteEncoder* encoder);

// Opens a decoder that hands the restored bytes to `sink`; `name` stands for the archive in
// messages.
[[nodiscard]] Status byte_decoder_open(ByteDecoder*& decoder, const ByteSink& sink, const Options& options,
                                       const std::string& name = "memory");
// Takes the next `size` bytes of the archive. A record that does not decode, or one longer than
// any writer makes, is "Error loading archive '<name>'\n" once the bytes of every record before
// it have gone to the sink.
[[nodiscard]] Status byte_decoder_write(ByteDecoder& decoder, const uint8_t* data, size_t size);
// The archive is complete: restores what is left. An archive that ends inside a record, or a
// non-empty one in which no record is complete, is "Error loading archive '<name>'\n" (after the
// bytes of the complete records before the damage). After it, write and finish are "Invalid
// argument (the stream is finished)\n" (or the failed finish's failure), as for the encoder.
[[nodiscard]] Status byte_decoder_finish(ByteDecoder& decoder);
void byte_decoder_close(ByteDecoder* decoder);

// Compresses the P6 pixmap (8-bit components) at `image_path` into the image archive at
// `archive_path`, as `tilepress c i archive_path image_path` does: without Options at effort 1,
// the reference encoder. The archive is only created
// once the pixmap has been read and coded, so a bad pixmap leaves no archive behind.
//
// In all four file functions: the same file as input and output (also through a link) is refused
// with "'<output>' is both the input and the output\n" before anything is read; a failed write or
// close ("Unable to write file '<output>'\n") removes the incomplete output if it is a plain file.
[[nodiscard]] Status compress_image_file(const std::string& archive_path, const std::string& image_path);
[[nodiscard]] Status compress_image_file(const std::string& archive_path, const std::string& image_path,
                                         const Options& options);

// Restores the P6 pixmap at `image_path` from the image archive at `archive_path`, as
// `tilepress d i` does. A damaged archive gives "Error loading image '<archive_path>'\n" and
// no pixmap is written.
[[nodiscard]] Status decompress_image_file(const std::string& archive_path, const std::string& image_path);
[[nodiscard]] Status decompress_image_file(const std::string& archive_path, const std::string& image_path,
                                           const Options& options);

// Compresses any file at `file_path` into the byte archive at `archive_path`, as `tilepress c b`.
[[nodiscard]] Status compress_byte_file(const std::string& archive_path, const std::string& file_path);
[[nodiscard]] Status compress_byte_file(const std::string& archive_path, const std::string& file_path,
                                        const Options& options);

// Restores the file at `file_path` from the byte archive at `archive_path`, as `tilepress d b`.
// The file is created (or truncated) only once the first record is complete: an archive in which
// none is gives "Error loading archive '<archive_path>'\n" and leaves the file as it was. A later
// damage gives the same message after the bytes of the complete records before it are written.
[[nodiscard]] Status decompress_byte_file(const std::string& archive_path, const std::string& file_path);
[[nodiscard]] Status decompress_byte_file(const std::string& archive_path, const std::string& file_path,
                                          const Options& options);

}  // namespace tilepress

#pragma GCC visibility pop
