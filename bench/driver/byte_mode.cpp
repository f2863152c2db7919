// Whole-process driver for byte mode with worker threads, for timing from outside the process:
//   tilepress_byte_mode c|d THREADS ARCHIVE FILE
// compresses FILE into ARCHIVE (c) or restores FILE from ARCHIVE (d) with THREADS workers
// (0: every online core), prints any failure's message and ends with status 1 after one.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tilepress/tilepress.h"

int main(int argc, char** argv) {
    if (argc != 5 || (argv[1][0] != 'c' && argv[1][0] != 'd')) {
        std::fputs("usage: tilepress_byte_mode c|d THREADS ARCHIVE FILE\n", stderr);
        return 2;
    }
    const tilepress::Options options{static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10))};
    const tilepress::Status status = argv[1][0] == 'c'
                                         ? tilepress::compress_byte_file(argv[3], argv[4], options)
                                         : tilepress::decompress_byte_file(argv[3], argv[4], options);
    if (!status.ok) std::fputs(status.message.c_str(), stderr);
    return status.ok ? 0 : 1;
}
