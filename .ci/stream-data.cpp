// Writes SIZE bytes of made-up content to standard output, the same for the same SEED: stretches
// of text, of one value and of noise in turn, so that byte mode makes coded, run and stored
// records. About 2 GB/s, so that it never slows the pipe it feeds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: stream-data SIZE SEED\n");
        return 2;
    }
    unsigned long long left = std::strtoull(argv[1], nullptr, 10);
    uint64_t state = std::strtoull(argv[2], nullptr, 10) * 0x9E3779B97F4A7C15ull + 1;
    constexpr size_t STRETCH = 90001;
    const char words[] = "the quick brown fox jumps over a lazy dog, then a slow one ";
    std::vector<unsigned char> stretch(STRETCH + 8);
    std::vector<unsigned char> text(STRETCH + 64);
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<unsigned char>(words[(i * 7 + i / 61) % 59]);
    for (unsigned long long k = 0; left > 0; ++k) {
        const unsigned region = static_cast<unsigned>(k % 3);
        if (region == 0) {  // text, from a point that moves
            std::memcpy(stretch.data(), text.data() + k % 64, STRETCH);
        } else if (region == 1) {
            std::memset(stretch.data(), static_cast<int>(k & 0xFF), STRETCH);
        } else {  // noise
            for (size_t i = 0; i < STRETCH; i += 8) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                std::memcpy(stretch.data() + i, &state, 8);
            }
        }
        const size_t n = left < STRETCH ? static_cast<size_t>(left) : STRETCH;
        if (std::fwrite(stretch.data(), 1, n, stdout) != n) return 1;
        left -= n;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
