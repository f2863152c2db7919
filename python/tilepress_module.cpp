// The Python module `tilepress`: pictures as NumPy arrays, bytes as bytes, failures as
// tilepress.Error. The coding itself runs with the GIL released, on the caller's memory where
// the layout allows (a picture's rows read in place, a restored picture written straight into
// the new array).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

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

py::bytes compress_image(const py::array& picture, unsigned threads, int effort) {
    if (!picture.dtype().is(py::dtype::of<uint8_t>()))
        throw py::value_error("compress_image takes a uint8 array, not " + std::string(py::str(picture.dtype())));
    if (picture.ndim() != 3 || picture.shape(2) != 3)
        throw py::value_error("compress_image takes an array of shape (height, width, 3), not " +
                              std::string(py::str(picture.attr("shape"))));
    if (picture.shape(0) > INT32_MAX || picture.shape(1) > INT32_MAX)
        throw py::value_error("compress_image: the picture is too large");
    const auto height = static_cast<int32_t>(picture.shape(0));
    const auto width = static_cast<int32_t>(picture.shape(1));
    // Rows of packed pixels are read where they are, whatever the distance between rows; any
    // other layout (a column-major, reversed or sliced array) is packed into a copy first.
    const size_t row = 3 * static_cast<size_t>(width);
    const bool empty = width == 0 || height == 0;
    const bool rows_in_place = empty || (picture.strides(2) == 1 && picture.strides(1) == 3 &&
                                         picture.strides(0) >= static_cast<py::ssize_t>(row));
    py::array source = picture;
    if (!rows_in_place) {
        source = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(picture);
        if (!source) throw py::error_already_set();
    }
    const size_t stride = empty || !rows_in_place ? row : static_cast<size_t>(picture.strides(0));
    const auto* rgb = static_cast<const uint8_t*>(source.data());
    std::vector<uint8_t> archive;
    tilepress::Status status;
    {
        py::gil_scoped_release unlocked;
        status = tilepress::compress_image_strided(rgb, width, height, stride, archive, "array",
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

}  // namespace

PYBIND11_MODULE(tilepress, m) {
    m.doc() =
        "Lossless compression of 24-bit RGB pictures (image archives) and of any bytes (byte archives).\n\n"
        "The archives are the bytes of the files the tilepress command writes, so an archive made here\n"
        "can be restored by `tilepress d`, and the other way round. Every function may be called from\n"
        "several threads at once; the coding runs with the GIL released.\n\n"
        "threads: worker threads for one call (0: every online core); the archive is the same whatever\n"
        "the number. effort: encoder effort (1 is the reference encoder, the command's archives).\n"
        "Failures raise tilepress.Error, whose message is the command's and whose `code` is the\n"
        "library's error code (the numbers of tilepress_c.h).";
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
}
