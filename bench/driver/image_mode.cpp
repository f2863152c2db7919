// Whole-process driver for image mode with worker threads, for timing from outside the process:
//   tilepress_image_mode c|d THREADS ARCHIVE PIXMAP
// compresses PIXMAP into ARCHIVE (c) or restores PIXMAP from ARCHIVE (d) through the library's
// file functions with THREADS workers (0: every online core); prints any failure's message and
// ends with status 1 after one.
#include <cstdio>
#include <cstdlib>

#include "tilepress/tilepress.h"

int main(int argc, char** argv) {
    if (argc != 5 || (argv[1][0] != 'c' && argv[1][0] != 'd')) {
        std::fputs("usage: tilepress_image_mode c|d THREADS ARCHIVE PIXMAP\n", stderr);
        return 2;
    }
    tilepress::Options options;
    options.threads = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    const tilepress::Status status = argv[1][0] == 'c' ? tilepress::compress_image_file(argv[3], argv[4], options)
                                                       : tilepress::decompress_image_file(argv[3], argv[4], options);
    if (!status.ok) std::fputs(status.message.c_str(), stderr);
    return status.ok ? 0 : 1;
}
