// Helpers shared by the entropy coder tests: hex literals and a bit packer for hand-made headers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace entropy_test {

// "B0 62 E0 03" -> {0xB0, 0x62, 0xE0, 0x03}
inline std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size() + 1;) {
        while (i < text.size() && text[i] == ' ') ++i;
        if (i >= text.size()) break;
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Packs (value, bit count) fields least significant bit first into whole bytes.
inline std::vector<uint8_t> pack_bits(const std::vector<std::pair<uint32_t, uint32_t>>& fields) {
    std::vector<uint8_t> out;
    uint64_t position = 0;
    for (const auto& [value, count] : fields) {
        for (uint32_t j = 0; j < count; ++j, ++position) {
            if (position / 8 >= out.size()) out.push_back(0);
            if ((value >> j) & 1) out[position / 8] = static_cast<uint8_t>(out[position / 8] | 1u << (position % 8));
        }
    }
    return out;
}

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace entropy_test
