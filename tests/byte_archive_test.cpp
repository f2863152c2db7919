// Byte archive: record layout, damaged and cut archives, file errors, and round trips.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <vector>

#include "bytes/byte_archive.hpp"
#include "entropy/entropy.hpp"
#include "test_support.hpp"

using namespace tilepress::detail;

using test_support::read_file;
using test_support::run_tilepress;
using test_support::TempDir;
using test_support::write_file;

namespace {

// EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
// value. After a failure the caller still gets whatever was written.
std::vector<uint8_t> archive_of(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> archive;
    const Status s = byte_compress_memory(data.data(), data.size(), archive);
    EXPECT_TRUE(s.ok) << s.message;
    return archive;
}

// Status and bytes are kept together because a failed restore still delivers the records before
// the damage, and the tests check both.
struct Restored {
    Status status;
    std::vector<uint8_t> bytes;
};

Restored restore(const std::vector<uint8_t>& archive) {
    Restored r;
    // A fresh copy normally lacks the spare capacity that appending leaves behind, so a read past
    // the end of the archive is easier for a memory checker to catch.
    const std::vector<uint8_t> exact(archive);
    r.status = byte_decompress_memory(exact.data(), exact.size(), r.bytes, "a.arc");
    return r;
}

std::vector<uint8_t> cat(std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A file of mixed content: text-like, runs and noise, in blocks of different kinds.
std::vector<uint8_t> mixed_file(std::mt19937& rng, size_t n) {
    // The content changes every 20000 bytes, out of step with the 50000-byte blocks. Block 0 holds
    // 20000 bytes of text, 20000 of 0x55 and 10000 of noise; bytes 100000 to 119999 are all noise.
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t region = (i / 20000) % 3;
        out[i] = region == 0 ? static_cast<uint8_t>("etaoin shrdlu "[rng() % 14])
                 : region == 1 ? 0x55
                               : static_cast<uint8_t>(rng());
    }
    return out;
}

// Matches the archive name that restore() passes in; the newline is part of the message.
const std::string kDamaged = "Error loading archive 'a.arc'\n";

TEST(ByteArchive, record_layouts) {
    std::mt19937 rng(1);
    std::vector<uint8_t> noise(1000);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> run50001(50001, 0x7E);
    struct Case { const char* name; std::vector<uint8_t> data; std::vector<uint8_t> archive; };
    // Tag 1 is a run: the value, then a 4-byte little-endian count, so 50000 = 0xC350 is written
    // 50 C3 00 00. Tag 2 is a stored block: a 4-byte length, then the bytes. A single leftover
    // byte is stored, while two equal bytes already make a run. An empty input gives an empty
    // archive, with no header or end mark.
    const Case cases[] = {
        {"empty", {}, {}},
        {"full_block_run", std::vector<uint8_t>(50000, 0x7E), {0x01, 0x7E, 0x50, 0xC3, 0x00, 0x00}},
        {"one_byte_left_over", run50001, {0x01, 0x7E, 0x50, 0xC3, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x7E}},
        {"two_equal", {9, 9}, {0x01, 0x09, 0x02, 0x00, 0x00, 0x00}},
        {"two_different", {9, 8}, {0x02, 0x02, 0x00, 0x00, 0x00, 0x09, 0x08}},
        {"incompressible", noise, cat({{0x02, 0xE8, 0x03, 0x00, 0x00}, noise})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(archive_of(c.data), c.archive);
        const Restored r = restore(c.archive);
        EXPECT_TRUE(r.status.ok) << r.status.message;
        EXPECT_EQ(r.bytes, c.data);
    }
}

TEST(ByteArchive, coded_records_hold_an_entropy_block_of_the_block) {
    std::mt19937 rng(2);
    std::vector<uint8_t> data(70000);
    // About three quarters of the bytes are zero and the rest spread over 64 values, so a block is
    // neither a single run nor incompressible and gets coded.
    for (auto& b : data) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 64 : 0);
    const std::vector<uint8_t> archive = archive_of(data);
    size_t at = 0;
    size_t restored = 0;
    for (const uint32_t block : {50000u, 20000u}) {
        ASSERT_LT(at + 5, archive.size());
        ASSERT_EQ(archive[at], 0x00) << "coded";
        // The length counts the payload only, so the next record starts 5 + length bytes further
        // on.
        const uint32_t length = archive[at + 1] | archive[at + 2] << 8 | archive[at + 3] << 16 | archive[at + 4] << 24;
        ASSERT_LT(length, block);
        std::vector<uint8_t> payload(archive.begin() + at + 5, archive.begin() + at + 5 + length);
        std::vector<uint8_t> out(block);
        // The payload is a plain entropy block that decodes on its own, with the block size
        // supplied by the caller because the record does not hold it.
        ASSERT_EQ(entropy_decompress(out.data(), block, payload.data(), length), block);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + restored));
        at += 5 + length;
        restored += block;
    }
    // The last record ends the archive; nothing follows it.
    EXPECT_EQ(at, archive.size());
}

TEST(ByteArchive, round_trips_files_of_every_size_class) {
    std::mt19937 rng(3);
    // The larger sizes sit on and beside the 50000-byte block edge; 170003 gives three full blocks
    // and a short one of 20003.
    for (size_t n : {size_t{1}, size_t{2}, size_t{3}, size_t{1499}, size_t{1500}, size_t{49999}, size_t{50000},
                     size_t{50001}, size_t{100000}, size_t{170003}}) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        const std::vector<uint8_t> data = mixed_file(rng, n);
        const Restored r = restore(archive_of(data));
        ASSERT_TRUE(r.status.ok) << r.status.message;
        EXPECT_EQ(r.bytes, data);
    }
}

TEST(ByteArchive, special_records) {
    const std::vector<uint8_t> run = {0x01, 0x41, 0x03, 0x00, 0x00, 0x00};
    const std::vector<uint8_t> stored = {0x02, 0x02, 0x00, 0x00, 0x00, 0x61, 0x62};
    struct Case { const char* name; std::vector<uint8_t> archive; std::vector<uint8_t> bytes; bool ok; };
    // An unknown tag is skipped as one byte. A zero length means something different for each tag:
    // a run adds nothing, a stored record ends the archive successfully, a coded record is damage.
    // The reader accepts lengths up to 60000 (0xEA60), more than the 50000 the writer uses, and
    // rejects 60001. The stored_too_long row supplies all its bytes, so only the length can cause
    // the error.
    const Case cases[] = {
        {"unknown_tags_skipped", cat({{0x07}, run, {0xFF, 0x03}, stored}), {'A', 'A', 'A', 'a', 'b'}, true},
        {"empty_run_goes_on", cat({{0x01, 0x41, 0, 0, 0, 0}, stored}), {'a', 'b'}, true},
        {"empty_stored_ends", cat({run, {0x02, 0, 0, 0, 0}, {0x09, 0x09, 0x09}}), {'A', 'A', 'A'}, true},
        {"coded_length_zero", cat({run, {0x00, 0, 0, 0, 0}, stored}), {'A', 'A', 'A'}, false},
        {"coded_garbage", cat({run, {0x00, 0x03, 0, 0, 0, 0x0B, 0x00, 0x01}}), {'A', 'A', 'A'}, false},
        {"stored_too_long", cat({run, {0x02, 0x61, 0xEA, 0x00, 0x00}, std::vector<uint8_t>(60001, 1)}), {'A', 'A', 'A'}, false},
        {"coded_too_long", cat({run, {0x00, 0x61, 0xEA, 0x00, 0x00}}), {'A', 'A', 'A'}, false},
        {"run_too_long", cat({run, {0x01, 0x41, 0x61, 0xEA, 0x00, 0x00}}), {'A', 'A', 'A'}, false},
        {"run_at_the_limit", {0x01, 0x41, 0x60, 0xEA, 0x00, 0x00}, std::vector<uint8_t>(60000, 'A'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Restored r = restore(c.archive);
        EXPECT_EQ(r.status.ok, c.ok);
        EXPECT_EQ(r.status.message, c.ok ? "" : kDamaged);
        // Checked for failures too: the run before the bad record must still be delivered.
        EXPECT_EQ(r.bytes, c.bytes);
    }
}

TEST(ByteArchive, a_cut_archive_gives_its_complete_records_and_an_error) {
    std::mt19937 rng(4);
    const std::vector<uint8_t> data = mixed_file(rng, 120000);  // coded, run and stored records
    const std::vector<uint8_t> archive = archive_of(data);
    // Record ends in the archive, and the bytes restored up to each (blocks of 50000, the last shorter).
    std::vector<std::pair<size_t, size_t>> boundaries = {{0, 0}};
    // Walks the records by their headers. For a run the field mixes the value with part of the
    // count, so it is ignored and the fixed size of 6 is used. Restored bytes advance by one block
    // per record.
    for (size_t at = 0, bytes = 0; at < archive.size();) {
        const uint8_t tag = archive[at];
        const uint32_t field = archive[at + 1] | archive[at + 2] << 8 | archive[at + 3] << 16 | archive[at + 4] << 24;
        at += tag == 1 ? 6 : 5 + field;
        bytes += std::min<size_t>(50000, data.size() - bytes);
        boundaries.push_back({at, bytes});
    }
    // 120000 bytes make blocks of 50000, 50000 and 20000: three records, plus the starting
    // boundary at 0.
    ASSERT_EQ(boundaries.size(), 4u);
    ASSERT_EQ(boundaries.back().first, archive.size());

    std::vector<size_t> cuts;
    // Up to 7 bytes on either side of a boundary covers cuts at each place in a 5- or 6-byte
    // record head. Below 0 the unsigned subtraction wraps to a huge value, which the size check in
    // the loop below drops along with cuts past the end.
    for (const auto& [end, bytes] : boundaries)
        for (size_t d = 0; d < 8; ++d) cuts.push_back(end + d), cuts.push_back(end - d);
    for (int i = 0; i < 100; ++i) cuts.push_back(rng() % archive.size());
    for (size_t cut : cuts) {
        if (cut > archive.size()) continue;
        // Finds the last boundary at or before the cut, which is how many whole records remain.
        size_t b = 0;
        while (b + 1 < boundaries.size() && boundaries[b + 1].first <= cut) ++b;
        // With no end mark or total size in the archive, a cut exactly between records reads as a
        // shorter valid archive. A cut at 0 is the valid empty one.
        const bool at_boundary = boundaries[b].first == cut;
        SCOPED_TRACE(testing::Message() << "cut at " << cut);
        const Restored r = restore(std::vector<uint8_t>(archive.begin(), archive.begin() + cut));
        EXPECT_EQ(r.status.message, at_boundary ? "" : kDamaged);
        // A partly present record contributes no bytes, even when some of its payload survived the
        // cut.
        EXPECT_EQ(r.bytes, std::vector<uint8_t>(data.begin(), data.begin() + boundaries[b].second));
    }
}

TEST(ByteArchiveFiles, file_and_memory_archives_agree_and_round_trip) {
    TempDir dir;
    std::mt19937 rng(5);
    const std::vector<uint8_t> data = mixed_file(rng, 130001);
    write_file(dir.file("in"), data);
    const Status c = byte_compress(dir.file("a.arc"), dir.file("in"));
    ASSERT_TRUE(c.ok) << c.message;
    EXPECT_EQ(read_file(dir.file("a.arc")), archive_of(data));
    const Status d = byte_decompress(dir.file("a.arc"), dir.file("out"));
    ASSERT_TRUE(d.ok) << d.message;
    EXPECT_EQ(read_file(dir.file("out")), data);

    write_file(dir.file("empty"), std::vector<uint8_t>{});
    ASSERT_TRUE(byte_compress(dir.file("e.arc"), dir.file("empty")).ok);
    EXPECT_TRUE(read_file(dir.file("e.arc")).empty());
    ASSERT_TRUE(byte_decompress(dir.file("e.arc"), dir.file("e.out")).ok);
    // An empty archive must still create its output file, so existence is checked apart from
    // content.
    EXPECT_TRUE(test_support::file_exists(dir.file("e.out")));
    EXPECT_TRUE(read_file(dir.file("e.out")).empty());
}

TEST(ByteArchiveFiles, open_read_write_and_same_file_errors) {
    TempDir dir;
    const std::string in = dir.file("in");
    write_file(in, std::string("hello hello hello"));
    // A hard link gives the same file a second name, so comparing path strings would not reveal
    // that input and output are one.
    ASSERT_EQ(link(in.c_str(), dir.file("alias").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    struct Case { const char* name; bool compress; std::string archive, file, message; };
    // On Linux a folder can be opened for reading but fails on the read itself, hence "read" and
    // not "open" in its message. Writes to /dev/full fail as on a full disk.
    const Case cases[] = {
        {"missing_input", true, dir.file("x.arc"), dir.file("missing"), "Unable to open file '" + dir.file("missing") + "'\n"},
        {"missing_archive", false, dir.file("missing"), dir.file("x.out"), "Unable to open file '" + dir.file("missing") + "'\n"},
        {"archive_not_writable", true, dir.file("no/such.arc"), in, "Unable to open file '" + dir.file("no/such.arc") + "'\n"},
        {"same_path", true, in, in, "'" + in + "' is both the input and the output\n"},
        {"hard_link", true, dir.file("alias"), in, "'" + dir.file("alias") + "' is both the input and the output\n"},
        {"same_path_decompress", false, in, in, "'" + in + "' is both the input and the output\n"},
        {"input_is_a_folder", true, dir.file("y.arc"), dir.file("sub"), "Unable to read file '" + dir.file("sub") + "'\n"},
        {"archive_is_a_folder", false, dir.file("sub"), dir.file("y.out"), "Unable to read file '" + dir.file("sub") + "'\n"},
        {"archive_device_full", true, "/dev/full", in, "Unable to write file '/dev/full'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The archive comes first in both directions, so the second path is the input when
        // compressing and the output when decompressing.
        const Status s = c.compress ? byte_compress(c.archive, c.file) : byte_decompress(c.archive, c.file);
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.message, c.message);
    }
    // Opening the output for writing before noticing it is also the input would have emptied this
    // file.
    EXPECT_EQ(read_file(in), test_support::bytes_of("hello hello hello")) << "never truncated";
    EXPECT_FALSE(test_support::file_exists(dir.file("x.arc"))) << "a missing input leaves no archive";

    std::vector<uint8_t> archive;
    // 17 is the length of "hello hello hello".
    ASSERT_TRUE(byte_compress_memory(read_file(in).data(), 17, archive).ok);
    write_file(dir.file("ok.arc"), archive);
    const Status full = byte_decompress(dir.file("ok.arc"), "/dev/full");
    EXPECT_EQ(full.message, "Unable to write file '/dev/full'\n");
}

TEST(ByteArchiveFiles, command_line_statuses_and_partial_output) {
    TempDir dir;
    std::mt19937 rng(6);
    const std::vector<uint8_t> data = mixed_file(rng, 100000);
    write_file(dir.file("in"), data);
    const auto c = run_tilepress({"c", "b", dir.file("a.arc"), dir.file("in")});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out + c.err, "");
    const auto d = run_tilepress({"d", "b", dir.file("a.arc"), dir.file("out")});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(read_file(dir.file("out")), data);

    std::vector<uint8_t> archive = read_file(dir.file("a.arc"));
    // The payload length of the first record; the tag check below confirms it is a coded record,
    // whose length starts at byte 1.
    const uint32_t first = archive[1] | archive[2] << 8 | archive[3] << 16 | archive[4] << 24;
    ASSERT_EQ(archive[0], 0x00);
    // 5 + first skips the whole first record; the 3 extra bytes are the second record's tag and
    // two of its four length bytes.
    archive.resize(5 + first + 3);  // the first record whole, the second cut inside its length
    write_file(dir.file("cut.arc"), archive);
    const auto cut = run_tilepress({"d", "b", dir.file("cut.arc"), dir.file("cut.out")});
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.err, "Error loading archive '" + dir.file("cut.arc") + "'\n");
    // Despite exit status 1, the output file keeps the first block's 50000 bytes.
    EXPECT_EQ(read_file(dir.file("cut.out")), std::vector<uint8_t>(data.begin(), data.begin() + 50000));

    const auto same = run_tilepress({"c", "b", dir.file("in"), dir.file("in")});
    EXPECT_EQ(same.status, 1);
    EXPECT_EQ(same.err, "'" + dir.file("in") + "' is both the input and the output\n");
    // The refused command must leave its input as it was.
    EXPECT_EQ(read_file(dir.file("in")), data);
}

}  // namespace
