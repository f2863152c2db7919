// Writes the generated pictures that .ci/simd-check compresses with and without the SIMD twins:
//   simd-pictures DIR
// Smooth gradients with noise (photograph-like, many escapes at high noise), flat panels with
// text-like strokes (screenshot-like), pure noise, and odd sizes that leave vector-path tails.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Advances s by a fixed odd step and returns a mixed copy of it, so s is the generator's whole
// state and one seed gives the same pictures on each run.
uint64_t next(uint64_t& s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Writes a binary PPM and needs px to hold 3 * w * h bytes, as the header promises them. The file
// is closed even after a short write, and a failed close counts as failure too.
bool write(const std::string& path, int w, int h, const std::vector<uint8_t>& px) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fprintf(f, "P6\n%d %d\n255\n", w, h);
    const bool ok = std::fwrite(px.data(), 1, px.size(), f) == px.size();
    return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> smooth(int w, int h, int noise, uint64_t seed) {
    std::vector<uint8_t> px(3 * static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                // A triangle wave with slopes that differ per channel: base 250 folds back to 150,
                // so v stays within 0 to 240 before the noise.
                const int base = (x * (3 + c) + y * 2) % 400;
                int v = (base < 200 ? base : 400 - base) + 20 * c;
                if (noise > 0) v += static_cast<int>(next(seed) % (2 * noise + 1)) - noise;
                px[3 * (static_cast<size_t>(y) * w + x) + c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
    return px;
}

std::vector<uint8_t> screen(int w, int h) {
    std::vector<uint8_t> px(3 * static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[3 * (static_cast<size_t>(y) * w + x)];
            const bool panel = (x / 97 + y / 61) % 2 == 0;
            // Strokes fill rows 2 to 8 of each 14-row band and two columns in every 11; the band
            // number shifts the pattern sideways. In band 0, x = 8 gives 56 % 11 = 1, a stroke.
            const bool stroke = (y % 14) < 9 && (y % 14) > 1 && ((x * 7 + y / 14 * 13) % 11) < 2;
            p[0] = stroke ? 0 : panel ? 240 : 30;
            p[1] = stroke ? 0 : panel ? 240 : 60;
            p[2] = stroke ? 0 : panel ? 235 : 120;
        }
    return px;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    struct Smooth { int w, h, noise; };
    const Smooth smooths[] = {{1920, 1080, 3}, {1001, 77, 40}, {383, 241, 255}, {257, 161, 9}, {1, 300, 5}, {300, 1, 5}, {1, 1, 0}};
    bool ok = true;
    uint64_t seed = 1;
    // The &= still calls write after a failure, so one bad file doesn't stop the rest.
    for (const Smooth& s : smooths)
        ok &= write(dir + "/smooth-" + std::to_string(s.w) + "x" + std::to_string(s.h) + "-" + std::to_string(s.noise) + ".ppm",
                    s.w, s.h, smooth(s.w, s.h, s.noise, seed++));
    ok &= write(dir + "/screen-1283x721.ppm", 1283, 721, screen(1283, 721));
    std::vector<uint8_t> noise(3 * 517 * 203);
    for (auto& b : noise) b = static_cast<uint8_t>(next(seed));
    ok &= write(dir + "/noise-517x203.ppm", 517, 203, noise);
    return ok ? 0 : 1;
}
