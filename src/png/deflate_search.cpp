// Finding the zlib settings that made a deflate stream, and deflating with them again.
// The stream's two header bytes give the window and the level group (fastest, fast, default,
// best), which leaves a few dozen settings at most; each trial deflates into a small buffer and
// compares as the bytes come out, so a wrong one costs little more than its first block.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "png/png_rebuild.hpp"

namespace tilepress::detail {

namespace {

constexpr size_t TRIAL_OUT = 4096;            // bytes compared at a time
constexpr size_t MAX_FEED = size_t{1} << 30;  // zlib counts its input in 32 bits
constexpr int MEMORY_ORDER[9] = {8, 9, 7, 6, 5, 4, 3, 2, 1};

struct Deflater {
    z_stream stream{};
    bool open = false;
    ~Deflater() {
        if (open) deflateEnd(&stream);
    }
};

// Runs deflate over the input, handing each piece of output to `take` (which returns false to
// stop); true when the stream ended and every piece was taken.
template <typename Take>
bool run_deflate(const DeflateSettings& s, const uint8_t* in, size_t size, uint8_t* out, size_t out_size, Take&& take) {
    Deflater d;
    if (deflateInit2(&d.stream, s.level, Z_DEFLATED, s.window_bits, s.mem_level, s.strategy) != Z_OK) return false;
    d.open = true;
    size_t fed = 0;
    for (;;) {
        if (d.stream.avail_in == 0 && fed < size) {
            const size_t n = std::min(size - fed, MAX_FEED);
            d.stream.next_in = const_cast<Bytef*>(in + fed);
            d.stream.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        d.stream.next_out = out;
        d.stream.avail_out = static_cast<uInt>(out_size);
        const int r = deflate(&d.stream, fed == size ? Z_FINISH : Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return false;
        const size_t got = out_size - d.stream.avail_out;
        if (got > 0 && !take(out, got)) return false;
        if (r == Z_STREAM_END) return true;
        if (r == Z_BUF_ERROR && got == 0) return false;
    }
}

// The settings worth trying for the stream `z` (at least 3 bytes) of `size` bytes of input, most
// likely first.
void candidates(const uint8_t* z, size_t z_size, size_t size, std::vector<DeflateSettings>& out) {
    out.clear();
    const uint8_t cmf = z[0];
    const uint8_t flg = z[1];
    if ((cmf & 0x0F) != Z_DEFLATED || (flg & 0x20) != 0 || ((cmf << 8) | flg) % 31 != 0) return;
    // The header's window, or for a short stream a larger one: writers such as libpng lower the
    // header's claim to the smallest window that covers the input, and libpng's own window is
    // the smallest that covers it with zlib's 262 bytes of lookahead. zlib makes a 256-byte
    // window 512 bytes.
    const int claimed = std::max((cmf >> 4) + 8, 9);
    if (claimed > 15) return;
    int windows[3] = {claimed, 0, 0};
    if (size < (size_t{1} << 15)) {
        if (claimed < 15) windows[1] = claimed + 1;
        if (claimed + 1 < 15) windows[2] = 15;
    }
    // The first block's type: fixed codes come from Z_FIXED (or from any strategy for a little
    // input), dynamic ones never from Z_FIXED. Its symbols: a first block that is not the last
    // holds exactly 2^(memLevel + 6) - 1 of them; a last one fewer (zlib would have ended the
    // block when its buffer filled).
    FirstBlock block;
    if (!read_first_block(z, z_size, block)) return;
    const int first_block = block.type;
    auto memory_fits = [&](int memory) {
        const uint64_t full = (uint64_t{1} << (memory + 6)) - 1;
        if (block.type == 0) return true;
        return block.last ? block.symbols < full : block.symbols == full;
    };
    struct Pair {
        int level, strategy;
    };
    // Levels 1 to 3 take no notice of Z_FILTERED, and Huffman-only and run-length coding none of
    // the level: those pairs are tried once. Level 0 is left out: its stored blocks follow the
    // writer's output buffers, not the settings.
    static const Pair FASTEST[] = {{1, Z_DEFAULT_STRATEGY}, {1, Z_HUFFMAN_ONLY}, {1, Z_RLE}, {1, Z_FIXED},
                                   {6, Z_FIXED}, {9, Z_FIXED}, {2, Z_FIXED}, {3, Z_FIXED}, {4, Z_FIXED},
                                   {5, Z_FIXED}, {7, Z_FIXED}, {8, Z_FIXED}};
    static const Pair FAST[] = {{5, Z_DEFAULT_STRATEGY}, {5, Z_FILTERED}, {4, Z_DEFAULT_STRATEGY}, {4, Z_FILTERED},
                                {3, Z_DEFAULT_STRATEGY}, {2, Z_DEFAULT_STRATEGY}};
    static const Pair DEFAULT[] = {{6, Z_FILTERED}, {6, Z_DEFAULT_STRATEGY}};
    static const Pair BEST[] = {{9, Z_DEFAULT_STRATEGY}, {9, Z_FILTERED}, {8, Z_DEFAULT_STRATEGY}, {8, Z_FILTERED},
                                {7, Z_DEFAULT_STRATEGY}, {7, Z_FILTERED}};
    const Pair* pairs = nullptr;
    size_t count = 0;
    switch (flg >> 6) {
        case 0: pairs = FASTEST; count = std::size(FASTEST); break;
        case 1: pairs = FAST; count = std::size(FAST); break;
        case 2: pairs = DEFAULT; count = std::size(DEFAULT); break;
        default: pairs = BEST; count = std::size(BEST); break;
    }
    for (const int window : windows)
        for (const int memory : MEMORY_ORDER)
            for (size_t i = 0; i < count && window != 0 && memory_fits(memory); ++i)
                if (first_block != 2 || pairs[i].strategy != Z_FIXED)
                    out.push_back(DeflateSettings{pairs[i].level, memory, pairs[i].strategy, window, {cmf, flg}});
}

}  // namespace

bool find_deflate_settings(const uint8_t* in, size_t size, const uint8_t* z, size_t z_size, DeflateSettings& found,
                           uint32_t& trials) {
    trials = 0;
    if (z_size < 3) return false;
    std::vector<DeflateSettings> list;
    candidates(z, z_size, size, list);
    uint8_t out[TRIAL_OUT];
    for (const DeflateSettings& s : list) {
        ++trials;
        size_t at = 0;
        // The two header bytes are the stream's own (see DeflateSettings).
        const bool ended = run_deflate(s, in, size, out, sizeof out, [&](const uint8_t* piece, size_t n) {
            if (n > z_size - at) return false;
            const size_t skip = at < 2 ? std::min(n, 2 - at) : 0;
            if (std::memcmp(piece + skip, z + at + skip, n - skip) != 0) return false;
            at += n;
            return true;
        });
        if (ended && at == z_size) {
            found = s;
            return true;
        }
    }
    return false;
}

bool deflate_with(const DeflateSettings& settings, const uint8_t* in, size_t size, size_t limit,
                  std::vector<uint8_t>& out) {
    out.resize(limit + 1);  // one byte more: a stream longer than `limit` is seen, not cut
    Deflater d;
    if (deflateInit2(&d.stream, settings.level, Z_DEFLATED, settings.window_bits, settings.mem_level, settings.strategy) != Z_OK)
        return false;
    d.open = true;
    size_t fed = 0;
    size_t at = 0;
    for (;;) {
        if (d.stream.avail_in == 0 && fed < size) {
            const size_t n = std::min(size - fed, MAX_FEED);
            d.stream.next_in = const_cast<Bytef*>(in + fed);
            d.stream.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        const size_t room = std::min(out.size() - at, MAX_FEED);
        d.stream.next_out = out.data() + at;
        d.stream.avail_out = static_cast<uInt>(room);
        const int r = deflate(&d.stream, fed == size ? Z_FINISH : Z_NO_FLUSH);
        const size_t got = room - d.stream.avail_out;
        at += got;
        if (r == Z_STREAM_END) break;
        if ((r != Z_OK && r != Z_BUF_ERROR) || (r == Z_BUF_ERROR && got == 0) || at == out.size()) {
            out.clear();
            return false;
        }
    }
    out.resize(at);
    if (at >= 2) {
        out[0] = settings.header[0];
        out[1] = settings.header[1];
    }
    return at <= limit;
}

std::string zlib_version_text() { return zlibVersion(); }

}  // namespace tilepress::detail
