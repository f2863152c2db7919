// The compiled half of the Python package `tilepress` (tilepress._tilepress): pictures as NumPy
// arrays, bytes as bytes, failures as tilepress.Error with a tilepress.ErrorCode. The package's
// __init__.py checks the arguments and names the calls; these take them already checked. The
// coding runs with the GIL released, on the caller's memory where the layout allows (a picture's
// rows read in place, a restored picture written straight into the array that is returned).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tilepress/frame.h"
#include "frame/frame_stream.hpp"
#include "common/restore_limits.hpp"
#include "common/status.hpp"
#include "tilepress/tilepress.h"
#include "common/thread_count.hpp"
#include "tpz/files.hpp"
#include "tpz/job.hpp"
#include "tpz/pixmap.hpp"
#include "tpz/png_io.hpp"
#include "tpz/restore_file.hpp"
#include "tpz/tpz_status.hpp"

namespace py = pybind11;

namespace {

PyObject* error_type = nullptr;  // tilepress.Error, handed over by the package's __init__.py
PyObject* error_code_type = nullptr;  // tilepress.ErrorCode, the IntEnum of the library's codes

// The library's codes under their C++ names, for tilepress.ErrorCode.
struct NamedCode {
    const char* name;
    tilepress::ErrorCode code;
};
#define TILEPRESS_CODE(name) NamedCode{#name, tilepress::ErrorCode::name}
const NamedCode ERROR_CODES[] = {
    TILEPRESS_CODE(ok),              TILEPRESS_CODE(open_failed),       TILEPRESS_CODE(read_failed),
    TILEPRESS_CODE(write_failed),    TILEPRESS_CODE(out_of_memory),     TILEPRESS_CODE(same_file),
    TILEPRESS_CODE(image_format),    TILEPRESS_CODE(image_size),        TILEPRESS_CODE(image_component),
    TILEPRESS_CODE(image_depth),     TILEPRESS_CODE(image_damaged),     TILEPRESS_CODE(image_too_large),
    TILEPRESS_CODE(archive_damaged), TILEPRESS_CODE(system_error),      TILEPRESS_CODE(invalid_argument),
    TILEPRESS_CODE(size_limit),
    TILEPRESS_CODE(frame_magic),     TILEPRESS_CODE(frame_version),     TILEPRESS_CODE(frame_truncated),
    TILEPRESS_CODE(frame_damaged),   TILEPRESS_CODE(checksum_mismatch), TILEPRESS_CODE(coder_unavailable),
    // The PNG reader's (compress_file, read_picture): tpz's codes, from 100 up.
    {"png_damaged", tilepress::detail::tpz_code(tilepress::detail::TpzError::png_damaged)},
    {"png_transparency", tilepress::detail::tpz_code(tilepress::detail::TpzError::png_transparency)},
    {"png_depth", tilepress::detail::tpz_code(tilepress::detail::TpzError::png_depth)},
    {"png_animated", tilepress::detail::tpz_code(tilepress::detail::TpzError::png_animated)},
};
#undef TILEPRESS_CODE

// Raises tilepress.Error carrying the command's message (its newline left off) and the code.
[[noreturn]] void raise(const tilepress::Status& status) {
    std::string text = status.message;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    py::object code = py::reinterpret_steal<py::object>(
        PyObject_CallFunction(error_code_type, "i", static_cast<int>(status.code)));
    if (!code) {  // a code without a name here: the number itself
        PyErr_Clear();
        code = py::int_(static_cast<int>(status.code));
    }
    py::object error = py::reinterpret_steal<py::object>(
        PyObject_CallFunctionObjArgs(error_type, py::str(text).ptr(), code.ptr(), nullptr));
    if (!error) throw py::error_already_set();
    PyErr_SetObject(error_type, error.ptr());
    throw py::error_already_set();
}

// Failure builds Python objects, so this may run only with the GIL held. That is why callers keep
// `status` outside the unlocked block and check it after the block closes.
void check(const tilepress::Status& status) {
    if (!status.ok) raise(status);
}

// Fields other than these two keep the defaults of `Options`. The restoring functions have no
// effort argument of their own and pass 1.
tilepress::Options options_of(unsigned threads, int effort) {
    tilepress::Options options;
    options.threads = threads;
    options.effort = effort;
    return options;
}

// A read-only view of any object with the buffer protocol whose bytes are contiguous.
struct ByteView {
    // The struct filled by `PyObject_GetBuffer` has to be the one handed to `PyBuffer_Release`, so
    // it lives here for as long as the pointer is in use.
    Py_buffer view{};
    explicit ByteView(const py::handle& object) {
        // `PyBUF_SIMPLE` asks for one plain run of bytes, so an object that can't offer that fails
        // here with Python's own exception, not tilepress.Error. Because the constructor throws,
        // the destructor doesn't run and no unacquired view is released.
        if (PyObject_GetBuffer(object.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    // Needs the GIL. Callers declare the view outside the unlocked block, so the GIL is back by
    // the time this runs, on success and on failure.
    ~ByteView() { PyBuffer_Release(&view); }
    // A copy would release the same buffer twice.
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;
    const uint8_t* data() const { return static_cast<const uint8_t*>(view.buf); }
    size_t size() const { return static_cast<size_t>(view.len); }
};

py::bytes to_bytes(const std::vector<uint8_t>& bytes) {
    // The bytes object gets its own copy, so the vector may die afterwards; for a moment both are
    // in memory. An empty vector gives `b""`, even if its `data()` is null.
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A picture argument checked and laid out for the library: rows of packed pixels are read
// where they are, whatever the distance between rows; any other layout (a column-major,
// reversed or sliced array) is packed into a copy first. With `packed`, rows must also follow
// each other without a gap (the frame's calls take no stride).
struct PictureView {
    // Either the caller's array or the packed copy. `rgb` points into its memory, so the view must
    // outlive every use of `rgb`.
    py::array source;  // keeps the pixels alive
    const uint8_t* rgb = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    // Bytes from the start of one row to the start of the next; 3 * width when the rows have no
    // gap.
    size_t stride = 0;
};

PictureView picture_view(const py::array& picture, const char* call, bool packed) {
    // Wrong type, shape or size is a mistake in the call, so these checks raise ValueError and
    // leave tilepress.Error to failures reported by the library.
    if (!picture.dtype().is(py::dtype::of<uint8_t>()))
        throw py::value_error(std::string(call) + " takes a uint8 array, not " + std::string(py::str(picture.dtype())));
    if (picture.ndim() != 3 || picture.shape(2) != 3)
        throw py::value_error(std::string(call) + " takes an array of shape (height, width, 3), not " +
                              std::string(py::str(picture.attr("shape"))));
    // Guards the two narrowing casts below, which would otherwise turn a huge dimension into a
    // wrong, possibly negative one.
    if (picture.shape(0) > INT32_MAX || picture.shape(1) > INT32_MAX)
        throw py::value_error(std::string(call) + ": the picture is too large");
    PictureView view;
    view.height = static_cast<int32_t>(picture.shape(0));
    view.width = static_cast<int32_t>(picture.shape(1));
    // Widened before use: a width of 1,000,000,000 gives a row of 3,000,000,000 bytes, more than
    // an int32_t holds.
    const size_t row = 3 * static_cast<size_t>(view.width);
    const bool empty = view.width == 0 || view.height == 0;
    // Take a crop 4 pixels wide from an array 10 wide: its rows are 30 bytes apart and hold 12.
    // Without `packed`, 30 >= 12 and it is read in place; with `packed`, 30 != 12 and it is
    // copied. The row length is cast to signed so that a reversed array, with a stride of -30,
    // fails the test instead of turning into a huge unsigned number. An empty picture has no
    // pixels to read, so its strides don't matter.
    const bool rows_in_place =
        empty || (picture.strides(2) == 1 && picture.strides(1) == 3 &&
                  (packed ? picture.strides(0) == static_cast<py::ssize_t>(row) || view.height == 1
                          : picture.strides(0) >= static_cast<py::ssize_t>(row)));
    view.source = picture;
    if (!rows_in_place) {
        // Makes a row-by-row contiguous array, which replaces the caller's as the owner of the
        // pixels.
        view.source = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(picture);
        if (!view.source) throw py::error_already_set();
    }
    // The caller's row stride is right only when its own memory is used. A copy has gapless rows,
    // and with a single row or no pixels there is no next row to step to, so the plain row length
    // stands in.
    view.stride = empty || !rows_in_place || view.height == 1 ? row : static_cast<size_t>(picture.strides(0));
    // Read from `source`, not `picture`, since the two differ once a copy has been made.
    view.rgb = static_cast<const uint8_t*>(view.source.data());
    return view;
}


// A writable C-contiguous uint8 array of `height` x `width` x 3 to decode into.
uint8_t* output_pixels(py::array& out, int32_t width, int32_t height) {
    if (!out.dtype().is(py::dtype::of<uint8_t>()) || out.ndim() != 3 || out.shape(0) != height ||
        out.shape(1) != width || out.shape(2) != 3)
        throw py::value_error("out must be a uint8 array of shape (" + std::to_string(height) + ", " +
                              std::to_string(width) + ", 3), not " + std::string(py::str(out.dtype())) + " " +
                              std::string(py::str(out.attr("shape"))));
    if (!out.writeable()) throw py::value_error("out is read-only");
    if (!(out.flags() & py::array::c_style)) throw py::value_error("out must be C-contiguous");
    return static_cast<uint8_t*>(out.mutable_data());
}

// The caller's limit, checked from the archive's header before the array is made.
void check_pixel_limit(int32_t width, int32_t height, uint64_t max_pixels) {
    tilepress::Options limits;
    limits.max_pixels = max_pixels;
    check(tilepress::detail::check_picture_limits(static_cast<uint64_t>(width), static_cast<uint64_t>(height), limits,
                                                  "data"));
}

py::bytes compress_image_bare(const py::array& picture, unsigned threads, int effort) {
    const PictureView view = picture_view(picture, "compress_image_unchecked", false);
    std::vector<uint8_t> archive;
    tilepress::Status status;
    {
        py::gil_scoped_release unlocked;
        status = tilepress::compress_image_strided(view.rgb, view.width, view.height, view.stride, archive, "array",
                                                   options_of(threads, effort));
    }
    check(status);
    return to_bytes(archive);
}

py::array decompress_image_bare(const py::object& data, unsigned threads, const py::object& out, uint64_t max_pixels) {
    ByteView archive(data);
    tilepress::ImageInfo info;
    check(tilepress::image_info(archive.data(), archive.size(), info, "data"));
    check_pixel_limit(info.width, info.height, max_pixels);
    py::array picture = out.is_none() ? py::array(py::array_t<uint8_t>({static_cast<py::ssize_t>(info.height),
                                                                       static_cast<py::ssize_t>(info.width),
                                                                       static_cast<py::ssize_t>(3)}))
                                      : py::array(out);
    uint8_t* rgb = output_pixels(picture, info.width, info.height);
    const size_t row = 3 * static_cast<size_t>(info.width);
    tilepress::Status status;
    {
        py::gil_scoped_release unlocked;
        status = tilepress::decompress_image_strided(archive.data(), archive.size(), rgb, row,
                                                     row * static_cast<size_t>(info.height), "data",
                                                     options_of(threads, 1));
    }
    check(status);
    return picture;
}

tilepress::ImageInfo image_info(const py::object& data) {
    ByteView view(data);
    const uint8_t* archive = view.data();
    size_t size = view.size();
    if (tilepress::has_frame_magic(archive, size)) {  // a frame: the archive inside it
        tilepress::FrameInfo frame;
        check(tilepress::read_frame(archive, size, frame, "data"));
        if (tilepress::is_byte_kind(frame.kind))
            check(tilepress::detail::status_error(tilepress::ErrorCode::invalid_argument, "not an image frame"));
        if (frame.kind == tilepress::FrameKind::picture_bands) {  // in bands: no one grid, the size only
            tilepress::ImageInfo info;
            if (!tilepress::banded_picture_size(frame, info.width, info.height))
                check(tilepress::detail::status_error(tilepress::ErrorCode::frame_damaged, "data"));
            return info;
        }
        archive += frame.archive_offset;
        size = frame.archive_size;
    }
    tilepress::ImageInfo info;
    check(tilepress::image_info(archive, size, info, "data"));
    return info;
}

py::bytes compress_bytes_bare(const py::object& data, unsigned threads) {
    ByteView input(data);
    std::vector<uint8_t> archive;
    tilepress::Status status;
    {
        py::gil_scoped_release unlocked;
        status = tilepress::compress_bytes(input.data(), input.size(), archive, options_of(threads, 1));
    }
    check(status);
    return to_bytes(archive);
}

py::bytes decompress_bytes_bare(const py::object& data, unsigned threads) {
    ByteView archive(data);
    std::vector<uint8_t> bytes;
    tilepress::Status status;
    {
        py::gil_scoped_release unlocked;
        status = tilepress::decompress_bytes(archive.data(), archive.size(), bytes, "data", options_of(threads, 1));
    }
    check(status);
    return to_bytes(bytes);
}

const char* record_kind_name(tilepress::RecordKind kind) {
    switch (kind) {
        case tilepress::RecordKind::pixmap_header: return "pixmap_header";
        case tilepress::RecordKind::trailing_bytes: return "trailing_bytes";
        case tilepress::RecordKind::png_chunk_before: return "png_chunk_before";
        case tilepress::RecordKind::png_chunk_after: return "png_chunk_after";
        case tilepress::RecordKind::picture_layout: return "picture_layout";
        case tilepress::RecordKind::picture_layer: return "picture_layer";
        case tilepress::RecordKind::png_deflate: return "png_deflate";
        case tilepress::RecordKind::png_filters: return "png_filters";
        case tilepress::RecordKind::png_chunks: return "png_chunks";
        case tilepress::RecordKind::band_table: return "band_table";
    }
    return "unknown";
}

py::list records_list(const std::vector<tilepress::FrameRecord>& records) {
    py::list list;
    for (const tilepress::FrameRecord& r : records) list.append(py::make_tuple(record_kind_name(r.kind), to_bytes(r.data)));
    return list;
}

// A frame's fields for Python: kinds as names, the records as a list of (kind, bytes).
py::dict frame_dict(const tilepress::FrameInfo& info) {
    py::dict d;
    d["version"] = info.version;
    d["kind"] = tilepress::is_byte_kind(info.kind) ? "bytes" : "image";  // a picture, in one archive or in bands
    d["source"] = info.source == tilepress::SourceFormat::pixmap ? "pixmap"
                  : info.source == tilepress::SourceFormat::png  ? "png"
                                                                 : "file";
    d["original_size"] = info.original_size;
    d["content_checksum"] = info.content_checksum;
    d["archive_offset"] = info.archive_offset;
    d["archive_size"] = info.archive_size;
    d["records"] = records_list(info.records);
    return d;
}

// The frame tpz writes for a picture handed over as pixels: a pixmap with tilepress's header.
tilepress::Status frame_pixels(const uint8_t* rgb, int32_t width, int32_t height, std::vector<uint8_t>& framed,
                               const tilepress::Options& options) {
    const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    const uint64_t original_size = header.size() + 3 * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    return tilepress::compress_framed_picture(rgb, width, height, tilepress::SourceFormat::pixmap, original_size, {},
                                              framed, "array", options);
}

// A picture of any kind for the frame's calls: uint8 or uint16 samples, shape (height, width)
// for grey or (height, width, channels) with 1 (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGBA)
// channels. Rows of packed pixels are read where they are; any other layout is copied first.
struct SamplesArgument {
    py::array source;  // keeps the samples alive
    tilepress::SampleView view;
};

SamplesArgument samples_view(const py::array& picture, const char* call) {
    // uint16 in either byte order: samples in the other order are copied into this machine's.
    const bool wide = picture.dtype().kind() == 'u' && picture.dtype().itemsize() == 2;
    const bool native = !wide || picture.dtype().is(py::dtype::of<uint16_t>());
    if (!wide && !picture.dtype().is(py::dtype::of<uint8_t>()))
        throw py::value_error(std::string(call) + " takes a uint8 or uint16 array, not " +
                              std::string(py::str(picture.dtype())));
    const py::ssize_t channels = picture.ndim() == 2 ? 1 : picture.ndim() == 3 ? picture.shape(2) : 0;
    if (channels < 1 || channels > 4)
        throw py::value_error(std::string(call) + " takes an array of shape (height, width) or (height, width, " +
                              "channels) with 1 to 4 channels, not " + std::string(py::str(picture.attr("shape"))));
    if (picture.shape(0) > INT32_MAX || picture.shape(1) > INT32_MAX)
        throw py::value_error(std::string(call) + ": the picture is too large");
    SamplesArgument a;
    a.view.width = static_cast<int32_t>(picture.shape(1));
    a.view.height = static_cast<int32_t>(picture.shape(0));
    a.view.channels = static_cast<uint32_t>(channels);
    a.view.depth = wide ? 16 : 8;
    const py::ssize_t sample = wide ? 2 : 1;
    const py::ssize_t row = sample * channels * picture.shape(1);
    const bool empty = picture.shape(0) == 0 || picture.shape(1) == 0;
    const bool in_place = native && (empty || ((picture.ndim() == 2 || picture.strides(2) == sample) &&
                                               picture.strides(1) == sample * channels && picture.strides(0) >= row));
    a.source = picture;
    if (!in_place) {
        a.source = wide ? py::array(py::array_t<uint16_t, py::array::c_style | py::array::forcecast>::ensure(picture))
                        : py::array(py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(picture));
        if (!a.source) throw py::error_already_set();
    }
    a.view.samples = a.source.data();
    a.view.stride = empty || !in_place ? static_cast<size_t>(row) : static_cast<size_t>(a.source.strides(0));
    return a;
}

py::bytes compress_image_framed(const py::array& picture, unsigned threads, int effort) {
    std::vector<uint8_t> framed;
    tilepress::Status status;
    if (picture.dtype().is(py::dtype::of<uint8_t>()) && picture.ndim() == 3 && picture.shape(2) == 3) {
        // 8-bit RGB: the version 1 frame tpz writes for the pixmap of these pixels.
        const PictureView view = picture_view(picture, "compress_image", true);
        py::gil_scoped_release unlocked;
        status = frame_pixels(view.rgb, view.width, view.height, framed, options_of(threads, effort));
    } else {
        // Every other kind: a version 2 frame whose source is a PNG, the file such samples make.
        const SamplesArgument a = samples_view(picture, "compress_image");
        const uint64_t bytes = static_cast<uint64_t>(a.view.width) * static_cast<uint64_t>(a.view.height) *
                               a.view.channels * (a.view.depth / 8);
        py::gil_scoped_release unlocked;
        status = tilepress::compress_framed_samples(a.view, tilepress::SourceFormat::png, bytes, {}, framed, "array",
                                                    options_of(threads, effort));
    }
    check(status);
    return to_bytes(framed);
}

py::bytes compress_bytes_framed(const py::object& data, unsigned threads, int effort) {
    ByteView input(data);
    std::vector<uint8_t> framed;
    tilepress::Status status;
    {
        py::gil_scoped_release unlocked;
        status = tilepress::compress_framed_bytes(input.data(), input.size(), framed, options_of(threads, effort));
    }
    check(status);
    return to_bytes(framed);
}

// The samples of a PNG or pixmap file's bytes, as tpz reads them, with the records tpz keeps
// (16-bit samples in the host's order in `wide`); false when the bytes are neither.
bool picture_of(const uint8_t* input, size_t size, bool keep_metadata, tilepress::detail::PngPicture& png,
                std::vector<uint8_t>& wide, tilepress::SampleView& view, std::vector<tilepress::FrameRecord>& records,
                tilepress::SourceFormat& source, tilepress::Status& status) {
    tilepress::detail::PixmapLayout layout;
    if (tilepress::detail::has_png_signature(input, size)) {
        source = tilepress::SourceFormat::png;
        status = tilepress::detail::read_png(input, size, keep_metadata, png, "data");
        if (!status.ok) return false;
        view = tilepress::SampleView{png.samples.data(), png.width, png.height, png.channels, png.depth, 0};
        records = png.chunks;
        if (!png.trailing.empty()) records.push_back({tilepress::RecordKind::trailing_bytes, png.trailing});
        return true;
    }
    if (!tilepress::detail::find_pixmap(input, size, layout)) return false;
    source = tilepress::SourceFormat::pixmap;
    char canonical[32];
    const size_t canonical_size = tilepress::detail::canonical_pixmap_header(layout.width, layout.height, canonical);
    const bool rgb8 = layout.format == '6' && layout.maxval == 255;
    const bool exact = rgb8 && layout.header_size == canonical_size && std::memcmp(input, canonical, canonical_size) == 0;
    if (!exact && (keep_metadata || !rgb8))
        records.push_back({tilepress::RecordKind::pixmap_header, std::vector<uint8_t>(input, input + layout.header_size)});
    if (layout.trailing_size > 0)
        records.push_back({tilepress::RecordKind::trailing_bytes,
                           std::vector<uint8_t>(input + size - layout.trailing_size, input + size)});
    const uint8_t* samples = input + layout.header_size;
    if (layout.depth == 16) {
        wide.resize(layout.pixel_bytes);
        for (size_t i = 0; i < layout.pixel_bytes; i += 2) {
            const uint16_t v = static_cast<uint16_t>(samples[i] << 8 | samples[i + 1]);
            std::memcpy(&wide[i], &v, 2);
        }
        samples = wide.data();
    }
    view = tilepress::SampleView{samples, layout.width, layout.height, layout.channels, layout.depth, 0};
    return true;
}

// A file for compress_file and decompress_file: a path (str or os.PathLike) opened as tpz opens
// a named file, or any buffer read as a regular file of those bytes.
struct FileArgument {
    std::unique_ptr<ByteView> bytes;
    std::string path;
};

FileArgument file_argument(const py::object& file) {
    FileArgument a;
    if (py::isinstance<py::str>(file) || py::hasattr(file, "__fspath__"))
        a.path = py::str(py::module_::import("os").attr("fsdecode")(file));
    else
        a.bytes = std::make_unique<ByteView>(file);
    return a;
}

tilepress::Status open_file_argument(const FileArgument& file, tilepress::detail::Input& in) {
    if (file.bytes) {
        tilepress::detail::open_memory_input(in, file.bytes->data(), file.bytes->size(), "data");
        return tilepress::detail::status_ok();
    }
    return tilepress::detail::open_input(in, file.path);
}

// A run of tpz's own code for one file, quiet, with the frame or the restored file in memory.
struct TpzCall {
    tilepress::detail::TpzOptions options;
    tilepress::detail::Console console;
    tilepress::detail::Job job;
    tilepress::detail::FileResult result;
    explicit TpzCall(unsigned threads) {
        options.quiet = true;
        job.options = &options;
        job.console = &console;
        job.codec.threads = tilepress::detail::resolve_thread_count(threads);
    }
};

tilepress::Status append_piece(void* context, const tilepress::BytePiece* pieces, size_t count) {
    auto& to = *static_cast<std::vector<uint8_t>*>(context);
    for (size_t i = 0; i < count; ++i) to.insert(to.end(), pieces[i].data, pieces[i].data + pieces[i].size);
    return tilepress::detail::status_ok();
}

// A file framed by tpz's own compressing code (the frame `tpz FILE` writes, byte for byte).
py::bytes compress_file(const py::object& file, unsigned threads, int effort, bool keep_metadata, bool image) {
    const FileArgument argument = file_argument(file);
    TpzCall call(threads);
    call.options.effort = effort;
    call.options.strip = !keep_metadata;
    if (image) call.options.raw_kind = tilepress::detail::RawKind::image;  // tpz --image
    call.job.codec.effort = effort;
    std::vector<uint8_t> framed;
    tilepress::Status status;
    {
        py::gil_scoped_release unlocked;
        tilepress::detail::Input in;
        status = open_file_argument(argument, in);
        tilepress::detail::CompressedInput done;
        const std::string name = argument.bytes ? "data" : argument.path;
        if (status.ok)
            status = tilepress::detail::compress_input(call.job, name, in, tilepress::detail::FrameSink{&framed, append_piece},
                                                       call.result, done);
        tilepress::detail::close_input(in);
    }
    check(status);
    return to_bytes(framed);
}

// The file a tpz file restores to, by tpz's own restoring code (the bytes of `tpz -dc`): every
// frame, one after another, each checked.
py::bytes decompress_file(const py::object& file, unsigned threads) {
    const FileArgument argument = file_argument(file);
    TpzCall call(threads);
    call.options.mode = tilepress::detail::TpzMode::decompress;
    std::vector<uint8_t> restored;
    tilepress::Status status;
    {
        py::gil_scoped_release unlocked;
        tilepress::detail::FrameInput f;
        status = open_file_argument(argument, f.in);
        tilepress::detail::RestoreSink sink;
        sink.memory = &restored;
        std::vector<tilepress::detail::FrameResult> frames;
        const std::string name = argument.bytes ? "data" : argument.path;
        if (status.ok) status = tilepress::detail::walk_frames(call.job, name, f, "", false, sink, call.result, frames);
        tilepress::detail::close_input(f.in);
    }
    check(status);
    return to_bytes(restored);
}

// The samples of a PNG or pixmap file's bytes, read as tpz reads them: an H x W (grey) or
// H x W x channels array of uint8 or uint16.
py::tuple read_picture(const py::object& data) {
    ByteView view(data);
    tilepress::detail::PngPicture png;
    std::vector<uint8_t> wide;
    tilepress::SampleView samples;
    std::vector<tilepress::FrameRecord> records;
    tilepress::SourceFormat source = tilepress::SourceFormat::file;
    tilepress::Status status;
    if (!picture_of(view.data(), view.size(), true, png, wide, samples, records, source, status)) {
        check(status);
        check(tilepress::detail::status_error(tilepress::ErrorCode::image_format));
    }
    // Grey as (height, width), the shape decompress_image gives it.
    std::vector<py::ssize_t> shape = {samples.height, samples.width};
    if (samples.channels > 1) shape.push_back(static_cast<py::ssize_t>(samples.channels));
    const size_t bytes = static_cast<size_t>(samples.width) * samples.height * samples.channels * (samples.depth / 8);
    py::array array = samples.depth == 16 ? py::array(py::dtype::of<uint16_t>(), shape) : py::array(py::dtype::of<uint8_t>(), shape);
    if (bytes > 0) std::memcpy(array.mutable_data(), samples.samples, bytes);
    return py::make_tuple(array, source == tilepress::SourceFormat::png ? "png" : "pixmap");
}

py::dict read_frame(const py::object& data) {
    ByteView framed(data);
    tilepress::FrameInfo info;
    check(tilepress::read_frame(framed.data(), framed.size(), info, "data"));
    return frame_dict(info);
}

// The array a picture of `channels` samples of `depth` bits decodes into: `out`, checked, or a new
// one; (height, width) for grey, (height, width, channels) otherwise.
py::array samples_output(const py::object& out, int32_t width, int32_t height, uint32_t channels, uint32_t depth) {
    std::vector<py::ssize_t> shape{height, width};
    if (channels > 1) shape.push_back(channels);
    const py::dtype type = depth == 16 ? py::dtype::of<uint16_t>() : py::dtype::of<uint8_t>();
    if (out.is_none()) return py::array(type, shape);
    py::array a = py::array(out);
    std::vector<py::ssize_t> got(a.shape(), a.shape() + a.ndim());
    if (!a.dtype().is(type) || got != shape) {
        std::string wanted = "(" + std::to_string(height) + ", " + std::to_string(width);
        if (channels > 1) wanted += ", " + std::to_string(channels);
        throw py::value_error(std::string("out must be a ") + (depth == 16 ? "uint16" : "uint8") + " array of shape " +
                              wanted + "), not " + std::string(py::str(a.dtype())) + " " +
                              std::string(py::str(a.attr("shape"))));
    }
    if (!a.writeable()) throw py::value_error("out is read-only");
    if (!(a.flags() & py::array::c_style)) throw py::value_error("out must be C-contiguous");
    return a;
}

// An image frame of another kind than 8-bit RGB (grey, alpha, 16-bit): its layers restored and
// checked against the content checksum by the library, then copied into the array.
py::tuple decompress_samples_framed(const ByteView& framed, const tilepress::ImageInfo& colour, uint32_t channels,
                                    uint32_t depth, unsigned threads, const py::object& out, uint64_t max_pixels) {
    py::array picture = samples_output(out, colour.width, colour.height, channels, depth);
    tilepress::SamplePicture samples;
    std::vector<tilepress::FrameRecord> records;
    tilepress::FrameInfo info;
    tilepress::Options options = options_of(threads, 1);
    options.max_pixels = max_pixels;
    tilepress::Status status;
    {
        py::gil_scoped_release unlocked;
        status = tilepress::decompress_framed_samples(framed.data(), framed.size(), samples, records, info, "data",
                                                      options);
    }
    check(status);
    if (picture.nbytes() != static_cast<py::ssize_t>(samples.samples.size()))
        check(tilepress::detail::status_error(tilepress::ErrorCode::frame_damaged, "data"));
    if (!samples.samples.empty()) std::memcpy(picture.mutable_data(), samples.samples.data(), samples.samples.size());
    return py::make_tuple(picture, records_list(records));
}

// Restores an image frame's picture into `out` (or a new array) and checks it against the
// content checksum; returns (picture, records).
py::tuple decompress_image_framed(const py::object& data, unsigned threads, const py::object& out,
                                  uint64_t max_pixels) {
    ByteView framed(data);
    tilepress::FrameInfo frame;
    check(tilepress::read_frame(framed.data(), framed.size(), frame, "data"));
    if (tilepress::is_byte_kind(frame.kind))
        check(tilepress::detail::status_error(tilepress::ErrorCode::invalid_argument, "not an image frame"));
    if (frame.kind == tilepress::FrameKind::picture_bands) {
        // A picture coded in bands: its size is in the band table, its rows come from the bands.
        tilepress::ImageInfo size;
        uint32_t channels = 3;
        uint32_t depth = 8;
        if (!tilepress::banded_picture_size(frame, size.width, size.height) ||
            !tilepress::frame_picture_kind(frame.records, channels, depth))
            check(tilepress::detail::status_error(tilepress::ErrorCode::frame_damaged, "data"));
        check_pixel_limit(size.width, size.height, max_pixels);
        return decompress_samples_framed(framed, size, channels, depth, threads, out, max_pixels);
    }
    const uint8_t* archive = framed.data() + frame.archive_offset;
    tilepress::ImageInfo info;
    check(tilepress::detail::small_frame_damage(frame, tilepress::image_info(archive, frame.archive_size, info, "data"),
                                                "data"));
    check_pixel_limit(info.width, info.height, max_pixels);
    uint32_t channels = 3;
    uint32_t depth = 8;
    if (!tilepress::frame_picture_kind(frame.records, channels, depth))
        check(tilepress::detail::status_error(tilepress::ErrorCode::frame_damaged, "data"));
    if (channels != 3 || depth != 8) return decompress_samples_framed(framed, info, channels, depth, threads, out, max_pixels);
    py::array picture = out.is_none() ? py::array(py::array_t<uint8_t>({static_cast<py::ssize_t>(info.height),
                                                                       static_cast<py::ssize_t>(info.width),
                                                                       static_cast<py::ssize_t>(3)}))
                                      : py::array(out);
    uint8_t* rgb = output_pixels(picture, info.width, info.height);
    const size_t row = 3 * static_cast<size_t>(info.width);
    tilepress::Status status;
    {
        py::gil_scoped_release unlocked;
        status = tilepress::decompress_image_strided(archive, frame.archive_size, rgb, row,
                                                     row * static_cast<size_t>(info.height), "data",
                                                     options_of(threads, 1));
        if (status.ok &&
            tilepress::content_checksum_picture(rgb, info.width, info.height, frame.records) != frame.content_checksum)
            status = tilepress::detail::status_error(tilepress::ErrorCode::checksum_mismatch, "data");
    }
    check(tilepress::detail::small_frame_damage(frame, std::move(status), "data"));
    return py::make_tuple(picture, records_list(frame.records));
}

py::bytes decompress_bytes_framed(const py::object& data, unsigned threads, uint64_t max_bytes) {
    ByteView framed(data);
    tilepress::FrameInfo info;
    check(tilepress::read_frame(framed.data(), framed.size(), info, "data"));
    tilepress::Options options = options_of(threads, 1);
    options.max_bytes = max_bytes;
    std::vector<uint8_t> bytes;
    tilepress::Status status;
    {
        py::gil_scoped_release unlocked;
        status = tilepress::decompress_framed_bytes(framed.data(), framed.size(), bytes, info, "data", options);
    }
    check(status);
    return to_bytes(bytes);
}


// ---- byte streams: a frame (or a bare byte archive) written and read through a Python file ----

// The exception a Python file raised inside a sink, raised again once the library's call is back.
struct PendingError {
    std::unique_ptr<py::error_already_set> error;
    void keep(py::error_already_set& e) {
        if (!error) error = std::make_unique<py::error_already_set>(std::move(e));
    }
    void raise_if_any() {
        if (!error) return;
        std::unique_ptr<py::error_already_set> e = std::move(error);
        e->restore();
        throw py::error_already_set();
    }
};

// Frames bytes written to it in pieces of any size onto `file` (anything with write(bytes)), in
// tpz's streaming frame; the library's ring of batches bounds the memory.
struct StreamWriter {
    tilepress::detail::FrameWriter* writer = nullptr;
    py::object file;
    PendingError pending;
    bool closed = false;

    static tilepress::Status sink(void* context, const tilepress::BytePiece* pieces, size_t count) {
        auto* w = static_cast<StreamWriter*>(context);
        py::gil_scoped_acquire gil;
        try {
            for (size_t i = 0; i < count; ++i)
                w->file.attr("write")(py::bytes(reinterpret_cast<const char*>(pieces[i].data), pieces[i].size));
        } catch (py::error_already_set& e) {
            w->pending.keep(e);
            return tilepress::detail::status_error(tilepress::ErrorCode::write_failed, "stream");
        }
        return tilepress::detail::status_ok();
    }

    StreamWriter(py::object target, unsigned threads, bool raw, int effort) : file(std::move(target)) {
        check(tilepress::detail::frame_writer_open(writer, tilepress::detail::FrameSink{this, &StreamWriter::sink},
                                                   threads, raw, "stream", tilepress::detail::FRAME_HOLD_LIMIT, false,
                                                   effort));
    }
    ~StreamWriter() { tilepress::detail::frame_writer_close(writer); }
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    void finish_call(const tilepress::Status& status) {
        pending.raise_if_any();
        check(status);
    }

    size_t write(const py::object& data) {
        if (closed) throw py::value_error("write to a closed stream");
        ByteView input(data);
        const uint8_t* from = input.data();
        size_t left = input.size();
        tilepress::Status status;
        {
            py::gil_scoped_release unlocked;
            while (left > 0 && status.ok) {
                uint8_t* room = nullptr;
                size_t room_size = 0;
                status = tilepress::detail::frame_writer_room(*writer, room, room_size);
                if (!status.ok) break;
                const size_t n = std::min(room_size, left);
                std::memcpy(room, from, n);
                status = tilepress::detail::frame_writer_commit(*writer, n);
                from += n;
                left -= n;
            }
        }
        finish_call(status);
        return input.size();
    }

    // Codes what is left and writes the end of the frame; abandon() instead leaves it unfinished.
    void finish() {
        if (closed) return;
        closed = true;
        tilepress::Status status;
        {
            py::gil_scoped_release unlocked;
            status = tilepress::detail::frame_writer_finish(*writer);
        }
        finish_call(status);
    }
    void abandon() { closed = true; }
};

// Restores the bytes of one frame after another (or of a bare byte archive) read from `file`
// (anything with read(n)), checked as they come: a chunk of the streamed layout is handed out
// once it matches its checksum, a frame of the seekable layout once its content checksum matches.
//
// Memory: a few bytes of archive can restore to megabytes (a chunk of runs), so the file's pieces
// go to the library in steps that are cut short when a step restores much, and no more is fed
// once the bytes asked for are ready; the bytes read out are dropped before more come in. Ready
// bytes stay within the request plus what one step restores (a few chunks, about 2 MB); a
// seekable frame's bytes wait for its checksum (up to 4 MB from stream_writer). A read of fewer
// bytes than are ready takes them without feeding or moving anything.
struct StreamReader {
    tilepress::detail::FrameReader* reader = nullptr;
    py::object file;
    PendingError pending;
    unsigned threads = 1;
    bool raw = false;
    bool ended = false;          // the file has ended and everything read has been checked
    uint64_t frames = 0;         // frames completed
    std::vector<uint8_t> head;   // the first bytes of the frame being read, until its layout is known
    bool hold = false;           // the seekable layout: its bytes wait for the frame's end
    size_t frame_input = 0;      // bytes of the current frame fed so far
    std::vector<uint8_t> held;   // restored bytes of a seekable frame, not yet checked
    std::vector<uint8_t> ready;  // checked bytes not yet read
    size_t ready_at = 0;
    py::object piece;            // the file's last piece, fed up to piece_at
    size_t piece_at = 0;
    size_t piece_size = 0;
    size_t step = STEP_LEAST;    // archive bytes fed to the library at a time

    static constexpr size_t FILE_PIECE = size_t{1} << 16;
    static constexpr size_t STEP_LEAST = 64;
    static constexpr size_t STEP_MOST = FILE_PIECE;
    static constexpr size_t STEP_OUTPUT = size_t{1} << 20;  // a step that restores more is halved

    static tilepress::Status sink(void* context, const tilepress::BytePiece* pieces, size_t count) {
        auto* r = static_cast<StreamReader*>(context);
        std::vector<uint8_t>& to = r->hold ? r->held : r->ready;
        for (size_t i = 0; i < count; ++i) to.insert(to.end(), pieces[i].data, pieces[i].data + pieces[i].size);
        return tilepress::detail::status_ok();
    }

    StreamReader(py::object source, unsigned t, bool r) : file(std::move(source)), threads(t), raw(r) { open(); }
    ~StreamReader() { tilepress::detail::frame_reader_close(reader); }
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    void open() {
        tilepress::detail::frame_reader_close(reader);
        reader = nullptr;
        check(tilepress::detail::frame_reader_open(reader, tilepress::detail::FrameSink{this, &StreamReader::sink},
                                                   threads, true, raw, "stream"));
        head.clear();
        frame_input = 0;
        hold = !raw;  // until the header says the layout
    }

    // Feeds `size` bytes; a frame that ends inside them is followed by the next one.
    void feed(const uint8_t* data, size_t size) {
        while (size > 0) {
            if (!raw && frame_input < tilepress::FRAME_HEADER_SIZE) {
                const size_t n = std::min(size, tilepress::FRAME_HEADER_SIZE - frame_input);
                head.insert(head.end(), data, data + n);
                tilepress::detail::FramePeek peek;
                size_t need = 0;
                check(tilepress::detail::frame_peek(head.data(), head.size(), peek, need, "stream"));
                if (need == 0) hold = !peek.streamed;
            }
            size_t used = 0;
            tilepress::Status status;
            {
                py::gil_scoped_release unlocked;
                status = tilepress::detail::frame_reader_write(*reader, data, size, used);
            }
            check(status);
            frame_input += used;
            data += used;
            size -= used;
            if (tilepress::detail::frame_reader_done(*reader)) {
                end_frame();
                open();
            }
        }
    }

    void end_frame() {
        ready.insert(ready.end(), held.begin(), held.end());
        held.clear();
        ++frames;
    }

    // Drops the bytes already read out, so the buffer holds only what is still to come.
    void compact() {
        if (ready_at == 0) return;
        ready.erase(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(ready_at));
        ready_at = 0;
    }

    void fill(size_t wanted) {
        if (ready.size() - ready_at >= wanted) return;
        compact();  // moves fewer bytes than were asked for
        while (!ended && ready.size() < wanted) {
            if (piece_at < piece_size) {
                // One step of the file's piece; its size follows what the steps restore.
                const ByteView view(piece);
                const size_t n = std::min(step, piece_size - piece_at);
                const size_t before = ready.size() + held.size();
                feed(view.data() + piece_at, n);
                piece_at += n;
                const size_t restored = ready.size() + held.size() - before;
                if (restored > STEP_OUTPUT) step = std::max(STEP_LEAST, step / 2);
                else if (restored < STEP_OUTPUT / 4) step = std::min(STEP_MOST, 2 * step);
                continue;
            }
            piece = file.attr("read")(FILE_PIECE);
            piece_at = 0;
            piece_size = ByteView(piece).size();
            if (piece_size == 0) {
                // The file has ended: a frame begun is cut short; nothing at all is an empty
                // stream only for a bare archive.
                if (raw || frame_input > 0 || frames == 0) {
                    tilepress::Status status;
                    {
                        py::gil_scoped_release unlocked;
                        status = tilepress::detail::frame_reader_finish(*reader);
                    }
                    check(status);
                    end_frame();
                }
                ended = true;
                piece = py::none();
                break;
            }
        }
    }

    // Up to `size` restored bytes (all of them for a negative size); b"" at the end.
    py::bytes read(py::ssize_t size) {
        const size_t wanted = size < 0 ? SIZE_MAX : static_cast<size_t>(size);
        fill(size < 0 ? SIZE_MAX : std::max<size_t>(wanted, 1));
        const size_t n = std::min(wanted, ready.size() - ready_at);
        py::bytes out(reinterpret_cast<const char*>(ready.data() + ready_at), n);
        ready_at += n;
        if (ready_at == ready.size()) {
            ready.clear();
            ready_at = 0;
        }
        return out;
    }
};

}  // namespace

PYBIND11_MODULE(_tilepress, m) {
    m.doc() = "The compiled calls of the tilepress package; use them through `import tilepress`.";
    m.attr("__version__") = tilepress::version();
    m.attr("MAX_EFFORT") = tilepress::MAX_EFFORT;

    py::list codes;
    for (const NamedCode& c : ERROR_CODES) codes.append(py::make_tuple(c.name, static_cast<int>(c.code)));
    py::object error_code = py::module_::import("enum").attr("IntEnum")("ErrorCode", codes, py::arg("module") = "tilepress");
    error_code.attr("__doc__") =
        "The library's error codes (the numbers of tilepress_c.h); tilepress.Error.code is one of them.";
    error_code.inc_ref();
    error_code_type = error_code.ptr();
    m.attr("ErrorCode") = error_code;

    // tilepress.Error is a Python class (it pickles with its code, so that a failure on a Dask
    // worker arrives whole); the package hands it over once it is defined.
    m.def("_set_error_type", [](py::object type) {
        type.inc_ref();
        error_type = type.ptr();
    });

    py::class_<tilepress::ImageInfo>(m, "ImageInfo",
                                     "What an image archive's header and side stream say, without decoding a plane.")
        .def_readonly("width", &tilepress::ImageInfo::width)
        .def_readonly("height", &tilepress::ImageInfo::height)
        .def_readonly("tile_width", &tilepress::ImageInfo::tile_width)
        .def_readonly("tile_height", &tilepress::ImageInfo::tile_height)
        .def_readonly("tiles", &tilepress::ImageInfo::tiles, "tiles in the grid")
        .def_readonly("coded_planes", &tilepress::ImageInfo::coded_planes, "planes coded with the entropy coder")
        .def_readonly("run_planes", &tilepress::ImageInfo::run_planes, "planes of one byte value")
        .def_readonly("stored_planes", &tilepress::ImageInfo::stored_planes, "planes stored as they are")
        .def_readonly("delta_channels", &tilepress::ImageInfo::delta_channels,
                      "tile channels coded without a fitted predictor")
        .def_readonly("side_stream_bytes", &tilepress::ImageInfo::side_stream_bytes)
        .def_readonly("payload_bytes", &tilepress::ImageInfo::payload_bytes)
        .def("__repr__", [](const tilepress::ImageInfo& i) {
            return "ImageInfo(width=" + std::to_string(i.width) + ", height=" + std::to_string(i.height) +
                   ", tile_width=" + std::to_string(i.tile_width) + ", tile_height=" + std::to_string(i.tile_height) +
                   ", tiles=" + std::to_string(i.tiles) + ", coded_planes=" + std::to_string(i.coded_planes) +
                   ", run_planes=" + std::to_string(i.run_planes) + ", stored_planes=" +
                   std::to_string(i.stored_planes) + ")";
        });

    m.def("compress_image_framed", &compress_image_framed);
    m.def("decompress_image_framed", &decompress_image_framed);
    m.def("compress_bytes_framed", &compress_bytes_framed);
    m.def("decompress_bytes_framed", &decompress_bytes_framed);
    m.def("compress_file", &compress_file);
    m.def("decompress_file", &decompress_file);
    m.def("read_picture", &read_picture);
    m.def("read_frame", &read_frame);
    m.def("compress_image_bare", &compress_image_bare);
    m.def("decompress_image_bare", &decompress_image_bare);
    m.def("compress_bytes_bare", &compress_bytes_bare);
    m.def("decompress_bytes_bare", &decompress_bytes_bare);
    m.def("image_info", &image_info);

    py::class_<StreamWriter>(m, "_StreamWriter")
        .def(py::init<py::object, unsigned, bool, int>())
        .def("write", &StreamWriter::write)
        .def("finish", &StreamWriter::finish)
        .def("abandon", &StreamWriter::abandon);
    py::class_<StreamReader>(m, "_StreamReader")
        .def(py::init<py::object, unsigned, bool>())
        .def("read", &StreamReader::read);
}
