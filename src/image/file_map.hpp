// A whole regular file mapped read-only into memory: the pixmap and archive readers take their
// bytes straight from the page cache instead of copying them into a fresh buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

struct FileMap {
    const uint8_t* data = nullptr;  // the file's first byte
    size_t size = 0;                // the file's length in bytes
    void* base = nullptr;           // the mapped region (file and readable tail)
    size_t length = 0;

    FileMap() = default;
    FileMap(const FileMap&) = delete;
    FileMap& operator=(const FileMap&) = delete;
    FileMap(FileMap&& other) noexcept { *this = std::move(other); }
    FileMap& operator=(FileMap&& other) noexcept {
        if (this != &other) {
            release();
            data = std::exchange(other.data, nullptr);
            size = std::exchange(other.size, 0);
            base = std::exchange(other.base, nullptr);
            length = std::exchange(other.length, 0);
        }
        return *this;
    }
    ~FileMap() { release(); }
    void release();
};

// Bytes readable after a mapped file's last byte (zeros), so that vector loads near the end of
// the data stay inside the mapping.
constexpr size_t FILE_MAP_TAIL = 4096;

// Maps `size` (> 0) bytes of the regular file open as `fd`, with FILE_MAP_TAIL readable bytes
// after them. False, with `map` empty, when the system cannot map it; the caller then reads the
// file instead.
[[nodiscard]] bool map_file(FileMap& map, int fd, size_t size);
