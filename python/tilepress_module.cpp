// The Python module `tilepress`: pictures as NumPy arrays, bytes as bytes, failures as
// tilepress.Error. The coding itself runs with the GIL released, on the caller's memory where
// the layout allows (a picture's rows read in place, a restored picture written straight into
// the new array).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tilepress/frame.h"
#include "tilepress/tilepress.h"

namespace py = pybind11;

namespace {

PyObject* error_type = nullptr;  // tilepress.Error, created when the module is loaded

// Raises tilepress.Error carrying the command's message (its newline left off) and the code.
[[noreturn]] void raise(const tilepress::Status& status) {
    std::string text = status.message;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    py::object error = py::reinterpret_steal<py::object>(PyObject_CallFunction(error_type, "s", text.c_str()));
    if (!error) throw py::error_already_set();
    error.attr("code") = static_cast<int>(status.code);
    PyErr_SetObject(error_type, error.ptr());
    throw py::error_already_set();
}

void check(const tilepress::Status& status) {
    if (!status.ok) raise(status);
}

tilepress::Options options_of(unsigned threads, int effort) {
    tilepress::Options options;
    options.threads = threads;
    options.effort = effort;
    return options;
}

// A read-only view of any object with the buffer protocol whose bytes are contiguous.
struct ByteView {
    Py_buffer view{};
    explicit ByteView(const py::handle& object) {
        if (PyObject_GetBuffer(object.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    ~ByteView() { PyBuffer_Release(&view); }
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;
    const uint8_t* data() const { return static_cast<const uint8_t*>(view.buf); }
    size_t size() const { return static_cast<size_t>(view.len); }
};

py::bytes to_bytes(const std::vector<uint8_t>& bytes) {
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A picture argument checked and laid out for the library: rows of packed pixels are read
// where they are, whatever the distance between rows; any other layout (a column-major,
// reversed or sliced array) is packed into a copy first. With `packed`, rows must also follow
// each other without a gap (the frame's calls take no stride).
struct PictureView {
    py::array source;  // keeps the pixels alive
    const uint8_t* rgb = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    size_t stride = 0;
};

PictureView picture_view(const py::array& picture, const char* call, bool packed) {
    if (!picture.dtype().is(py::dtype::of<uint8_t>()))
        throw py::value_error(std::string(call) + " takes a uint8 array, not " + std::string(py::str(picture.dtype())));
    if (picture.ndim() != 3 || picture.shape(2) != 3)
        throw py::value_error(std::string(call) + " takes an array of shape (height, width, 3), not " +
                              std::string(py::str(picture.attr("shape"))));
    if (picture.shape(0) > INT32_MAX || picture.shape(1) > INT32_MAX)
        throw py::value_error(std::string(call) + ": the picture is too large");
    PictureView view;
    view.height = static_cast<int32_t>(picture.shape(0));
    view.width = static_cast<int32_t>(picture.shape(1));
    const size_t row = 3 * static_cast<size_t>(view.width);
    const bool empty = view.width == 0 || view.height == 0;
    const bool rows_in_place =
        empty || (picture.strides(2) == 1 && picture.strides(1) == 3 &&
                  (packed ? picture.strides(0) == static_cast<py::ssize_t>(row) || view.height == 1
                          : picture.strides(0) >= static_cast<py::ssize_t>(row)));
    view.source = picture;
    if (!rows_in_place) {
        view.source = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(picture);
        if (!view.source) throw py::error_already_set();
    }
    view.stride = empty || !rows_in_place || view.height == 1 ? row : static_cast<size_t>(picture.strides(0));
    view.rgb = static_cast<const uint8_t*>(view.source.data());
    return view;
}

py::bytes compress_image(const py::array& picture, unsigned threads, int effort) {
    const PictureView view = picture_view(picture, "compress_image", false);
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

py::array_t<uint8_t> decompress_image(const py::object& data, unsigned threads) {
    ByteView archive(data);
    tilepress::ImageInfo info;
    check(tilepress::image_info(archive.data(), archive.size(), info, "data"));
    py::array_t<uint8_t> picture({static_cast<py::ssize_t>(info.height), static_cast<py::ssize_t>(info.width),
                                  static_cast<py::ssize_t>(3)});
    const size_t row = 3 * static_cast<size_t>(info.width);
    uint8_t* rgb = picture.mutable_data();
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
    ByteView archive(data);
    tilepress::ImageInfo info;
    check(tilepress::image_info(archive.data(), archive.size(), info, "data"));
    return info;
}

py::bytes compress_bytes(const py::object& data, unsigned threads, int effort) {
    ByteView input(data);
    std::vector<uint8_t> archive;
    tilepress::Status status;
    {
        py::gil_scoped_release unlocked;
        status = tilepress::compress_bytes(input.data(), input.size(), archive, options_of(threads, effort));
    }
    check(status);
    return to_bytes(archive);
}

py::bytes decompress_bytes(const py::object& data, unsigned threads) {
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
    }
    return "unknown";
}

// A frame's fields for Python: kinds as names, the records as a list of (kind, bytes).
py::dict frame_dict(const tilepress::FrameInfo& info) {
    py::list records;
    for (const tilepress::FrameRecord& r : info.records)
        records.append(py::make_tuple(record_kind_name(r.kind), to_bytes(r.data)));
    py::dict d;
    d["version"] = info.version;
    d["kind"] = info.kind == tilepress::FrameKind::image ? "image" : "bytes";
    d["source"] = info.source == tilepress::SourceFormat::pixmap ? "pixmap"
                  : info.source == tilepress::SourceFormat::png  ? "png"
                                                                 : "file";
    d["original_size"] = info.original_size;
    d["content_checksum"] = info.content_checksum;
    d["archive_offset"] = info.archive_offset;
    d["archive_size"] = info.archive_size;
    d["records"] = records;
    return d;
}

py::bytes wrap_image(const py::array& picture, unsigned threads, int effort) {
    const PictureView view = picture_view(picture, "wrap_image", true);
    // The pixmap the picture stands for, with the header tilepress writes.
    const std::string header =
        "P6\n" + std::to_string(view.width) + " " + std::to_string(view.height) + "\n255\n";
    const uint64_t original_size =
        header.size() + 3 * static_cast<uint64_t>(view.width) * static_cast<uint64_t>(view.height);
    std::vector<uint8_t> framed;
    tilepress::Status status;
    {
        py::gil_scoped_release unlocked;
        status = tilepress::compress_framed_picture(view.rgb, view.width, view.height, tilepress::SourceFormat::pixmap,
                                                    original_size, {}, framed, "array", options_of(threads, effort));
    }
    check(status);
    return to_bytes(framed);
}

py::bytes wrap_bytes(const py::object& data, unsigned threads, int effort) {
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

py::dict read_frame(const py::object& data) {
    ByteView framed(data);
    tilepress::FrameInfo info;
    check(tilepress::read_frame(framed.data(), framed.size(), info, "data"));
    return frame_dict(info);
}

py::tuple unwrap_image(const py::object& data, unsigned threads) {
    ByteView framed(data);
    tilepress::Picture picture;
    std::vector<tilepress::FrameRecord> records;
    tilepress::FrameInfo info;
    tilepress::Status status;
    {
        py::gil_scoped_release unlocked;
        status = tilepress::decompress_framed_picture(framed.data(), framed.size(), picture, records, info, "data",
                                                      options_of(threads, 1));
    }
    check(status);
    py::array_t<uint8_t> array({static_cast<py::ssize_t>(picture.height), static_cast<py::ssize_t>(picture.width),
                                static_cast<py::ssize_t>(3)});
    if (!picture.rgb.empty()) std::memcpy(array.mutable_data(), picture.rgb.data(), picture.rgb.size());
    return py::make_tuple(array, frame_dict(info)["records"]);
}

py::bytes unwrap_bytes(const py::object& data, unsigned threads) {
    ByteView framed(data);
    std::vector<uint8_t> bytes;
    tilepress::FrameInfo info;
    tilepress::Status status;
    {
        py::gil_scoped_release unlocked;
        status = tilepress::decompress_framed_bytes(framed.data(), framed.size(), bytes, info, "data",
                                                    options_of(threads, 1));
    }
    check(status);
    return to_bytes(bytes);
}

}  // namespace

PYBIND11_MODULE(tilepress, m) {
    m.doc() =
        "Lossless compression of 24-bit RGB pictures (image archives) and of any bytes (byte archives).\n\n"
        "The archives are the bytes of the files the tilepress command writes, so an archive made here\n"
        "can be restored by `tilepress d`, and the other way round. Every function may be called from\n"
        "several threads at once; the coding runs with the GIL released.\n\n"
        "threads: worker threads for one call (0: the CPUs this process may use; more are capped to them); the archive is the same whatever\n"
        "the number. effort: encoder effort (1 is the reference encoder, the command's archives).\n"
        "Failures raise tilepress.Error, whose message is the command's and whose `code` is the\n"
        "library's error code (the numbers of tilepress_c.h).\n\n"
        "Bare archives: compress_image, decompress_image, image_info, compress_bytes, decompress_bytes.\n"
        "tpz frames (header, checksums, metadata records): wrap_image, wrap_bytes, read_frame,\n"
        "unwrap_image, unwrap_bytes.";
    m.attr("__version__") = tilepress::version();

    error_type = PyErr_NewExceptionWithDoc(
        "tilepress.Error",
        "A failure of the library: str(error) is the tilepress command's message for it,\n"
        "error.code the library's error code.",
        PyExc_Exception, nullptr);
    if (error_type == nullptr) throw py::error_already_set();
    m.attr("Error") = py::handle(error_type);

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

    m.def("compress_image", &compress_image, py::arg("picture"), py::kw_only(), py::arg("threads") = 1u,
          py::arg("effort") = 1,
          "compress_image(picture, *, threads=1, effort=1) -> bytes\n\n"
          "Compresses a picture, a uint8 array of shape (height, width, 3) holding R, G, B, with any\n"
          "strides, into an image archive. Rows of packed pixels are read in place. Raises ValueError\n"
          "for another type or shape, tilepress.Error for a picture over 65535 pixels a side.");
    m.def("decompress_image", &decompress_image, py::arg("data"), py::kw_only(), py::arg("threads") = 1u,
          "decompress_image(data, *, threads=1) -> numpy.ndarray\n\n"
          "Restores the picture of an image archive (bytes or any contiguous buffer) as a new uint8\n"
          "array of shape (height, width, 3). A cut or damaged archive raises tilepress.Error.");
    m.def("image_info", &image_info, py::arg("data"),
          "image_info(data) -> ImageInfo\n\n"
          "Reads an image archive's size, tile grid and plane counts without decoding it.");
    m.def("compress_bytes", &compress_bytes, py::arg("data"), py::kw_only(), py::arg("threads") = 1u,
          py::arg("effort") = 1,
          "compress_bytes(data, *, threads=1, effort=1) -> bytes\n\n"
          "Compresses bytes (or any contiguous buffer) into a byte archive.");
    m.def("decompress_bytes", &decompress_bytes, py::arg("data"), py::kw_only(), py::arg("threads") = 1u,
          "decompress_bytes(data, *, threads=1) -> bytes\n\n"
          "Restores the bytes of a byte archive. A cut or damaged archive raises tilepress.Error.");

    m.def("wrap_image", &wrap_image, py::arg("picture"), py::kw_only(), py::arg("threads") = 1u,
          py::arg("effort") = 1,
          "wrap_image(picture, *, threads=1, effort=1) -> bytes\n\n"
          "Compresses a picture (as for compress_image) into a tpz frame: the image archive with a\n"
          "header and checksums, as `tpz` makes of the pixmap with tilepress's header.");
    m.def("wrap_bytes", &wrap_bytes, py::arg("data"), py::kw_only(), py::arg("threads") = 1u, py::arg("effort") = 1,
          "wrap_bytes(data, *, threads=1, effort=1) -> bytes\n\n"
          "Compresses bytes into a tpz frame around a byte archive.");
    m.def("read_frame", &read_frame, py::arg("data"),
          "read_frame(data) -> dict\n\n"
          "Checks a tpz frame's header, records and frame checksum without decoding its archive and\n"
          "returns its fields: version, kind ('image' or 'bytes'), source ('file', 'pixmap', 'png'),\n"
          "original_size, content_checksum, archive_offset and archive_size (the bare archive is\n"
          "data[archive_offset:archive_offset + archive_size]), and records, the metadata the frame\n"
          "keeps beside the archive as a list of (kind, bytes); kinds are 'pixmap_header',\n"
          "'trailing_bytes', 'png_chunk_before' and 'png_chunk_after' (4-byte chunk type, then data).");
    m.def("unwrap_image", &unwrap_image, py::arg("data"), py::kw_only(), py::arg("threads") = 1u,
          "unwrap_image(data, *, threads=1) -> (numpy.ndarray, records)\n\n"
          "Restores the picture of an image frame, checked against its content checksum, and the\n"
          "frame's records (see read_frame). Damage anywhere raises tilepress.Error.");
    m.def("unwrap_bytes", &unwrap_bytes, py::arg("data"), py::kw_only(), py::arg("threads") = 1u,
          "unwrap_bytes(data, *, threads=1) -> bytes\n\n"
          "Restores the bytes of a byte frame, checked against its content checksum.");
}
