// Command-line front end: checks the four arguments, dispatches on their first characters.
#include "cli/cli.hpp"

#include <cstdio>
#include <string>

#include "tilepress/tilepress.h"

namespace {

void print_usage() {
    std::fputs("Compression usage: *.exe  c  i|b  archive file\n", stdout);
    std::fflush(stdout);
    std::fputs("Decompression usage: *.exe d i|b archive file\n", stdout);
    std::fflush(stdout);
}

// Turns a library result into the process status; the message goes out exactly as the library
// built it, with no newline added here.
int finish(const tilepress::Status& status) {
    if (status.ok) return 0;
    std::fputs(status.message.c_str(), stderr);
    std::fflush(stderr);
    return 1;
}

}  // namespace

int cli_run(int argc, const char* const* argv) {
    // The program name counts too, so four user arguments make argc 5.
    if (argc != 5) {
        print_usage();
        return 0;
    }
    // Only first characters count, so "compress" acts as "c"; an empty argument yields the
    // terminating zero, which matches no letter.
    const char operation = argv[1][0];
    const char mode = argv[2][0];
    // Past this check the operation is 'c' or 'd', so the conditionals below can take anything but
    // 'c' as decompression.
    if (operation != 'c' && operation != 'd') {
        print_usage();
        return 0;
    }
    const std::string archive = argv[3];
    const std::string file = argv[4];
    if (mode == 'i')
        return finish(operation == 'c' ? tilepress::compress_image_file(archive, file)
                                       : tilepress::decompress_image_file(archive, file));
    if (mode == 'b')
        return finish(operation == 'c' ? tilepress::compress_byte_file(archive, file)
                                       : tilepress::decompress_byte_file(archive, file));
    return 0;  // any other mode letter: nothing at all
}
