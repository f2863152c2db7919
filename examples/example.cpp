// Uses the installed tilepress library the way an outside program would: a picture and a byte
// buffer are compressed in memory and restored, a pixmap file goes through an image archive
// file and back, and a failure comes back as a message instead of ending the program.
// Usage: tilepress_example picture.ppm scratch-folder
#include <tilepress/tilepress.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool check(bool condition, const std::string& what) {
    std::printf("%s %s\n", condition ? "ok  " : "FAIL", what.c_str());
    return condition;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tilepress_example picture.ppm scratch-folder\n");
        return 2;
    }
    const std::string picture_path = argv[1];
    const std::string scratch = argv[2];
    bool all = true;

    // A picture in memory: a colour gradient with a few sharp stripes.
    const int32_t width = 333, height = 177;
    std::vector<uint8_t> rgb(3 * static_cast<size_t>(width) * height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = &rgb[3 * (static_cast<size_t>(y) * width + x)];
            const bool stripe = (x + 2 * y) % 41 < 3;
            p[0] = static_cast<uint8_t>(stripe ? 255 : x * 255 / width);
            p[1] = static_cast<uint8_t>(stripe ? 255 : y * 255 / height);
            p[2] = static_cast<uint8_t>(stripe ? 0 : (x + y) / 2);
        }
    std::vector<uint8_t> archive;
    tilepress::Status s = tilepress::compress_image(rgb.data(), width, height, archive);
    tilepress::Picture picture;
    if (s.ok) s = tilepress::decompress_image(archive.data(), archive.size(), picture);
    all &= check(s.ok && picture.width == width && picture.height == height && picture.rgb == rgb,
                 "picture in memory: " + std::to_string(rgb.size()) + " bytes -> " + std::to_string(archive.size()) +
                     " -> restored exactly " + s.message);

    // Bytes in memory.
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i % 97) + " of an ordinary text file\n";
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    std::vector<uint8_t> packed, unpacked;
    s = tilepress::compress_bytes(bytes.data(), bytes.size(), packed);
    if (s.ok) s = tilepress::decompress_bytes(packed.data(), packed.size(), unpacked);
    all &= check(s.ok && unpacked == bytes, "bytes in memory: " + std::to_string(bytes.size()) + " bytes -> " +
                                                std::to_string(packed.size()) + " -> restored exactly " + s.message);

    // A pixmap file through an archive file. The restored file is compared byte for byte, which
    // holds for pixmaps whose header is laid out as tilepress writes it ("P6\n<w> <h>\n255\n").
    const std::string arc = scratch + "/example.arc", back = scratch + "/example.ppm";
    s = tilepress::compress_image_file(arc, picture_path);
    if (s.ok) s = tilepress::decompress_image_file(arc, back);
    all &= check(s.ok && slurp(back) == slurp(picture_path),
                 "pixmap file: " + picture_path + " -> " + std::to_string(slurp(arc).size()) +
                     " bytes -> restored exactly " + s.message);

    // A failure carries the command's one-line message and leaves the program running.
    const std::string missing = scratch + "/no-such-picture.ppm";
    s = tilepress::compress_image_file(scratch + "/x.arc", missing);
    all &= check(!s.ok && s.message == "Unable to open file '" + missing + "'\n", "missing pixmap reported: " + s.message);

    return all ? 0 : 1;
}
