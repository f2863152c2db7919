// Byte archives as a stream: fed in pieces of any size, through either call, at any thread
// count, the encoder hands on the archive that compress_bytes makes, and the decoder restores it
// with the same answers to cut and damaged archives; output leaves while the input still comes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tilepress/tilepress.h"

namespace {

using tilepress::Status;

// Test input that is the same for the same n and seed: stretches of 41000 bytes cycle through
// letters from a small alphabet, the single value 0x41 and random bytes, so that longer inputs
// call for more than one way of storing a block.
std::vector<uint8_t> mixed(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        // The stretch length does not divide the 50000 bytes that a full record restores to, so
        // the kind also changes inside records. Byte 40999 is in region 0, 41000 in region 1,
        // 82000 in region 2 and 123000 in region 0 again.
        const size_t region = (i / 41000) % 3;
        out[i] = region == 0 ? static_cast<uint8_t>("etaoin shrdlu"[rng() % 13])
                 : region == 1 ? 0x41
                               : static_cast<uint8_t>(rng());
    }
    return out;
}

// A sink that collects: context is the vector given beside the function at open, and each call
// adds its bytes at the end. Returning true lets the stream go on.
bool append(void* context, const uint8_t* data, size_t size) {
    auto& out = *static_cast<std::vector<uint8_t>*>(context);
    out.insert(out.end(), data, data + size);
    return true;
}

// A sink that takes nothing: its false is what the library turns into the "Unable to write file"
// failure expected further down.
bool refuse(void*, const uint8_t*, size_t) { return false; }

// How the input is handed in: a fixed piece size, through write or through room/commit.
struct Feed {
    // The most bytes handed over in one call. SIZE_MAX stands for all that is left, because encode
    // takes the smaller of this and the remaining bytes.
    size_t piece;
    bool direct;
};

// Runs one encoder from open to close and returns the first failure, or the answer of finish when
// nothing failed before it. Empty data skips the loop, so its archive is made without a single
// write.
Status encode(const std::vector<uint8_t>& data, unsigned threads, Feed feed, std::vector<uint8_t>& archive) {
    // append only adds, so bytes left from an earlier run would end up in front of this archive.
    archive.clear();
    tilepress::ByteEncoder* encoder = nullptr;
    Status s = tilepress::byte_encoder_open(encoder, {&archive, append}, {threads});
    for (size_t at = 0; s.ok && at < data.size();) {
        size_t n = std::min(feed.piece, data.size() - at);
        if (feed.direct) {
            uint8_t* room = nullptr;
            size_t room_size = 0;
            s = tilepress::byte_encoder_room(*encoder, room, room_size);
            if (!s.ok) break;
            // The encoder may offer less room than the piece asks for; n shrinks to what fits and
            // the next round asks again. Were there room for 50000 bytes and a piece of 65536, at
            // would move on by 50000.
            n = std::min(n, room_size);
            std::copy(data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(at + n), room);
            s = tilepress::byte_encoder_commit(*encoder, n);
        } else {
            s = tilepress::byte_encoder_write(*encoder, data.data() + at, n);
        }
        at += n;
    }
    if (s.ok) s = tilepress::byte_encoder_finish(*encoder);
    // Reached from every path, also from the break above, so the encoder is released after a
    // failure too.
    tilepress::byte_encoder_close(encoder);
    return s;
}

// The counterpart of encode. The name "s.tpb" goes into the failure messages; the test of damaged
// archives gives the same name to decompress_bytes, or the messages could not be equal.
Status decode(const std::vector<uint8_t>& archive, unsigned threads, size_t piece, std::vector<uint8_t>& out) {
    out.clear();
    tilepress::ByteDecoder* decoder = nullptr;
    Status s = tilepress::byte_decoder_open(decoder, {&out, append}, {threads}, "s.tpb");
    // The last piece is cut to what is left: 1000 bytes in pieces of 777 are fed as 777 and 223.
    // at then lies beyond the end, which stops the loop.
    for (size_t at = 0; s.ok && at < archive.size(); at += piece)
        s = tilepress::byte_decoder_write(*decoder, archive.data() + at, std::min(piece, archive.size() - at));
    if (s.ok) s = tilepress::byte_decoder_finish(*decoder);
    tilepress::byte_decoder_close(decoder);
    return s;
}

// 4999 and 400003 do not line up with records of 50000 bytes, while 50000 matches them exactly.
// The last two feeds copy into memory that the encoder provides.
const Feed FEEDS[] = {{1, false}, {4999, false}, {50000, false}, {400003, false}, {SIZE_MAX, false},
                      {65536, true}, {SIZE_MAX, true}};
const unsigned THREADS[] = {1, 2, 3};

}  // namespace

// The archive of one compress_bytes call is the yardstick for each mix of thread count and feed;
// byte equality means that neither piece edges nor threads leave a trace in the format.
TEST(ByteStream, pieces_of_any_size_give_the_archive_of_the_whole_and_restore_it) {
    // No input, one byte, exactly one record of 50000, exactly eight, eight and one byte over, and
    // 24 full records with 34567 bytes left.
    for (const size_t n : {size_t{0}, size_t{1}, size_t{50000}, size_t{400000}, size_t{400001}, size_t{1234567}}) {
        SCOPED_TRACE(testing::Message() << n << " bytes");
        const std::vector<uint8_t> data = mixed(n, static_cast<unsigned>(n));
        std::vector<uint8_t> reference;
        ASSERT_TRUE(tilepress::compress_bytes(data.data(), data.size(), reference).ok);
        for (const unsigned threads : THREADS) {
            for (const Feed& feed : FEEDS) {
                if (feed.piece == 1 && n > 50000) continue;  // a byte at a time is slow, and short inputs show it
                SCOPED_TRACE(testing::Message() << threads << " threads, pieces of " << feed.piece
                                                << (feed.direct ? " (room)" : ""));
                std::vector<uint8_t> archive;
                const Status s = encode(data, threads, feed, archive);
                ASSERT_TRUE(s.ok) << s.message;
                EXPECT_EQ(archive, reference);
                std::vector<uint8_t> back;
                // For SIZE_MAX the piece becomes one more than the archive's size, so the whole
                // archive goes in with a single write.
                const Status d = decode(archive, threads, feed.piece == SIZE_MAX ? archive.size() + 1 : feed.piece, back);
                ASSERT_TRUE(d.ok) << d.message;
                EXPECT_EQ(back, data);
            }
        }
    }
}

// decompress_bytes sets the expected answer for each case, whatever it is, so the test need not
// spell out which damage is noticed or where.
TEST(ByteStream, damaged_archives_give_what_the_buffer_call_gives) {
    const std::vector<uint8_t> data = mixed(1000000, 3);
    std::vector<uint8_t> archive;
    ASSERT_TRUE(tilepress::compress_bytes(data.data(), data.size(), archive).ok);
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    // Cuts of 1 and 3 bytes end inside the five-byte head of the first record; the last cut leaves
    // only the final record incomplete.
    for (const size_t cut : {size_t{1}, size_t{3}, archive.size() / 3, archive.size() - 1})
        cases.push_back({"cut to " + std::to_string(cut), std::vector<uint8_t>(archive.begin(), archive.begin() + static_cast<ptrdiff_t>(cut))});
    for (const size_t at : {size_t{6}, archive.size() / 2, archive.size() - 2}) {
        std::vector<uint8_t> changed = archive;
        // A mask that is not zero changes the byte whatever it was, so each of these cases differs
        // from the intact archive in exactly one byte.
        changed[at] ^= 0x5A;
        cases.push_back({"byte " + std::to_string(at) + " changed", changed});
    }
    // After two unknown tags comes a stored record of length 3 with "abc", then a record whose
    // little-endian field 61 EA 00 00 reads 0xEA61, which is 60001.
    std::vector<uint8_t> long_record = {0x07, 0x07, 0x02, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c', 0x00, 0x61, 0xEA, 0x00, 0x00};
    cases.push_back({"unknown tags, then a record over the limit", long_record});
    cases.push_back({"only unknown tags", {0x07, 0x08, 0x09}});
    cases.push_back({"an empty stored record ends it", {0x01, 'z', 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 'y', 0x09, 0x00, 0x00, 0x00}});
    // decode makes no write at all for this one, so finish alone has to give the answer of the
    // buffer call.
    cases.push_back({"empty", {}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> expected;
        const Status whole = tilepress::decompress_bytes(c.bytes.data(), c.bytes.size(), expected, "s.tpb");
        for (const unsigned threads : THREADS) {
            for (const size_t piece : {size_t{1}, size_t{777}, size_t{1} << 20}) {
                SCOPED_TRACE(testing::Message() << threads << " threads, pieces of " << piece);
                std::vector<uint8_t> back;
                const Status s = decode(c.bytes, threads, piece, back);
                EXPECT_EQ(s.code, whole.code);
                EXPECT_EQ(s.message, whole.message);
                // Compared after failures too: the bytes restored before the damage must be the
                // same.
                EXPECT_EQ(back, expected);
            }
        }
    }
}

TEST(ByteStream, the_archive_leaves_while_the_input_still_comes_and_a_refusing_sink_stops_it) {
    // 40 MB in 1 MB pieces: the archive starts to leave long before the end, at every count.
    const std::vector<uint8_t> piece = mixed(1 << 20, 9);
    for (const unsigned threads : THREADS) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        // The lambda captures nothing, so the running total reaches it through the sink's context
        // pointer.
        size_t seen = 0;
        auto count = [](void* context, const uint8_t*, size_t size) {
            *static_cast<size_t*>(context) += size;
            return true;
        };
        tilepress::ByteEncoder* encoder = nullptr;
        ASSERT_TRUE(tilepress::byte_encoder_open(encoder, {&seen, count}, {threads}).ok);
        size_t seen_at_half = 0;
        for (int i = 0; i < 40; ++i) {
            ASSERT_TRUE(tilepress::byte_encoder_write(*encoder, piece.data(), piece.size()).ok);
            if (i == 19) seen_at_half = seen;
        }
        ASSERT_TRUE(tilepress::byte_encoder_finish(*encoder).ok);
        tilepress::byte_encoder_close(encoder);
        // A quarter rather than a half leaves room for input the encoder still holds. If the
        // archive came to 20 MB, more than 5 MB must have left after 20 of the 40 writes; an
        // encoder that kept everything for finish would show 0.
        EXPECT_GT(seen_at_half, seen / 4);

        tilepress::ByteEncoder* refused = nullptr;
        ASSERT_TRUE(tilepress::byte_encoder_open(refused, {nullptr, refuse}, {threads}, "out.tpb").ok);
        // The refusal may show in this write or only in finish, so the failure is taken from
        // whichever gives it first.
        Status s = tilepress::byte_encoder_write(*refused, piece.data(), piece.size());
        if (s.ok) s = tilepress::byte_encoder_finish(*refused);
        EXPECT_EQ(s.message, "Unable to write file 'out.tpb'\n");
        EXPECT_EQ(tilepress::byte_encoder_write(*refused, piece.data(), 10).message, s.message) << "the failure stays";
        tilepress::byte_encoder_close(refused);
    }
    tilepress::ByteEncoder* none = nullptr;
    EXPECT_EQ(tilepress::byte_encoder_open(none, {}, {}).message, "Invalid argument (no sink)\n");
    EXPECT_EQ(none, nullptr);
}

TEST(ByteStream, every_call_after_finish_is_refused_and_changes_nothing) {
    // Once finished, the archive (or the restored bytes) is complete: a later call is an invalid
    // argument, hands nothing on, and the output stays what finish left.
    const std::vector<uint8_t> data = mixed(120000, 3);
    std::vector<uint8_t> expected_archive;
    ASSERT_TRUE(tilepress::compress_bytes(data.data(), data.size(), expected_archive).ok);
    const std::string invalid = "Invalid argument (the stream is finished)\n";
    struct Late {
        const char* call;
        Status (*encoder)(tilepress::ByteEncoder&, const std::vector<uint8_t>&);
        // Null for room and commit, which are tried on the encoder only; the loop then skips the
        // decoder half.
        Status (*decoder)(tilepress::ByteDecoder&, const std::vector<uint8_t>&);
    };
    const Late lates[] = {
        {"write", [](tilepress::ByteEncoder& e, const std::vector<uint8_t>& d) { return tilepress::byte_encoder_write(e, d.data(), d.size()); },
         [](tilepress::ByteDecoder& c, const std::vector<uint8_t>& a) { return tilepress::byte_decoder_write(c, a.data(), a.size()); }},
        {"empty write", [](tilepress::ByteEncoder& e, const std::vector<uint8_t>& d) { return tilepress::byte_encoder_write(e, d.data(), 0); },
         [](tilepress::ByteDecoder& c, const std::vector<uint8_t>& a) { return tilepress::byte_decoder_write(c, a.data(), 0); }},
        {"finish", [](tilepress::ByteEncoder& e, const std::vector<uint8_t>&) { return tilepress::byte_encoder_finish(e); },
         [](tilepress::ByteDecoder& c, const std::vector<uint8_t>&) { return tilepress::byte_decoder_finish(c); }},
        {"room", [](tilepress::ByteEncoder& e, const std::vector<uint8_t>&) {
             uint8_t* at = nullptr;
             // Starts at 1 so that the 0 checked below must have been written by the refused call.
             size_t room = 1;
             Status s = tilepress::byte_encoder_room(e, at, room);
             EXPECT_TRUE(at == nullptr && room == 0);
             return s;
         }, nullptr},
        {"commit", [](tilepress::ByteEncoder& e, const std::vector<uint8_t>&) { return tilepress::byte_encoder_commit(e, 0); }, nullptr},
    };
    for (const unsigned threads : {1u, 2u}) {
        for (const Late& late : lates) {
            SCOPED_TRACE(testing::Message() << late.call << ", " << threads << " threads");
            std::vector<uint8_t> archive;
            tilepress::ByteEncoder* encoder = nullptr;
            ASSERT_TRUE(tilepress::byte_encoder_open(encoder, {&archive, append}, {threads}).ok);
            ASSERT_TRUE(tilepress::byte_encoder_write(*encoder, data.data(), data.size()).ok);
            ASSERT_TRUE(tilepress::byte_encoder_finish(*encoder).ok);
            EXPECT_EQ(late.encoder(*encoder, data).message, invalid);
            EXPECT_EQ(late.encoder(*encoder, data).message, invalid) << "and again";
            tilepress::byte_encoder_close(encoder);
            // Compared after close, so that bytes added by the late calls or by close itself would
            // show.
            EXPECT_EQ(archive, expected_archive);
            if (late.decoder == nullptr) continue;
            std::vector<uint8_t> out;
            tilepress::ByteDecoder* decoder = nullptr;
            ASSERT_TRUE(tilepress::byte_decoder_open(decoder, {&out, append}, {threads}).ok);
            ASSERT_TRUE(tilepress::byte_decoder_write(*decoder, expected_archive.data(), expected_archive.size()).ok);
            ASSERT_TRUE(tilepress::byte_decoder_finish(*decoder).ok);
            EXPECT_EQ(late.decoder(*decoder, expected_archive).message, invalid);
            tilepress::byte_decoder_close(decoder);
            EXPECT_EQ(out, data);
        }
    }
    // A failed finish stays the answer: the caller is not told the stream was fine.
    std::vector<uint8_t> out;
    tilepress::ByteDecoder* decoder = nullptr;
    ASSERT_TRUE(tilepress::byte_decoder_open(decoder, {&out, append}, {}, "s.tpb").ok);
    // The last byte is left out. The write accepts that, since more input could still follow; only
    // finish can tell that the last record is incomplete.
    ASSERT_TRUE(tilepress::byte_decoder_write(*decoder, expected_archive.data(), expected_archive.size() - 1).ok);
    const Status failed = tilepress::byte_decoder_finish(*decoder);
    EXPECT_EQ(failed.code, tilepress::ErrorCode::archive_damaged);
    // After a failed finish the later calls repeat the archive_damaged message, not the one for a
    // finished stream.
    EXPECT_EQ(tilepress::byte_decoder_write(*decoder, expected_archive.data(), 1).message, failed.message);
    EXPECT_EQ(tilepress::byte_decoder_finish(*decoder).message, failed.message);
    tilepress::byte_decoder_close(decoder);
}
