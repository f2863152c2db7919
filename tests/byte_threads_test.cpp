// Byte mode with worker threads: the same archive bytes and the same restored bytes for every
// thread count, and the same answer to cut and damaged archives, in memory and through files.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "tilepress/tilepress.h"

using test_support::file_exists;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// 0: every online core. Under an emulator (the cross checks) every thread started costs memory
// that the emulator never gives back, gigabytes over these tests, so the counts stop at 8 there;
// what the emulated targets check is the bytes, the same for every count.
const std::vector<unsigned> THREAD_COUNTS =
    test_support::under_emulator() ? std::vector<unsigned>{1, 2, 3, 8} : std::vector<unsigned>{1, 2, 3, 8, 64, 0};

// Blocks of different kinds in turn (text-like, one value, noise), the kind changing inside
// blocks as well as at their edges, so each archive mixes coded, run and stored records.
std::vector<uint8_t> mixed(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t region = (i / 37000) % 3;
        out[i] = region == 0 ? static_cast<uint8_t>("etaoin shrdlu"[rng() % 13])
                 : region == 1 ? 0x20
                               : static_cast<uint8_t>(rng());
    }
    return out;
}

struct Restored {
    tilepress::Status status;
    std::vector<uint8_t> bytes;
};

Restored restore(const std::vector<uint8_t>& archive, unsigned threads) {
    Restored r;
    const tilepress::Options options{threads};
    r.status = tilepress::decompress_bytes(archive.data(), archive.size(), r.bytes, "a.tpb", options);
    return r;
}

}  // namespace

TEST(ByteThreads, archives_and_restored_bytes_are_the_same_for_every_thread_count) {
    const size_t sizes[] = {0, 1, 49999, 50000, 50001, 99999, 100000, 100001, 199999, 200000, 200001, 7 * 50000 + 123, 20 * 50000};
    for (const size_t n : sizes) {
        SCOPED_TRACE(testing::Message() << n << " bytes");
        const std::vector<uint8_t> data = mixed(n, static_cast<unsigned>(n));
        std::vector<uint8_t> reference;
        ASSERT_TRUE(tilepress::compress_bytes(data.data(), data.size(), reference).ok);
        ASSERT_EQ(restore(reference, 1).bytes, data);
        for (const unsigned threads : THREAD_COUNTS) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            std::vector<uint8_t> archive = {0xAA};  // replaced, not appended to
            const tilepress::Status s = tilepress::compress_bytes(data.data(), data.size(), archive, {threads});
            ASSERT_TRUE(s.ok) << s.message;
            EXPECT_EQ(archive, reference);
            for (const unsigned decoders : THREAD_COUNTS) {
                const Restored r = restore(archive, decoders);
                ASSERT_TRUE(r.status.ok) << decoders << " decoding threads: " << r.status.message;
                ASSERT_EQ(r.bytes, data) << decoders << " decoding threads";
            }
        }
    }
}

TEST(ByteThreads, a_huge_thread_count_is_held_to_a_workable_number) {
    // A count far beyond any machine's threads: the same archive, not a refused thread start.
    const std::vector<uint8_t> data = mixed(3 * 50000 + 9, 10);
    std::vector<uint8_t> reference;
    ASSERT_TRUE(tilepress::compress_bytes(data.data(), data.size(), reference).ok);
    std::vector<uint8_t> archive;
    ASSERT_TRUE(tilepress::compress_bytes(data.data(), data.size(), archive, {1000000}).ok);
    EXPECT_EQ(archive, reference);
    const Restored r = restore(archive, 1000000);
    ASSERT_TRUE(r.status.ok) << r.status.message;
    EXPECT_EQ(r.bytes, data);
}

TEST(ByteThreads, cut_and_damaged_archives_give_what_one_thread_gives) {
    const std::vector<uint8_t> data = mixed(12 * 50000 + 777, 11);
    std::vector<uint8_t> archive;
    ASSERT_TRUE(tilepress::compress_bytes(data.data(), data.size(), archive).ok);

    // Record starts, to cut at and around them.
    std::vector<size_t> starts;
    for (size_t at = 0; at < archive.size();) {
        starts.push_back(at);
        const uint32_t field = archive[at + 1] | archive[at + 2] << 8 | archive[at + 3] << 16 | archive[at + 4] << 24;
        at += archive[at] == 1 ? 6 : 5 + field;
    }
    ASSERT_EQ(starts.size(), 13u);

    std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
    std::mt19937 rng(12);
    for (const size_t start : starts)
        for (const size_t cut : {start, start + 1, start + 5, start + 6, start + 100})
            if (cut <= archive.size())
                cases.push_back({"cut at " + std::to_string(cut), {archive.begin(), archive.begin() + cut}});
    for (int i = 0; i < 30; ++i) {
        std::vector<uint8_t> flipped = archive;
        const size_t at = rng() % flipped.size();
        flipped[at] ^= static_cast<uint8_t>(1 + rng() % 255);
        cases.push_back({"byte " + std::to_string(at) + " changed", flipped});
    }
    // A record in the middle that does not decode, records after it that do.
    std::vector<uint8_t> bad_middle(archive.begin(), archive.begin() + starts[6]);
    bad_middle.insert(bad_middle.end(), {0x00, 0x03, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x01});
    bad_middle.insert(bad_middle.end(), archive.begin() + starts[6], archive.end());
    cases.push_back({"record 6 does not decode", bad_middle});
    // An empty stored record in the middle ends the archive.
    std::vector<uint8_t> early_end(archive.begin(), archive.begin() + starts[4]);
    early_end.insert(early_end.end(), {0x02, 0x00, 0x00, 0x00, 0x00});
    early_end.insert(early_end.end(), archive.begin() + starts[4], archive.end());
    cases.push_back({"empty stored record 4", early_end});
    cases.push_back({"text", test_support::bytes_of("not an archive at all, only unknown tags")});

    for (const auto& [name, damaged] : cases) {
        SCOPED_TRACE(name);
        const Restored one = restore(damaged, 1);
        for (const unsigned threads : THREAD_COUNTS) {
            const Restored r = restore(damaged, threads);
            EXPECT_EQ(r.status.code, one.status.code) << threads << " threads";
            EXPECT_EQ(r.status.message, one.status.message) << threads << " threads";
            ASSERT_EQ(r.bytes, one.bytes) << threads << " threads";
        }
    }
}

TEST(ByteThreads, file_functions_write_the_same_files_for_every_thread_count) {
    TempDir dir;
    const std::vector<uint8_t> data = mixed(9 * 50000 + 5, 13);
    write_file(dir.file("in"), data);
    ASSERT_TRUE(tilepress::compress_byte_file(dir.file("ref.tpb"), dir.file("in")).ok);
    const std::vector<uint8_t> reference = read_file(dir.file("ref.tpb"));
    // The archive cut inside its fifth record: the first four records' bytes, then the message.
    std::vector<uint8_t> cut;
    {
        size_t at = 0;
        for (int record = 0; record < 4; ++record) {
            const uint32_t field = reference[at + 1] | reference[at + 2] << 8 | reference[at + 3] << 16 |
                                   reference[at + 4] << 24;
            at += reference[at] == 1 ? 6 : 5 + field;
        }
        cut.assign(reference.begin(), reference.begin() + at + 3);
    }
    write_file(dir.file("cut.tpb"), cut);
    write_file(dir.file("text"), std::string("plain text, not an archive"));
    const std::string damaged = "Error loading archive '" + dir.file("cut.tpb") + "'\n";

    for (const unsigned threads : THREAD_COUNTS) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        const tilepress::Options options{threads};
        ASSERT_TRUE(tilepress::compress_byte_file(dir.file("a.tpb"), dir.file("in"), options).ok);
        EXPECT_EQ(read_file(dir.file("a.tpb")), reference);
        ASSERT_TRUE(tilepress::decompress_byte_file(dir.file("a.tpb"), dir.file("out"), options).ok);
        EXPECT_EQ(read_file(dir.file("out")), data);

        const tilepress::Status c = tilepress::decompress_byte_file(dir.file("cut.tpb"), dir.file("cut.out"), options);
        EXPECT_EQ(c.message, damaged);
        EXPECT_EQ(read_file(dir.file("cut.out")), std::vector<uint8_t>(data.begin(), data.begin() + 4 * 50000));

        write_file(dir.file("kept"), std::string("old"));
        const tilepress::Status t = tilepress::decompress_byte_file(dir.file("text"), dir.file("kept"), options);
        EXPECT_EQ(t.message, "Error loading archive '" + dir.file("text") + "'\n");
        EXPECT_EQ(read_file(dir.file("kept")), test_support::bytes_of("old"));

        const tilepress::Status full = tilepress::compress_byte_file("/dev/full", dir.file("in"), options);
        EXPECT_EQ(full.message, "Unable to write file '/dev/full'\n");
        const tilepress::Status folder = tilepress::compress_byte_file(dir.file("f.tpb"), dir.path.string(), options);
        EXPECT_EQ(folder.message, "Unable to read file '" + dir.path.string() + "'\n");
        EXPECT_FALSE(file_exists(dir.file("f.tpb")));
    }
}
