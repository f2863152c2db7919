// Frames whose headers claim more than an archive can hold or than the restore promises: tpz
// refuses them from what it has read, with memory capped, long before it has buffered or reserved
// what they claim.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "capped_run.hpp"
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

}  // namespace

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
