// Helpers for the tpz tests: running the executable with pipes, limits or a signal, PNG
// fixtures written and read with libpng, pixmaps and file listings. A build without tpz
// (TILEPRESS_TPZ=OFF, as the cross checks build) leaves out tests/tpz_*.cpp; a test elsewhere
// that uses these helpers sits inside #ifdef TPZ_EXE.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <png.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace tpz_test {

using test_support::TempDir;

struct TpzRun {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

struct RunSetup {
    std::string cwd;                // where tpz runs ("" = here)
    const std::string* input = nullptr;  // written to its standard input through a pipe
    bool keep_stdin_open = false;   // leave the pipe open until the signal below is sent
    int signal_after_ms = 0;        // with a signal: sent this long after the start
    int signal = 0;
    std::string signal_once_in;     // or once a hidden (temporary) file appears in this folder
    bool* saw_temporary = nullptr;  // set when that file was seen before the signal
    rlim_t file_size_limit = 0;     // RLIMIT_FSIZE in the child, when not 0
    int stdin_fd = -1;              // standard input instead of the pipe (a terminal, say)
    int uid = -1;                   // run as this user (the test must be root) ...
    int gid = -1;                   // ... with this group ...
    std::vector<gid_t> groups;      // ... and these supplementary groups
    void (*child_setup)() = nullptr;  // called in the child just before tpz starts
    std::string exe;                // another build of tpz ("" = TPZ_EXE)
};

// Runs tpz with `args`; standard input and output are pipes, standard error a file.
inline TpzRun run_tpz(const std::vector<std::string>& args, const RunSetup& setup = RunSetup{}) {
    TempDir dir;
    const std::string err_path = dir.file("stderr");
    int in_pipe[2];
    int out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return TpzRun{};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(setup.stdin_fd >= 0 ? setup.stdin_fd : in_pipe[0], STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        close(in_pipe[0]);
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(out_pipe[1]);
        if (std::freopen(err_path.c_str(), "wb", stderr) == nullptr) _exit(127);
        if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) _exit(127);
        if (setup.file_size_limit != 0) {
            const rlimit cap{setup.file_size_limit, setup.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &cap);
        }
        if (setup.uid >= 0) {
            if (setgroups(setup.groups.size(), setup.groups.data()) != 0 || setgid(static_cast<gid_t>(setup.gid)) != 0 ||
                setuid(static_cast<uid_t>(setup.uid)) != 0)
                _exit(126);
        }
        if (setup.child_setup != nullptr) setup.child_setup();
        std::vector<std::string> copies(args);
        std::string exe = setup.exe.empty() ? std::string(TPZ_EXE) : setup.exe;
        std::vector<char*> argv{exe.data()};
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    std::thread feeder([&] {
        if (setup.input != nullptr) {
            const char* p = setup.input->data();
            size_t left = setup.input->size();
            while (left > 0) {
                const ssize_t n = write(in_pipe[1], p, left);
                if (n <= 0) break;
                p += n;
                left -= static_cast<size_t>(n);
            }
        }
        if (setup.signal != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(setup.signal_after_ms));
            for (int waited = 0; !setup.signal_once_in.empty() && waited < 20000; waited += 5) {
                bool found = false;
                for (const auto& entry : std::filesystem::directory_iterator(setup.signal_once_in))
                    found |= entry.path().filename().string()[0] == '.';
                if (found) {
                    if (setup.saw_temporary != nullptr) *setup.saw_temporary = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            kill(pid, setup.signal);
        }
        close(in_pipe[1]);
    });
    TpzRun result;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(out_pipe[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.out.append(buffer, static_cast<size_t>(n));
    }
    close(out_pipe[0]);
    feeder.join();
    int raw = 0;
    waitpid(pid, &raw, 0);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    const auto err = test_support::read_file(err_path);
    result.err.assign(err.begin(), err.end());
    return result;
}

// The names in a folder.
inline std::set<std::string> listing(const TempDir& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) names.insert(entry.path().filename().string());
    return names;
}

inline std::string text_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A picture with smooth areas, edges and noise, as RGB bytes.
inline std::vector<uint8_t> test_rgb(int width, int height, uint32_t seed = 1) {
    std::vector<uint8_t> rgb(3 * static_cast<size_t>(width) * height);
    uint32_t state = seed;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            const size_t i = 3 * (static_cast<size_t>(y) * width + x);
            rgb[i] = static_cast<uint8_t>(x * 3 + (state >> 30));
            rgb[i + 1] = static_cast<uint8_t>(y * 2 + ((x / 7) % 2) * 60);
            rgb[i + 2] = static_cast<uint8_t>((x + y) + (state >> 28));
        }
    return rgb;
}

inline std::string pixmap(int width, int height, const std::vector<uint8_t>& rgb, const std::string& header = "") {
    const std::string head =
        header.empty() ? "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n" : header;
    return head + std::string(rgb.begin(), rgb.end());
}

// ---- PNG fixtures --------------------------------------------------------------------------

struct PngChunk {
    std::string type;
    std::string data;
    bool after_image = false;
};

struct PngFixture {
    int width = 0;
    int height = 0;
    int colour = PNG_COLOR_TYPE_RGB;
    int depth = 8;
    bool interlaced = false;
    std::vector<uint8_t> samples;         // packed rows as the PNG stores them (rowbytes each)
    std::vector<png_color> palette;
    std::vector<uint8_t> trns;            // palette alphas, or the 2 / 6 bytes of a colour key
    std::vector<PngChunk> chunks;
    // libpng's deflate and filter settings (negative or 0: libpng's own choice).
    int zlib_level = -1;
    int zlib_mem_level = -1;
    int zlib_strategy = -1;
    int zlib_window_bits = -1;
    int filters = -1;      // a mask of PNG_FILTER_NONE ... PNG_FILTER_PAETH
    size_t idat_size = 0;  // image-data chunks of this size
};

inline void png_write_to_string(png_structp png, png_bytep data, size_t size) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}
inline void png_flush_nothing(png_structp) {}

// The fixture's encoder keeps every C++ object in this record, owned by the caller, so the
// function that calls setjmp has only plain pointers of its own.
struct EncodeJob {
    const PngFixture* f = nullptr;
    std::string out;
    std::vector<png_unknown_chunk> unknown;
    std::vector<png_bytep> rows;
    bool ok = false;
};

inline void run_encode(EncodeJob* job) {
    const PngFixture& f = *job->f;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return;
    }
    png_set_write_fn(png, &job->out, png_write_to_string, png_flush_nothing);
    if (f.zlib_level >= 0) png_set_compression_level(png, f.zlib_level);
    if (f.zlib_mem_level > 0) png_set_compression_mem_level(png, f.zlib_mem_level);
    if (f.zlib_strategy >= 0) png_set_compression_strategy(png, f.zlib_strategy);
    if (f.zlib_window_bits > 0) png_set_compression_window_bits(png, f.zlib_window_bits);
    if (f.filters >= 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, f.filters);
    if (f.idat_size > 0) png_set_compression_buffer_size(png, f.idat_size);
    png_set_IHDR(png, info, static_cast<png_uint_32>(f.width), static_cast<png_uint_32>(f.height), f.depth, f.colour,
                 f.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    if (!f.palette.empty()) png_set_PLTE(png, info, f.palette.data(), static_cast<int>(f.palette.size()));
    if (!f.trns.empty()) {
        if (f.colour == PNG_COLOR_TYPE_PALETTE) {
            png_set_tRNS(png, info, f.trns.data(), static_cast<int>(f.trns.size()), nullptr);
        } else {
            png_color_16 key{};
            if (f.colour == PNG_COLOR_TYPE_GRAY) {
                key.gray = static_cast<png_uint_16>(f.trns[0] << 8 | f.trns[1]);
            } else {
                key.red = static_cast<png_uint_16>(f.trns[0] << 8 | f.trns[1]);
                key.green = static_cast<png_uint_16>(f.trns[2] << 8 | f.trns[3]);
                key.blue = static_cast<png_uint_16>(f.trns[4] << 8 | f.trns[5]);
            }
            png_set_tRNS(png, info, nullptr, 0, &key);
        }
    }
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
    if (!job->unknown.empty()) png_set_unknown_chunks(png, info, job->unknown.data(), static_cast<int>(job->unknown.size()));
    png_write_info(png, info);
    png_write_image(png, job->rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    job->ok = true;
}

// Encodes the fixture; empty on a libpng failure.
inline std::string encode_png(const PngFixture& f) {
    EncodeJob job;
    job.f = &f;
    job.unknown.resize(f.chunks.size());
    for (size_t i = 0; i < f.chunks.size(); ++i) {
        std::memcpy(job.unknown[i].name, f.chunks[i].type.c_str(), 5);
        job.unknown[i].data = reinterpret_cast<png_bytep>(const_cast<char*>(f.chunks[i].data.data()));
        job.unknown[i].size = f.chunks[i].data.size();
        job.unknown[i].location =
            f.chunks[i].after_image ? PNG_AFTER_IDAT : (f.palette.empty() ? PNG_HAVE_IHDR : PNG_HAVE_PLTE);
    }
    const size_t row = f.samples.size() / static_cast<size_t>(f.height);
    for (int y = 0; y < f.height; ++y) job.rows.push_back(const_cast<png_bytep>(f.samples.data() + y * row));
    run_encode(&job);
    return job.ok ? job.out : std::string();
}

// Decodes any PNG to 8-bit RGB with libpng's simplified interface (an independent path from
// tpz's reader); false when it cannot.
inline bool decode_png_rgb(const std::string& bytes, int& width, int& height, std::vector<uint8_t>& rgb) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
    image.format = PNG_FORMAT_RGB;
    rgb.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return false;
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return true;
}

// The chunk types and data of a PNG file in order, from its chunk structure.
inline std::vector<PngChunk> png_chunks(const std::string& bytes) {
    std::vector<PngChunk> chunks;
    size_t at = 8;
    bool after = false;
    while (at + 12 <= bytes.size()) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        const uint32_t length = static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
        const std::string type = bytes.substr(at + 4, 4);
        if (type == "IDAT") after = true;
        chunks.push_back(PngChunk{type, bytes.substr(at + 8, length), after && type != "IDAT"});
        at += 12 + length;
    }
    return chunks;
}

// The kept ancillary chunks of a PNG file (everything but the critical chunks).
inline std::vector<PngChunk> ancillary_chunks(const std::string& bytes) {
    std::vector<PngChunk> kept;
    for (const PngChunk& c : png_chunks(bytes))
        if (c.type != "IHDR" && c.type != "PLTE" && c.type != "IDAT" && c.type != "IEND" && c.type != "tRNS")
            kept.push_back(c);
    return kept;
}

}  // namespace tpz_test
