// Whole-picture speed in memory beside QOI (Debian's libqoi-dev, qoi.h), per class of picture:
// the P6 pixmaps of TILEPRESS_PICTURES/<class>/ (the folders bench/make-pictures writes:
// photo, screenshot, text), all pictures of a class per iteration, one thread. MB/s are of pixel
// bytes (3 per pixel). Without qoi.h or without the variable the benchmarks report a skip.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "image/image_compress.hpp"
#include "image/image_decompress.hpp"
#include "image/ppm.hpp"

#if __has_include(<qoi.h>)
#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>
// Defined as 0 or 1 in both branches rather than left undefined, because ready() tests it in an
// ordinary if as well as the #if blocks.
#define TILEPRESS_HAVE_QOI 1
#else
#define TILEPRESS_HAVE_QOI 0
#endif

using namespace tilepress::detail;

namespace {

// The position here is the benchmark argument and the index into the loaded classes, so the vector
// size, the loading loop and the DenseRange calls must follow a change in length.
const char* const kClasses[] = {"photo", "screenshot", "text"};

struct PictureClass {
    std::vector<Image> images;
    // Sum over the pictures that were really loaded, which makes it the work of one benchmark
    // iteration.
    int64_t pixel_bytes = 0;
};

// Loads every class on the first call and keeps it for the whole run, so file reading happens
// before the timed loops. Without the variable the three classes stay empty, which ready() turns
// into a skip.
const PictureClass& pictures(int index) {
    static const std::vector<PictureClass> classes = [] {
        std::vector<PictureClass> all(3);
        const char* root = std::getenv("TILEPRESS_PICTURES");
        if (root == nullptr) return all;
        for (int c = 0; c < 3; ++c) {
            const std::filesystem::path folder = std::filesystem::path(root) / kClasses[c];
            // With an error code, a folder that can't be opened gives an empty range instead of an
            // exception, and its class stays empty.
            std::error_code error;
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::directory_iterator(folder, error))
                if (entry.path().extension() == ".ppm") files.push_back(entry.path());
            // Directory order is unspecified; sorting gives each run the same sequence of
            // pictures.
            std::sort(files.begin(), files.end());
            for (const auto& file : files) {
                Image image;
                // An unreadable pixmap adds neither a picture nor bytes, so the rate still matches
                // the work done.
                if (!read_ppm(image, file.string()).ok) continue;
                // Counted before the move below empties the image. The cast makes the product
                // 64-bit: 4000 x 3000 pixels add 36,000,000 bytes.
                all[c].pixel_bytes += 3 * static_cast<int64_t>(image.width) * image.height;
                all[c].images.push_back(std::move(image));
            }
        }
        return all;
    }();
    return classes[static_cast<size_t>(index)];
}

// Every benchmark calls this before its timed loop and returns on false. The tilepress ones are
// skipped without qoi.h too, so results appear for both codecs or for neither.
bool ready(benchmark::State& state, const PictureClass& pictures) {
    // Records the machine's core count, not the number of threads a benchmark uses.
    state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
    if (!TILEPRESS_HAVE_QOI) {
        state.SkipWithError("qoi.h (libqoi-dev) is missing");
        return false;
    }
    if (pictures.images.empty()) {
        state.SkipWithError("set TILEPRESS_PICTURES to a folder made by bench/make-pictures");
        return false;
    }
    return true;
}

// Argument: the class (0 photo, 1 screenshot, 2 text).
void BM_tilepress_encode(benchmark::State& state) {
    const PictureClass& p = pictures(static_cast<int>(state.range(0)));
    if (!ready(state, p)) return;
    std::vector<uint8_t> archive;
    for (auto _ : state) {
        for (const Image& image : p.images) {
            if (!image_compress_memory(image, archive, "bench").ok) std::abort();
            benchmark::DoNotOptimize(archive.data());
        }
    }
    // One iteration covers the whole class, hence the class total and not one picture's size: two
    // 4000 x 3000 pictures count 72,000,000 bytes.
    state.SetBytesProcessed(state.iterations() * p.pixel_bytes);
}

void BM_tilepress_decode(benchmark::State& state) {
    const PictureClass& p = pictures(static_cast<int>(state.range(0)));
    if (!ready(state, p)) return;
    // Filled before the timed loop, so only decoding is measured.
    std::vector<std::vector<uint8_t>> archives(p.images.size());
    for (size_t i = 0; i < p.images.size(); ++i)
        if (!image_compress_memory(p.images[i], archives[i], "bench").ok) std::abort();
    for (auto _ : state) {
        for (const auto& archive : archives) {
            // A new output for each picture, comparable to qoi_decode, which returns a newly
            // allocated buffer on every call.
            Image out;
            if (!image_decompress_memory(archive.data(), archive.size(), out, "bench").ok) std::abort();
            benchmark::DoNotOptimize(out.pixels.data);
        }
    }
    state.SetBytesProcessed(state.iterations() * p.pixel_bytes);
}

#if TILEPRESS_HAVE_QOI
qoi_desc description(const Image& image) {
    qoi_desc d;
    d.width = static_cast<unsigned>(image.width);
    d.height = static_cast<unsigned>(image.height);
    d.channels = 3;
    // QOI only stores this value in its header; it doesn't change how pixels are coded.
    d.colorspace = QOI_SRGB;
    return d;
}
#endif

void BM_qoi_encode(benchmark::State& state) {
    const PictureClass& p = pictures(static_cast<int>(state.range(0)));
    if (!ready(state, p)) return;
#if TILEPRESS_HAVE_QOI
    for (auto _ : state) {
        for (const Image& image : p.images) {
            const qoi_desc d = description(image);
            int size = 0;
            void* encoded = qoi_encode(image.pixels.data, &d, &size);
            if (encoded == nullptr) std::abort();
            benchmark::DoNotOptimize(encoded);
            // qoi_encode allocates its result for the caller to release, so allocation and release
            // are part of the measured time.
            QOI_FREE(encoded);
        }
    }
    state.SetBytesProcessed(state.iterations() * p.pixel_bytes);
#endif
}

void BM_qoi_decode(benchmark::State& state) {
    const PictureClass& p = pictures(static_cast<int>(state.range(0)));
    if (!ready(state, p)) return;
#if TILEPRESS_HAVE_QOI
    std::vector<std::vector<uint8_t>> encoded;
    for (const Image& image : p.images) {
        const qoi_desc d = description(image);
        int size = 0;
        auto* bytes = static_cast<uint8_t*>(qoi_encode(image.pixels.data, &d, &size));
        if (bytes == nullptr) std::abort();
        // Copied into a vector so that QOI's own buffer can be released at once.
        encoded.emplace_back(bytes, bytes + size);
        QOI_FREE(bytes);
    }
    for (auto _ : state) {
        for (const auto& bytes : encoded) {
            qoi_desc d;
            // The final 3 asks for RGB output; d is filled from the stream's header.
            void* pixels = qoi_decode(bytes.data(), static_cast<int>(bytes.size()), &d, 3);
            if (pixels == nullptr) std::abort();
            benchmark::DoNotOptimize(pixels);
            QOI_FREE(pixels);
        }
    }
    state.SetBytesProcessed(state.iterations() * p.pixel_bytes);
#endif
}

}  // namespace

// DenseRange includes both ends, giving one run for each of the classes 0, 1 and 2.
BENCHMARK(BM_tilepress_encode)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qoi_encode)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tilepress_decode)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qoi_decode)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
