// Read-only file mappings with a readable tail.
#include "image/file_map.hpp"

#include <sys/mman.h>
#include <unistd.h>

void FileMap::release() {
    if (base != nullptr) munmap(base, length);
    data = nullptr;
    size = 0;
    base = nullptr;
    length = 0;
}

bool map_file(FileMap& map, int fd, size_t size) {
    map.release();
    const long page_size = sysconf(_SC_PAGESIZE);
    if (page_size <= 0 || size == 0) return false;
    const size_t page = static_cast<size_t>(page_size);
    if (size > SIZE_MAX - FILE_MAP_TAIL - 2 * page) return false;
    const size_t file_pages = (size + page - 1) / page * page;
    const size_t length = file_pages + (FILE_MAP_TAIL + page - 1) / page * page;
    // Reserve the whole region as zero pages, then lay the file over its start: the tail past
    // the file's last page stays readable zeros (a mapping of the file alone would fault there).
    void* region = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return false;
    void* file = mmap(region, size, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd, 0);
    if (file == MAP_FAILED) {
        munmap(region, length);
        return false;
    }
    map.data = static_cast<const uint8_t*>(file);
    map.size = size;
    map.base = region;
    map.length = length;
    return true;
}
