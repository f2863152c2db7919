// The C interface: each call converts its arguments, calls the C++ interface and hands the
// results over in malloc'd memory, which tilepress_free releases.
#include "tilepress/tilepress_c.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/restore_limits.hpp"
#include "common/status.hpp"
#include "tilepress/frame.h"
#include "tilepress/tilepress.h"

namespace {

using tilepress::ErrorCode;
using tilepress::Status;

// The C codes are the C++ codes' numbers; a code added to one list and not the other fails here.
#define TILEPRESS_SAME_CODE(c, cpp) static_assert(c == static_cast<int>(ErrorCode::cpp), #c)
// Each line stops the build, with the C name as the message, when the two numbers differ. The
// match lets finish return a C++ code by a plain cast to int, and lets tilepress_error_format cast
// a C code back, with no table between them.
TILEPRESS_SAME_CODE(TILEPRESS_OK, ok);
TILEPRESS_SAME_CODE(TILEPRESS_ERROR_OPEN_FAILED, open_failed);
TILEPRESS_SAME_CODE(TILEPRESS_ERROR_READ_FAILED, read_failed);
TILEPRESS_SAME_CODE(TILEPRESS_ERROR_WRITE_FAILED, write_failed);
TILEPRESS_SAME_CODE(TILEPRESS_ERROR_OUT_OF_MEMORY, out_of_memory);
TILEPRESS_SAME_CODE(TILEPRESS_ERROR_SAME_FILE, same_file);
TILEPRESS_SAME_CODE(TILEPRESS_ERROR_IMAGE_FORMAT, image_format);
TILEPRESS_SAME_CODE(TILEPRESS_ERROR_IMAGE_SIZE, image_size);
TILEPRESS_SAME_CODE(TILEPRESS_ERROR_IMAGE_COMPONENT, image_component);
TILEPRESS_SAME_CODE(TILEPRESS_ERROR_IMAGE_DEPTH, image_depth);
TILEPRESS_SAME_CODE(TILEPRESS_ERROR_IMAGE_DAMAGED, image_damaged);
TILEPRESS_SAME_CODE(TILEPRESS_ERROR_IMAGE_TOO_LARGE, image_too_large);
TILEPRESS_SAME_CODE(TILEPRESS_ERROR_ARCHIVE_DAMAGED, archive_damaged);
TILEPRESS_SAME_CODE(TILEPRESS_ERROR_SYSTEM, system_error);
TILEPRESS_SAME_CODE(TILEPRESS_ERROR_INVALID_ARGUMENT, invalid_argument);
TILEPRESS_SAME_CODE(TILEPRESS_ERROR_SIZE_LIMIT, size_limit);
TILEPRESS_SAME_CODE(TILEPRESS_ERROR_FRAME_MAGIC, frame_magic);
TILEPRESS_SAME_CODE(TILEPRESS_ERROR_FRAME_VERSION, frame_version);
TILEPRESS_SAME_CODE(TILEPRESS_ERROR_FRAME_TRUNCATED, frame_truncated);
TILEPRESS_SAME_CODE(TILEPRESS_ERROR_FRAME_DAMAGED, frame_damaged);
TILEPRESS_SAME_CODE(TILEPRESS_ERROR_CHECKSUM_MISMATCH, checksum_mismatch);
TILEPRESS_SAME_CODE(TILEPRESS_ERROR_CODER_UNAVAILABLE, coder_unavailable);
#undef TILEPRESS_SAME_CODE
// The record and frame kinds are tied the same way, because tilepress_frame_record and
// tilepress_read_frame hand them to C callers as bare casts to int.
static_assert(TILEPRESS_RECORD_PIXMAP_HEADER == static_cast<int>(tilepress::RecordKind::pixmap_header));
static_assert(TILEPRESS_RECORD_TRAILING_BYTES == static_cast<int>(tilepress::RecordKind::trailing_bytes));
static_assert(TILEPRESS_RECORD_PNG_CHUNK_BEFORE == static_cast<int>(tilepress::RecordKind::png_chunk_before));
static_assert(TILEPRESS_RECORD_PNG_CHUNK_AFTER == static_cast<int>(tilepress::RecordKind::png_chunk_after));
static_assert(TILEPRESS_RECORD_PICTURE_LAYOUT == static_cast<int>(tilepress::RecordKind::picture_layout));
static_assert(TILEPRESS_RECORD_PICTURE_LAYER == static_cast<int>(tilepress::RecordKind::picture_layer));
static_assert(TILEPRESS_FRAME_IMAGE == static_cast<int>(tilepress::FrameKind::image));
static_assert(TILEPRESS_FRAME_PICTURE_BANDS == static_cast<int>(tilepress::FrameKind::picture_bands));
static_assert(TILEPRESS_FRAME_BYTES == static_cast<int>(tilepress::FrameKind::bytes));
static_assert(TILEPRESS_FRAME_ZSTD == static_cast<int>(tilepress::FrameKind::zstd));
// The source formats cross in both directions: tilepress_read_frame casts one out, and
// tilepress_wrap_samples casts the caller's int back in. Renumbering either side alone would
// change what a caller's value selects.
static_assert(TILEPRESS_SOURCE_FILE == static_cast<int>(tilepress::SourceFormat::file));
static_assert(TILEPRESS_SOURCE_PIXMAP == static_cast<int>(tilepress::SourceFormat::pixmap));
static_assert(TILEPRESS_SOURCE_PNG == static_cast<int>(tilepress::SourceFormat::png));

// The caller's record holds the fields its header had, `size` bytes: the first header's are
// size, threads, effort and name; a field past `size` keeps its default.
constexpr size_t FIRST_OPTIONS_SIZE = offsetof(tilepress_options, name) + sizeof(const char*);
// Compares `size` with the end of the field, not its start, so a field the record only partly
// covers counts as absent. It reads options->size, so `options` must not be null.
#define TILEPRESS_HAS_FIELD(options, field) \
    ((options)->size >= offsetof(tilepress_options, field) + sizeof((options)->field))

// False for a record too small to be one (not set by tilepress_options_init).
bool options_valid(const tilepress_options* options) {
    // A null record is accepted and means the defaults; cpp_options and data_name test for null
    // again. A record whose `size` ends exactly after `name` is the smallest that passes, and
    // cpp_options then leaves max_pixels and max_bytes alone.
    return options == nullptr || options->size >= FIRST_OPTIONS_SIZE;
}

// Starts from the C++ defaults and overwrites only what the caller's record covers, so a null
// record yields plain tilepress::Options.
tilepress::Options cpp_options(const tilepress_options* options) {
    tilepress::Options o;
    // threads and effort lie before the end of `name`, so a record that options_valid accepted
    // holds them and they need no field test.
    if (options != nullptr) {
        o.threads = options->threads;
        o.effort = options->effort;
        // Fields added after `name` may lie beyond the end of the caller's memory, so they may be
        // read only behind TILEPRESS_HAS_FIELD. A new option belongs at the end of the C record
        // and needs the same guard here.
        if (TILEPRESS_HAS_FIELD(options, max_pixels)) o.max_pixels = options->max_pixels;
        if (TILEPRESS_HAS_FIELD(options, max_bytes)) o.max_bytes = options->max_bytes;
    }
    return o;
}

// Gives the name the C++ calls receive for the data they work on, "memory" when the caller set
// none. The result is a std::string of its own, so it does not depend on the caller's characters
// afterwards.
std::string data_name(const tilepress_options* options) {
    return options != nullptr && options->name != nullptr ? options->name : "memory";
}

// Returns the status's code and, on failure, its message as a malloc'd string. A message that
// cannot be allocated is left NULL; the code still says what failed.
int finish(const Status& status, char** message) {
    // A caller that passes no message pointer gets the code alone. Otherwise the pointer is set to
    // null first, so it is never left unset here, whether the call succeeded or the copy below
    // fails.
    if (message != nullptr) {
        *message = nullptr;
        if (!status.ok) {
            // The extra byte is for the terminating zero, which c_str() supplies and the memcpy
            // takes along: a message of 10 characters needs 11 bytes.
            char* copy = static_cast<char*>(std::malloc(status.message.size() + 1));
            if (copy != nullptr) std::memcpy(copy, status.message.c_str(), status.message.size() + 1);
            *message = copy;
        }
    }
    // The number needs no translation, since the static_asserts above hold the two lists together.
    // Success comes back as TILEPRESS_OK because a successful status carries ErrorCode::ok.
    return static_cast<int>(status.code);
}

// Reports an argument this layer refuses before the C++ call is made. `what` is a short phrase
// naming the argument, and the result takes the same way out through finish as a C++ failure does.
int invalid(const char* what, char** message) {
    return finish(tilepress::detail::status_error(ErrorCode::invalid_argument, what), message);
}

// Used when a malloc in this layer fails or a size cannot be represented. Copying the message
// needs memory too, so the caller may get this code with a null message.
int out_of_memory(char** message) {
    return finish(tilepress::detail::allocation_failure(), message);
}

// Hands `bytes` over in malloc'd memory (one byte at least, so an empty output is not NULL).
int hand_over(const std::vector<uint8_t>& bytes, uint8_t** out, size_t* out_size, char** message) {
    // malloc(0) may return null, which the next line would take for a failure. With one byte asked
    // for, an empty result comes back as a non-null pointer and a size of 0, and the caller still
    // has to release it.
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    // `out` and `out_size` are written only after the copy has succeeded, so on this path they
    // keep the null and zero that the calling function put there.
    if (copy == nullptr) return out_of_memory(message);
    // The data() of an empty vector may be null, and memcpy must not be given a null pointer even
    // for zero bytes.
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    *out = copy;
    *out_size = bytes.size();
    // Ends through finish even on success, so that the caller's message pointer is set to null.
    return finish(Status{}, message);
}

// Called before the arguments are checked, so that an early return leaves the caller a null
// pointer, which can be given to tilepress_free without harm. It accepts a null `out` because that
// check has not been made yet.
template <typename T>
void clear_out(T** out) {
    if (out != nullptr) *out = nullptr;
}

// Hands a restored picture over; its pixels are copied into malloc'd memory.
int hand_over_picture(const tilepress::Picture& picture, uint8_t** rgb, int32_t* width, int32_t* height,
                      char** message) {
    // The C signature has no byte count for a picture, since it follows from the dimensions, so
    // hand_over's size ends in this local.
    size_t size = 0;
    const int code = hand_over(picture.rgb, rgb, &size, message);
    // The dimensions are written only once the pixels have been handed over; on failure they stay
    // at the zeros the caller of this function set.
    if (code != TILEPRESS_OK) return code;
    *width = picture.width;
    *height = picture.height;
    return code;
}

// A C row callback and its context, behind the C++ call's.
struct RowReader {
    // The C++ row calls take one function and one context pointer. This pair is that context, so
    // that read_rows can find both the C function and the caller's own pointer.
    tilepress_row_reader read;
    void* context;
};
// The same pairing for the opposite direction, where write_rows passes decoded rows to the caller.
struct RowWriter {
    tilepress_row_writer write;
    void* context;
};

// Has the signature tilepress::RowSource expects. It unpacks the RowReader and passes the row
// range, buffer and stride on unchanged.
bool read_rows(void* context, uint32_t first_row, uint32_t count, uint8_t* rgb, size_t stride) {
    const RowReader& reader = *static_cast<const RowReader*>(context);
    // The C callback answers with an int: 0 becomes false, and any other value, negative ones
    // included, becomes true.
    return reader.read(reader.context, first_row, count, rgb, stride) != 0;
}

// The counterpart of read_rows for tilepress::RowSink, with the same rule for the callback's
// answer. Here the pixels are const, since the callback receives them instead of filling them.
bool write_rows(void* context, uint32_t first_row, uint32_t count, const uint8_t* rgb, size_t stride) {
    const RowWriter& writer = *static_cast<const RowWriter*>(context);
    return writer.write(writer.context, first_row, count, rgb, stride) != 0;
}

}  // namespace

// A C stream: the C++ encoder or decoder, with the caller's write function behind its sink.
struct tilepress_byte_encoder {
    // Filled in by the open call in new_c_stream, which takes it by reference. A caller gets the
    // handle only after that call has succeeded, so the write and finish calls dereference it
    // without a test.
    tilepress::ByteEncoder* coder = nullptr;
    tilepress_write_fn write = nullptr;
    void* context = nullptr;
};

// Uses the same member names as the encoder's struct, because new_c_stream and c_stream_write are
// templates that work on either one through `coder`, `write` and `context`.
struct tilepress_byte_decoder {
    tilepress::ByteDecoder* coder = nullptr;
    tilepress_write_fn write = nullptr;
    void* context = nullptr;
};

namespace {

// The sink function behind both stream kinds. `context` is the stream struct itself, from which it
// takes the caller's function and pointer; a result of 0 from the caller becomes false.
template <class Stream>
bool c_stream_write(void* context, const uint8_t* data, size_t size) {
    const Stream& stream = *static_cast<const Stream*>(context);
    return stream.write(stream.context, data, size) != 0;
}

// Builds a stream for either direction. `Stream` is deduced from the type of `out`, and `open` is
// the one step that differs, supplied by the caller as a lambda. The caller's handle is written
// last, after the open has succeeded.
template <class Stream, class Open>
int new_c_stream(const tilepress_options* options, tilepress_write_fn write, void* context, Stream** out,
                 char** message, Open open) {
    // Checked before anything else, because the next line writes through `out`; from then on each
    // failure leaves the caller with a null handle.
    if (out == nullptr) return invalid("no stream", message);
    *out = nullptr;
    if (write == nullptr) return invalid("no write function", message);
    // The nothrow form returns null when memory runs out, which can be reported as a code; a plain
    // new would throw, and an exception must not reach a C caller.
    auto* stream = new (std::nothrow) Stream;
    if (stream == nullptr) return out_of_memory(message);
    // The caller's function and context are stored before the open, so the sink handed over there
    // is complete from the moment the coder first sees it.
    stream->write = write;
    stream->context = context;
    // The sink holds the address of this heap object, not a copy of it. The struct must therefore
    // stay where it is, and must outlive the coder that writes through the sink.
    const Status status = open(stream->coder, tilepress::ByteSink{stream, c_stream_write<Stream>},
                               cpp_options(options), data_name(options));
    if (!status.ok) {
        // `*out` is still null at this point, so the caller has no handle to free and the struct
        // has to be released here.
        delete stream;
        return finish(status, message);
    }
    *out = stream;
    return finish(status, message);
}

}  // namespace

extern "C" {

const char* tilepress_version(void) { return tilepress::version(); }

// The cast reverses the one in finish, so a code returned by these functions selects the format of
// the same C++ error.
const char* tilepress_error_format(int code) { return tilepress::error_message_format(static_cast<ErrorCode>(code)); }

// The buffers and messages handed out here come from malloc, so they must go back through free,
// and from this library's own C runtime, which need not be the caller's. A null pointer does
// nothing. Stream handles come from new and have their own free functions.
void tilepress_free(void* pointer) { std::free(pointer); }

uint32_t tilepress_version_number(void) { return tilepress::version_number(); }

void tilepress_options_init(tilepress_options* options) {
    if (options == nullptr) return;
    options->size = sizeof(tilepress_options);
    options->threads = 1;
    // Taken from a default-built C++ Options, so that the C and C++ interfaces start from the same
    // effort without the number being written twice.
    options->effort = tilepress::Options{}.effort;
    // With no name set, data_name supplies "memory".
    options->name = nullptr;
    options->max_pixels = 0;
    options->max_bytes = 0;
}

int tilepress_compress_image(const uint8_t* rgb, int32_t width, int32_t height, size_t stride,
                             const tilepress_options* options, uint8_t** archive, size_t* archive_size,
                             char** message) {
    // The outputs are cleared before they are checked, each under its own null test. If only one
    // of the two pointers is missing, the other is still left in a defined state.
    clear_out(archive);
    if (archive_size != nullptr) *archive_size = 0;
    if (archive == nullptr || archive_size == nullptr) return invalid("no output", message);
    if (!options_valid(options)) return invalid("options size", message);
    // A null picture is refused only when there should be pixels to read. With a width or height
    // of zero or less the call goes on, and the C++ side decides what to answer.
    if (rgb == nullptr && width > 0 && height > 0) return invalid("no picture", message);
    // A stride of 0 stands for rows without padding, three bytes to a pixel: a width of 100 gives
    // 300. The width test keeps a negative value out of the cast, which would turn it into a huge
    // unsigned number.
    if (stride == 0 && width > 0) stride = 3 * static_cast<size_t>(width);
    std::vector<uint8_t> out;
    const Status status =
        tilepress::compress_image_strided(rgb, width, height, stride, out, data_name(options), cpp_options(options));
    if (!status.ok) return finish(status, message);
    return hand_over(out, archive, archive_size, message);
}

// Reads the dimensions first, allocates the result itself and decodes straight into it. That
// avoids the vector and the second copy that going through hand_over would need.
int tilepress_decompress_image(const uint8_t* archive, size_t size, const tilepress_options* options, uint8_t** rgb,
                               int32_t* width, int32_t* height, char** message) {
    clear_out(rgb);
    if (width != nullptr) *width = 0;
    if (height != nullptr) *height = 0;
    if (rgb == nullptr || width == nullptr || height == nullptr) return invalid("no output", message);
    if (!options_valid(options)) return invalid("options size", message);
    if (archive == nullptr && size > 0) return invalid("no archive", message);
    const std::string name = data_name(options);
    tilepress::ImageInfo info;
    Status status = tilepress::image_info(archive, size, info, name);
    if (!status.ok) return finish(status, message);
    // The dimensions come from the archive, so they are held against the caller's limits before
    // the malloc below; a refused picture then costs no pixel memory.
    status = tilepress::detail::check_picture_limits(static_cast<uint64_t>(info.width),
                                                     static_cast<uint64_t>(info.height), cpp_options(options), name);
    if (!status.ok) return finish(status, message);
    // Width and height are at most 65535 each, so the size fits in size_t on 64-bit and 32-bit
    // machines alike only when checked: 3 * 65535 * 65535 exceeds 32 bits.
    const size_t row = 3 * static_cast<size_t>(info.width);
    // Dividing avoids the product, which could wrap before it was compared. With a 32-bit size_t
    // and a height of 65535 the quotient is 65537, so a row of 196605 bytes is refused. The height
    // test keeps zero out of the division.
    if (info.height > 0 && row > SIZE_MAX / static_cast<size_t>(info.height)) return out_of_memory(message);
    const size_t bytes = row * static_cast<size_t>(info.height);
    // One byte is asked for when the picture is empty, for the same reason as in hand_over: null
    // must mean only that memory ran out.
    uint8_t* pixels = static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
    if (pixels == nullptr) return out_of_memory(message);
    // The buffer has no padding, so the row size serves as the stride and the whole allocation as
    // the capacity.
    status = tilepress::decompress_image_strided(archive, size, pixels, row, bytes, name, cpp_options(options));
    if (!status.ok) {
        // The buffer may be partly filled by now. It has not reached the caller, whose pointer is
        // still null, so it must be released here.
        std::free(pixels);
        return finish(status, message);
    }
    *rgb = pixels;
    *width = info.width;
    *height = info.height;
    return finish(status, message);
}

// Compresses without the whole picture in memory on the caller's side: the C++ call asks for rows
// through read_rows, which calls `read`. The archive itself is still gathered in a vector and
// handed over in one piece.
int tilepress_compress_image_rows(int32_t width, int32_t height, tilepress_row_reader read, void* context,
                                  const tilepress_options* options, uint8_t** archive, size_t* archive_size,
                                  char** message) {
    clear_out(archive);
    if (archive_size != nullptr) *archive_size = 0;
    if (archive == nullptr || archive_size == nullptr) return invalid("no output", message);
    if (read == nullptr) return invalid("no reader", message);
    // Lives on this stack frame and is passed on by address, so it serves only for the length of
    // the call below.
    RowReader reader{read, context};
    std::vector<uint8_t> out;
    const Status status = tilepress::compress_image_rows(width, height, tilepress::RowSource{read_rows, &reader}, out,
                                                         data_name(options), cpp_options(options));
    if (!status.ok) return finish(status, message);
    return hand_over(out, archive, archive_size, message);
}

// There are no output pointers to clear, since the rows leave through `write`. Rows already passed
// to the callback cannot be taken back, so a caller must look at the returned code before relying
// on them.
int tilepress_decompress_image_rows(const uint8_t* archive, size_t size, const tilepress_options* options,
                                    tilepress_row_writer write, void* context, char** message) {
    if (archive == nullptr && size > 0) return invalid("no archive", message);
    if (write == nullptr) return invalid("no writer", message);
    RowWriter writer{write, context};
    return finish(tilepress::decompress_image_rows(archive, size, tilepress::RowSink{write_rows, &writer},
                                                   data_name(options), cpp_options(options)),
                  message);
}

// Decodes into the caller's own buffer, so nothing but an error message is allocated for the
// caller. `capacity` is the buffer's size in bytes and goes to the C++ call together with the
// stride.
int tilepress_decompress_image_into(const uint8_t* archive, size_t size, const tilepress_options* options,
                                    uint8_t* rgb, size_t stride, size_t capacity, char** message) {
    if (!options_valid(options)) return invalid("options size", message);
    if (archive == nullptr && size > 0) return invalid("no archive", message);
    // A null buffer is refused only when it claims to have room; null with a capacity of 0 goes on
    // to the C++ call.
    if (rgb == nullptr && capacity > 0) return invalid("no buffer", message);
    const std::string name = data_name(options);
    // Without a stride the width has to be read from the archive first: a picture 100 wide gives
    // 300 bytes a row. A caller that passes its own stride skips this extra read.
    if (stride == 0) {
        tilepress::ImageInfo info;
        const Status status = tilepress::image_info(archive, size, info, name);
        if (!status.ok) return finish(status, message);
        stride = 3 * static_cast<size_t>(info.width);
    }
    return finish(tilepress::decompress_image_strided(archive, size, rgb, stride, capacity, name, cpp_options(options)),
                  message);
}

int tilepress_image_info(const uint8_t* archive, size_t size, const tilepress_options* options, tilepress_info* info,
                         char** message) {
    // Checked on its own before the record is zeroed, so that later failures leave zeros in it
    // instead of the caller's old values.
    if (info == nullptr) return invalid("no output", message);
    *info = tilepress_info{};
    if (!options_valid(options)) return invalid("options size", message);
    if (archive == nullptr && size > 0) return invalid("no archive", message);
    tilepress::ImageInfo i;
    const Status status = tilepress::image_info(archive, size, i, data_name(options));
    // The fields are copied one by one because tilepress_info and tilepress::ImageInfo are
    // separate types. A field added to both has to be added here as well, or C callers would read
    // 0.
    if (status.ok) {
        info->width = i.width;
        info->height = i.height;
        info->tile_width = i.tile_width;
        info->tile_height = i.tile_height;
        info->tiles = i.tiles;
        info->coded_planes = i.coded_planes;
        info->run_planes = i.run_planes;
        info->stored_planes = i.stored_planes;
        info->delta_channels = i.delta_channels;
        info->side_stream_bytes = i.side_stream_bytes;
        info->payload_bytes = i.payload_bytes;
    }
    return finish(status, message);
}

int tilepress_compress_bytes(const uint8_t* data, size_t size, const tilepress_options* options, uint8_t** archive,
                             size_t* archive_size, char** message) {
    clear_out(archive);
    if (archive_size != nullptr) *archive_size = 0;
    if (archive == nullptr || archive_size == nullptr) return invalid("no output", message);
    if (!options_valid(options)) return invalid("options size", message);
    // Empty input is allowed with a null pointer, as a size of 0 means the pointer need not refer
    // to anything.
    if (data == nullptr && size > 0) return invalid("no data", message);
    std::vector<uint8_t> out;
    // Takes no data name, unlike the decompressing call below, so options->name has no effect
    // here.
    const Status status = tilepress::compress_bytes(data, size, out, cpp_options(options));
    if (!status.ok) return finish(status, message);
    return hand_over(out, archive, archive_size, message);
}

int tilepress_decompress_bytes(const uint8_t* archive, size_t size, const tilepress_options* options, uint8_t** data,
                               size_t* data_size, char** message) {
    clear_out(data);
    if (data_size != nullptr) *data_size = 0;
    if (data == nullptr || data_size == nullptr) return invalid("no output", message);
    if (!options_valid(options)) return invalid("options size", message);
    if (archive == nullptr && size > 0) return invalid("no archive", message);
    std::vector<uint8_t> out;
    const Status status = tilepress::decompress_bytes(archive, size, out, data_name(options), cpp_options(options));
    if (!status.ok) return finish(status, message);
    return hand_over(out, data, data_size, message);
}

int tilepress_byte_encoder_new(const tilepress_options* options, tilepress_write_fn write, void* context,
                               tilepress_byte_encoder** encoder, char** message) {
    // The lambda fixes which open function new_c_stream runs; its parameter types are those of the
    // encoder, matching the `coder` member of the struct that new_c_stream deduces from `encoder`.
    return new_c_stream(options, write, context, encoder, message,
                        [](tilepress::ByteEncoder*& coder, const tilepress::ByteSink& sink,
                           const tilepress::Options& o, const std::string& name) {
                            return tilepress::byte_encoder_open(coder, sink, o, name);
                        });
}

int tilepress_byte_encoder_write(tilepress_byte_encoder* encoder, const uint8_t* data, size_t size, char** message) {
    // One message covers both mistakes. A null `data` with a size of 0 is let through as an empty
    // write.
    if (encoder == nullptr || (data == nullptr && size > 0)) return invalid("no stream or data", message);
    return finish(tilepress::byte_encoder_write(*encoder->coder, data, size), message);
}

int tilepress_byte_encoder_finish(tilepress_byte_encoder* encoder, char** message) {
    if (encoder == nullptr) return invalid("no stream", message);
    return finish(tilepress::byte_encoder_finish(*encoder->coder), message);
}

// Takes null, so a caller can free a handle that tilepress_byte_encoder_new left null.
void tilepress_byte_encoder_free(tilepress_byte_encoder* encoder) {
    if (encoder == nullptr) return;
    // The coder is closed before the struct is deleted because its sink points into that struct;
    // the other order would leave the coder holding a dangling address.
    tilepress::byte_encoder_close(encoder->coder);
    delete encoder;
}

int tilepress_byte_decoder_new(const tilepress_options* options, tilepress_write_fn write, void* context,
                               tilepress_byte_decoder** decoder, char** message) {
    return new_c_stream(options, write, context, decoder, message,
                        [](tilepress::ByteDecoder*& coder, const tilepress::ByteSink& sink,
                           const tilepress::Options& o, const std::string& name) {
                            return tilepress::byte_decoder_open(coder, sink, o, name);
                        });
}

int tilepress_byte_decoder_write(tilepress_byte_decoder* decoder, const uint8_t* data, size_t size, char** message) {
    if (decoder == nullptr || (data == nullptr && size > 0)) return invalid("no stream or data", message);
    return finish(tilepress::byte_decoder_write(*decoder->coder, data, size), message);
}

int tilepress_byte_decoder_finish(tilepress_byte_decoder* decoder, char** message) {
    if (decoder == nullptr) return invalid("no stream", message);
    return finish(tilepress::byte_decoder_finish(*decoder->coder), message);
}

// Follows the same order as the encoder's free: the coder goes first, then the struct its sink
// refers to.
void tilepress_byte_decoder_free(tilepress_byte_decoder* decoder) {
    if (decoder == nullptr) return;
    tilepress::byte_decoder_close(decoder->coder);
    delete decoder;
}

// In the four file calls the archive's path comes first in both directions, so it names the output
// here and the input in tilepress_decompress_image_file. They pass on the options but not
// options->name, since the paths identify the data.
int tilepress_compress_image_file(const char* archive_path, const char* image_path, const tilepress_options* options,
                                  char** message) {
    if (!options_valid(options)) return invalid("options size", message);
    if (archive_path == nullptr || image_path == nullptr) return invalid("no path", message);
    return finish(tilepress::compress_image_file(archive_path, image_path, cpp_options(options)), message);
}

int tilepress_decompress_image_file(const char* archive_path, const char* image_path,
                                    const tilepress_options* options, char** message) {
    if (!options_valid(options)) return invalid("options size", message);
    if (archive_path == nullptr || image_path == nullptr) return invalid("no path", message);
    return finish(tilepress::decompress_image_file(archive_path, image_path, cpp_options(options)), message);
}

int tilepress_compress_byte_file(const char* archive_path, const char* file_path, const tilepress_options* options,
                                 char** message) {
    if (!options_valid(options)) return invalid("options size", message);
    if (archive_path == nullptr || file_path == nullptr) return invalid("no path", message);
    return finish(tilepress::compress_byte_file(archive_path, file_path, cpp_options(options)), message);
}

int tilepress_decompress_byte_file(const char* archive_path, const char* file_path, const tilepress_options* options,
                                   char** message) {
    if (!options_valid(options)) return invalid("options size", message);
    if (archive_path == nullptr || file_path == nullptr) return invalid("no path", message);
    return finish(tilepress::decompress_byte_file(archive_path, file_path, cpp_options(options)), message);
}

int tilepress_has_frame_magic(const uint8_t* data, size_t size) {
    // The && binds tighter than the ?:, so null data gives 0 without the C++ function being
    // called.
    return data != nullptr && tilepress::has_frame_magic(data, size) ? 1 : 0;
}

// Wraps 8-bit RGB pixels as a frame whose source is recorded as a pixmap. The stride is settled
// and padded rows are packed first, then the size of the pixmap file the picture stands for is
// worked out and passed along.
int tilepress_wrap_image(const uint8_t* rgb, int32_t width, int32_t height, size_t stride,
                         const tilepress_options* options, uint8_t** framed, size_t* framed_size, char** message) {
    clear_out(framed);
    if (framed_size != nullptr) *framed_size = 0;
    if (framed == nullptr || framed_size == nullptr) return invalid("no output", message);
    if (!options_valid(options)) return invalid("options size", message);
    if (rgb == nullptr && width > 0 && height > 0) return invalid("no picture", message);
    const std::string name = data_name(options);
    // Has to come before the cast on the next line, which would turn a width of -1 into an
    // enormous row size.
    if (width < 0 || height < 0) return finish(tilepress::detail::status_error(ErrorCode::image_size, name), message);
    const size_t row = 3 * static_cast<size_t>(width);
    if (stride == 0) stride = row;
    // Rows shorter than the pixels they hold would overlap, and the copy below would read beyond
    // the picture's end.
    if (stride < row) return invalid("stride", message);
    // The frame's calls take rows without padding: a padded picture is packed first.
    std::vector<uint8_t> packed;
    // For a width of 2 and a stride of 8, a row is 6 bytes, so row 1 is copied from offset 8 to
    // offset 6. `packed` is declared outside this block because `rgb` points into it until the
    // compression is done.
    if (stride != row && height > 0) {
        packed.resize(row * static_cast<size_t>(height));
        for (int32_t y = 0; y < height; ++y) std::memcpy(packed.data() + y * row, rgb + y * stride, row);
        rgb = packed.data();
    }
    // The pixmap the picture stands for, with the header tilepress writes.
    const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    // Counts the header and the tight rows, not the caller's padding. A 2 by 2 picture has an
    // 11-byte header and 12 bytes of pixels, so 23. The sum is made in 64 bits so that it does not
    // depend on the width of size_t.
    const uint64_t original_size = header.size() + static_cast<uint64_t>(row) * static_cast<uint64_t>(height);
    std::vector<uint8_t> out;
    const Status status = tilepress::compress_framed_picture(rgb, width, height, tilepress::SourceFormat::pixmap,
                                                             original_size, {}, out, name, cpp_options(options));
    if (!status.ok) return finish(status, message);
    return hand_over(out, framed, framed_size, message);
}

int tilepress_wrap_bytes(const uint8_t* data, size_t size, const tilepress_options* options, uint8_t** framed,
                         size_t* framed_size, char** message) {
    clear_out(framed);
    if (framed_size != nullptr) *framed_size = 0;
    if (framed == nullptr || framed_size == nullptr) return invalid("no output", message);
    if (!options_valid(options)) return invalid("options size", message);
    if (data == nullptr && size > 0) return invalid("no data", message);
    std::vector<uint8_t> out;
    const Status status = tilepress::compress_framed_bytes(data, size, out, cpp_options(options));
    if (!status.ok) return finish(status, message);
    return hand_over(out, framed, framed_size, message);
}

// Describes a frame without handing over the contents of its records. `records` is their count,
// and a caller fetches them through tilepress_frame_record with indexes from 0 to one less than
// that.
int tilepress_read_frame(const uint8_t* framed, size_t size, const tilepress_options* options,
                         tilepress_frame_info* info, char** message) {
    if (info == nullptr) return invalid("no output", message);
    *info = tilepress_frame_info{};
    if (!options_valid(options)) return invalid("options size", message);
    if (framed == nullptr && size > 0) return invalid("no frame", message);
    tilepress::FrameInfo i;
    const Status status = tilepress::read_frame(framed, size, i, data_name(options));
    if (status.ok) {
        info->version = i.version;
        info->kind = static_cast<int>(i.kind);
        info->source = static_cast<int>(i.source);
        info->records = static_cast<uint32_t>(i.records.size());
        info->original_size = i.original_size;
        info->content_checksum = i.content_checksum;
        info->archive_offset = i.archive_offset;
        info->archive_size = i.archive_size;
    }
    return finish(status, message);
}

int tilepress_frame_record(const uint8_t* framed, size_t size, uint32_t index, const tilepress_options* options,
                           int* kind, uint8_t** data, size_t* data_size, char** message) {
    clear_out(data);
    if (data_size != nullptr) *data_size = 0;
    if (kind != nullptr) *kind = 0;
    if (kind == nullptr || data == nullptr || data_size == nullptr) return invalid("no output", message);
    if (!options_valid(options)) return invalid("options size", message);
    if (framed == nullptr && size > 0) return invalid("no frame", message);
    tilepress::FrameInfo info;
    // The frame is read anew for each record asked for, since no state is kept between C calls. A
    // caller that walks through all the records repeats this work each time.
    const Status status = tilepress::read_frame(framed, size, info, data_name(options));
    if (!status.ok) return finish(status, message);
    // Index 0 is the first record, so an index equal to the count is already out of range, and a
    // frame without records refuses every index.
    if (index >= info.records.size()) return invalid("no such record", message);
    const tilepress::FrameRecord& record = info.records[index];
    const int code = hand_over(record.data, data, data_size, message);
    // Set only after the data has been handed over; otherwise the kind stays 0, as set at the top.
    if (code == TILEPRESS_OK) *kind = static_cast<int>(record.kind);
    return code;
}

int tilepress_unwrap_image(const uint8_t* framed, size_t size, const tilepress_options* options, uint8_t** rgb,
                           int32_t* width, int32_t* height, char** message) {
    clear_out(rgb);
    if (width != nullptr) *width = 0;
    if (height != nullptr) *height = 0;
    if (rgb == nullptr || width == nullptr || height == nullptr) return invalid("no output", message);
    if (!options_valid(options)) return invalid("options size", message);
    if (framed == nullptr && size > 0) return invalid("no frame", message);
    tilepress::Picture picture;
    std::vector<tilepress::FrameRecord> records;
    tilepress::FrameInfo info;
    // The C++ call also fills in the records and the frame's description. They are dropped here; a
    // caller that wants them uses tilepress_read_frame and tilepress_frame_record.
    const Status status = tilepress::decompress_framed_picture(framed, size, picture, records, info, data_name(options),
                                                               cpp_options(options));
    if (!status.ok) return finish(status, message);
    return hand_over_picture(picture, rgb, width, height, message);
}

int tilepress_unwrap_bytes(const uint8_t* framed, size_t size, const tilepress_options* options, uint8_t** data,
                           size_t* data_size, char** message) {
    clear_out(data);
    if (data_size != nullptr) *data_size = 0;
    if (data == nullptr || data_size == nullptr) return invalid("no output", message);
    if (!options_valid(options)) return invalid("options size", message);
    if (framed == nullptr && size > 0) return invalid("no frame", message);
    std::vector<uint8_t> bytes;
    tilepress::FrameInfo info;
    const Status status =
        tilepress::decompress_framed_bytes(framed, size, bytes, info, data_name(options), cpp_options(options));
    if (!status.ok) return finish(status, message);
    return hand_over(bytes, data, data_size, message);
}

// Runs the full decoding and throws the result away, so the code is the one the matching unwrap
// would get from its decoder. It needs the memory of a real decode, not just that of reading the
// frame.
int tilepress_verify_frame(const uint8_t* framed, size_t size, const tilepress_options* options, char** message) {
    if (!options_valid(options)) return invalid("options size", message);
    if (framed == nullptr && size > 0) return invalid("no frame", message);
    const std::string name = data_name(options);
    tilepress::FrameInfo info;
    Status status = tilepress::read_frame(framed, size, info, name);
    if (!status.ok) return finish(status, message);
    // The kind read from the frame picks the decoder. Pictures go through the samples call, the
    // one behind tilepress_unwrap_samples, not the RGB call behind tilepress_unwrap_image.
    if (!tilepress::is_byte_kind(info.kind)) {
        tilepress::SamplePicture picture;
        std::vector<tilepress::FrameRecord> records;
        status = tilepress::decompress_framed_samples(framed, size, picture, records, info, name, cpp_options(options));
    } else {
        std::vector<uint8_t> bytes;
        status = tilepress::decompress_framed_bytes(framed, size, bytes, info, name, cpp_options(options));
    }
    return finish(status, message);
}

int tilepress_wrap_samples(const tilepress_samples* picture, int source, const tilepress_options* options,
                           uint8_t** framed, size_t* framed_size, char** message) {
    clear_out(framed);
    if (framed_size != nullptr) *framed_size = 0;
    if (framed == nullptr || framed_size == nullptr) return invalid("no output", message);
    // The picture record itself must exist, but its samples may be null when the width or height
    // is zero or less. The record is tested first because the other tests read through it.
    if (picture == nullptr || (picture->samples == nullptr && picture->width > 0 && picture->height > 0))
        return invalid("no picture", message);
    // `source` is a plain int that is cast to SourceFormat below, so unknown numbers stop here.
    // TILEPRESS_SOURCE_FILE is refused too, as it is not one of the two picture formats.
    if (source != TILEPRESS_SOURCE_PIXMAP && source != TILEPRESS_SOURCE_PNG) return invalid("source", message);
    tilepress::SampleView view;
    view.samples = picture->samples;
    view.width = picture->width;
    view.height = picture->height;
    view.channels = picture->channels;
    view.depth = picture->depth;
    view.stride = picture->stride;
    // Bytes for one pixel: 4 channels at a depth of 16 give 4 * 2 = 8, so a picture 10 wide and 5
    // high has an original size of 400. Padding from the stride is not counted.
    const uint64_t sample_bytes = static_cast<uint64_t>(picture->channels) * (picture->depth / 8);
    // A width or height of zero or less gives 0; a negative number cast to uint64_t would
    // otherwise become a huge factor.
    const uint64_t original_size = picture->width > 0 && picture->height > 0
                                       ? sample_bytes * static_cast<uint64_t>(picture->width) *
                                             static_cast<uint64_t>(picture->height)
                                       : 0;
    std::vector<uint8_t> out;
    const Status status = tilepress::compress_framed_samples(view, static_cast<tilepress::SourceFormat>(source),
                                                             original_size, {}, out, data_name(options),
                                                             cpp_options(options));
    if (!status.ok) return finish(status, message);
    return hand_over(out, framed, framed_size, message);
}

// Returns the samples in the frame's own channels and depth, so the caller needs `kind` to
// interpret the buffer; that is why `kind` is required here.
int tilepress_unwrap_samples(const uint8_t* framed, size_t size, const tilepress_options* options, uint8_t** samples,
                             size_t* samples_size, tilepress_picture_kind* kind, char** message) {
    clear_out(samples);
    if (samples_size != nullptr) *samples_size = 0;
    if (kind != nullptr) *kind = tilepress_picture_kind{};
    if (samples == nullptr || samples_size == nullptr || kind == nullptr) return invalid("no output", message);
    if (framed == nullptr && size > 0) return invalid("no frame", message);
    tilepress::SamplePicture picture;
    std::vector<tilepress::FrameRecord> records;
    tilepress::FrameInfo info;
    const Status status = tilepress::decompress_framed_samples(framed, size, picture, records, info, data_name(options),
                                                               cpp_options(options));
    if (!status.ok) return finish(status, message);
    const int code = hand_over(picture.samples, samples, samples_size, message);
    // Written only when the samples were handed over, so a filled-in kind goes with a valid
    // buffer.
    if (code == TILEPRESS_OK) *kind = tilepress_picture_kind{picture.width, picture.height, picture.channels, picture.depth};
    return code;
}

// Finds a picture's dimensions, channels and depth without decoding its pixels. The dimensions
// come from the band table or from the archive inside the frame, the channels and depth from the
// frame's records.
int tilepress_frame_picture_kind(const uint8_t* framed, size_t size, const tilepress_options* options,
                                 tilepress_picture_kind* kind, char** message) {
    if (kind == nullptr) return invalid("no output", message);
    *kind = tilepress_picture_kind{};
    if (framed == nullptr && size > 0) return invalid("no frame", message);
    tilepress::FrameInfo info;
    Status status = tilepress::read_frame(framed, size, info, data_name(options));
    if (!status.ok) return finish(status, message);
    // Byte frames hold no picture, so they are refused as a wrong argument and not reported as
    // damage.
    if (info.kind != tilepress::FrameKind::image && info.kind != tilepress::FrameKind::picture_bands)
        return invalid("not an image frame", message);
    int32_t width = 0;
    int32_t height = 0;
    if (info.kind == tilepress::FrameKind::picture_bands) {
        // A picture in bands: its size is in the band table.
        if (!tilepress::banded_picture_size(info, width, height))
            return finish(tilepress::detail::status_error(ErrorCode::frame_damaged, data_name(options)), message);
    } else {
        tilepress::ImageInfo image;
        // The archive is read in place inside the frame: archive_offset counts from the frame's
        // first byte. This depends on read_frame having accepted the frame above.
        status = tilepress::image_info(framed + info.archive_offset, info.archive_size, image, data_name(options));
        if (!status.ok) return finish(status, message);
        width = image.width;
        height = image.height;
    }
    // Starting values of 8-bit RGB, passed by reference to frame_picture_kind, which can replace
    // them from the records.
    uint32_t channels = 3;
    uint32_t depth = 8;
    if (!tilepress::frame_picture_kind(info.records, channels, depth))
        return finish(tilepress::detail::status_error(ErrorCode::frame_damaged, data_name(options)), message);
    *kind = tilepress_picture_kind{width, height, channels, depth};
    return TILEPRESS_OK;
}

}  // extern "C"
