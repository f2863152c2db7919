// Frames whose headers claim more than an archive can hold or than the restore promises: tpz
// refuses them from what it has read, with memory capped, long before it has buffered or reserved
// what they claim.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "capped_run.hpp"
#include "tilepress/frame.h"
#include "tpz_support.hpp"

using namespace tpz_test;

namespace {

void put_le(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// The 44-byte header of an image frame claiming an archive of `archive_size` bytes and no records
// (its checksums are never reached).
std::string image_frame_header(uint64_t archive_size) {
    std::string h = "\x89TPZ";
    h += '\x01';  // version
    h += '\x01';  // an image archive
    h += '\x01';  // from a pixmap
    h += '\x00';  // flags
    put_le(h, 1000, 8);          // original size
    put_le(h, archive_size, 8);  // archive size
    put_le(h, 0, 4);             // records
    put_le(h, 0, 8);             // content checksum
    put_le(h, 0, 8);             // frame checksum
    return h;
}

// Runs `tpz args` with memory and time capped, its standard input a socket fed `head` and then
// zeros for as long as tpz reads them: an endless pipe, which only the header can stop.
TpzRun run_on_endless_input(const std::vector<std::string>& args, const std::string& head) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return TpzRun{};
    std::thread feeder([&] {
        const std::string zeros(1 << 16, '\0');
        bool open = send(ends[1], head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
        while (open) open = send(ends[1], zeros.data(), zeros.size(), MSG_NOSIGNAL) > 0;
    });
    RunSetup setup;
    setup.stdin_fd = ends[0];
    setup.child_setup = test_support::cap_child;
    const TpzRun r = run_tpz(args, setup);
    shutdown(ends[0], SHUT_RDWR);  // the feeder's next send fails
    feeder.join();
    close(ends[0]);
    close(ends[1]);
    return r;
}

// An image archive of a `width` x `height` picture in `tile_width` x `tile_height` tiles, each
// tile three run planes of value 0 (as long as the tile has pixels) and weights of 0: small,
// whatever the picture, and valid as far as its records go.
std::string run_plane_archive(uint32_t width, uint32_t height, uint32_t tile_width, uint32_t tile_height) {
    const uint32_t length_bits = uint64_t{tile_width} * tile_height > 25000 ? 26 : 15;
    std::string side;
    uint64_t bits = 0;
    uint32_t filled = 0;
    auto put = [&](uint32_t value, uint32_t n) {
        bits |= static_cast<uint64_t>(value) << filled;
        filled += n;
        while (filled >= 16) {
            put_le(side, bits & 0xFFFF, 2);
            bits >>= 16;
            filled -= 16;
        }
    };
    for (uint32_t y = 0; y < height; y += tile_height)
        for (uint32_t x = 0; x < width; x += tile_width) {
            const uint32_t n = std::min(tile_width, width - x) * std::min(tile_height, height - y);
            for (int c = 0; c < 3; ++c) {
                put(1, 1);  // not entropy coded
                put(0, 1);  // a run
                put(0, 8);  // of zeros
                if (length_bits > 16) {
                    put(n >> 16, length_bits - 16);
                    put(n & 0xFFFF, 16);
                } else {
                    put(n, length_bits);
                }
            }
            for (int w = 0; w < 9; ++w) put(4096, 13);
        }
    if (filled > 0) put_le(side, bits, 2);
    std::string archive;
    put_le(archive, 0, 2);
    put_le(archive, width, 2);
    put_le(archive, height, 2);
    put_le(archive, tile_width, 2);
    put_le(archive, tile_height, 2);
    put_le(archive, side.size(), 4);
    archive += side;
    put_le(archive, 0, 4);  // no payload: run planes have none
    return archive;
}

// The archive in a valid frame (from a pixmap of the plain header), its content checksum that
// of a black picture (`black`) or none.
std::string framed(const std::string& archive, uint32_t width, uint32_t height, bool black = false) {
    tilepress::FrameInfo info;
    info.kind = tilepress::FrameKind::image;
    info.source = tilepress::SourceFormat::pixmap;
    const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    info.original_size = header.size() + 3 * uint64_t{width} * height;
    if (black) {
        const std::vector<uint8_t> pixels(3 * size_t{width} * height, 0);
        info.content_checksum = tilepress::content_checksum_picture(pixels.data(), static_cast<int32_t>(width),
                                                                    static_cast<int32_t>(height), {});
    }
    std::vector<uint8_t> out;
    const tilepress::Status s =
        tilepress::wrap_frame(info, reinterpret_cast<const uint8_t*>(archive.data()), archive.size(), out);
    return s.ok ? text_of(out) : std::string();
}

// A frame of a black picture in run planes: restores within the bounds.
std::string black_frame(uint32_t width, uint32_t height, uint32_t tile_width, uint32_t tile_height) {
    return framed(run_plane_archive(width, height, tile_width, tile_height), width, height, true);
}

}  // namespace

TEST(TpzBounds, tiles_larger_than_the_restore_keeps_to_are_refused_before_anything_is_reserved) {
    const struct {
        const char* name;
        uint32_t width, height, tile_width, tile_height;
        bool scratch;  // one tile's scratch is over the limit (else only the window is)
    } cases[] = {
        {"20000 x 20000 in tiles of 8000 x 8000", 20000, 20000, 8000, 8000, true},
        {"65535 x 65535 in tiles of 8191 x 8191", 65535, 65535, 8191, 8191, true},
        // The window of one row of tiles is small; one tile's scratch is not.
        {"one tile of 4000 x 4000", 4000, 4000, 4000, 4000, true},
        // Tiles whose scratch fits, but two rows of them across the picture do not.
        {"65535 x 1000 in tiles of 2000 x 400", 65535, 1000, 2000, 400, false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("hostile.ppm.tpz");
        const std::string frame = framed(run_plane_archive(c.width, c.height, c.tile_width, c.tile_height), c.width, c.height);
        ASSERT_FALSE(frame.empty());
        test_support::write_file(path, frame);
        RunSetup capped;
        capped.child_setup = test_support::cap_child;
        for (const std::string mode : {"-t", "-dc", "-l"}) {
            if (mode == "-l" && !c.scratch) continue;  // a listing needs no window
            const TpzRun r = run_tpz({mode, path}, capped);
            EXPECT_EQ(r.status, 1) << mode;
            EXPECT_EQ(r.err, "tpz: " + path + ": restored size over the limit set\n") << mode;
        }
        // The bare archive through the four-argument command, which rebuilds the whole picture
        // (no window): refused before the picture is reserved.
        if (!c.scratch) continue;
        const std::string archive = dir.file("hostile.arc");
        test_support::write_file(archive, run_plane_archive(c.width, c.height, c.tile_width, c.tile_height));
        const test_support::RunResult bare = test_support::run_capped({"d", "i", archive, dir.file("out.ppm")});
        EXPECT_EQ(bare.status, 1);
        EXPECT_EQ(bare.err, "Restored size over the limit (error loading '" + archive + "')\n");
        EXPECT_FALSE(test_support::file_exists(dir.file("out.ppm")));
    }
}

TEST(TpzBounds, run_plane_frames_within_the_bounds_restore) {
    // The fixture of the test above, at tile sizes the encoder chooses: black pictures.
    const struct {
        uint32_t width, height, tile_width, tile_height;
    } cases[] = {{300, 200, 128, 80}, {1200, 800, 573, 381}, {600, 500, 255, 159}};
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tile_width) + " x " + std::to_string(c.tile_height));
        const std::string path = dir.file("black.ppm.tpz");
        const std::string frame = black_frame(c.width, c.height, c.tile_width, c.tile_height);
        ASSERT_FALSE(frame.empty());
        test_support::write_file(path, frame);
        const TpzRun r = run_tpz({"-dc", path});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string header = "P6\n" + std::to_string(c.width) + " " + std::to_string(c.height) + "\n255\n";
        EXPECT_EQ(r.out, header + std::string(3 * size_t{c.width} * c.height, '\0'));
    }
}

TEST(TpzBounds, the_widest_pictures_in_the_encoders_tallest_tiles_are_tested_within_the_limits) {
    // Two rows of 254-row tiles across 65535 pixels (efforts 3 and 4 choose them for 508 rows),
    // and one row of 381-row tiles: the largest windows an encoder's archive needs.
    const struct {
        uint32_t width, height, tile_width, tile_height;
    } cases[] = {{65535, 508, 573, 254}, {65535, 381, 573, 381}};
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.height) + " rows in tiles of " + std::to_string(c.tile_height));
        const std::string path = dir.file("wide.ppm.tpz");
        const std::string frame = black_frame(c.width, c.height, c.tile_width, c.tile_height);
        ASSERT_FALSE(frame.empty());
        test_support::write_file(path, frame);
        RunSetup capped;
        capped.child_setup = test_support::cap_child;
        const TpzRun r = run_tpz({"-t", path}, capped);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
}

TEST(TpzBounds, image_frames_claiming_more_than_an_archive_can_hold_are_refused_from_their_header) {
    const uint64_t largest = 18 + 2 * uint64_t{UINT32_MAX};
    // An image archive's own sizes: nothing in the side stream, no payload (an empty picture).
    std::string empty_archive;
    put_le(empty_archive, 0, 2);
    put_le(empty_archive, 0, 8);
    put_le(empty_archive, 0, 4);
    put_le(empty_archive, 0, 4);
    const struct {
        const char* name;
        std::string head;
    } cases[] = {
        {"a claim of 2^40 bytes", image_frame_header(uint64_t{1} << 40)},
        {"one byte over the largest archive", image_frame_header(largest + 1)},
        {"fewer bytes than an archive's own header", image_frame_header(17)},
        // Within what an archive may be, but the archive's own sizes say 18 bytes.
        {"the largest archive, whose sizes say otherwise", image_frame_header(largest) + empty_archive},
        {"3 GB, whose sizes say otherwise", image_frame_header(uint64_t{3} << 30) + empty_archive},
    };
    for (const auto& c : cases) {
        for (const char* mode : {"-t", "-dc", "-l"}) {
            SCOPED_TRACE(std::string(c.name) + " with " + mode);
            const TpzRun r = run_on_endless_input({mode}, c.head);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "tpz: (stdin): damaged frame (frame checksum mismatch)\n");
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST(TpzBounds, a_regular_file_shorter_than_its_frame_claims_is_cut_short) {
    TempDir dir;
    const std::string path = dir.file("short.tpz");
    std::string archive;
    put_le(archive, 0, 2);
    put_le(archive, 0, 8);
    put_le(archive, 0, 4);
    put_le(archive, uint64_t{1} << 30, 4);  // a payload of 1 GB, of which none follows
    test_support::write_file(path, image_frame_header(18 + (uint64_t{1} << 30)) + archive);
    RunSetup capped;
    capped.child_setup = test_support::cap_child;
    const TpzRun r = run_tpz({"-t", path}, capped);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tpz: " + path + ": cut short\n");
}

TEST(TpzBounds, the_in_memory_frame_reader_refuses_the_same_claims_at_the_header) {
    const uint64_t largest = 18 + 2 * uint64_t{UINT32_MAX};
    for (const uint64_t claim : {uint64_t{1} << 40, largest + 1, uint64_t{UINT64_MAX} - 100}) {
        SCOPED_TRACE(claim);
        const std::string frame = image_frame_header(claim) + std::string(4096, '\0');
        tilepress::FrameInfo info;
        const tilepress::Status s =
            tilepress::read_frame(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), info, "x");
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.code, tilepress::ErrorCode::frame_damaged);
    }
}
