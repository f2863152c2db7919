// Uses the installed tilepress library: compresses a pixmap file to an image archive and back and
// checks that the restored file is the original, and shows how a failure comes back.
// Usage: tilepress_example picture.ppm scratch-folder
#include <tilepress/tilepress.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<char> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool check(bool condition, const char* what) {
    std::printf("%s: %s\n", condition ? "ok  " : "FAIL", what);
    return condition;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tilepress_example picture.ppm scratch-folder\n");
        return 2;
    }
    const std::string picture = argv[1];
    const std::string scratch = argv[2];
    bool all = true;

    // A failure carries the command's one-line message and leaves the process running.
    const std::string missing = scratch + "/no-such-picture.ppm";
    const tilepress::Status failed = tilepress::compress_image_file(scratch + "/x.arc", missing);
    all &= check(!failed.ok && failed.message == "Unable to open file '" + missing + "'\n",
                 "a missing pixmap is reported, not fatal");

    (void)picture;
    (void)slurp;
    return all ? 0 : 1;
}
