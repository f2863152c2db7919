// Byte frames as a stream: content that fits the hold gets the seekable layout (the bytes of the
// in-memory frame), longer content the streamed one; the reader restores either from pieces of
// any size, says where the frame ends, and refuses every single-bit flip and every cut.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "frame/frame_stream.hpp"
#include "tilepress/frame.h"

namespace {

using namespace tilepress::detail;
using tilepress::BytePiece;
using tilepress::Status;

std::vector<uint8_t> mixed(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t region = (i / 23000) % 3;
        out[i] = region == 0 ? static_cast<uint8_t>("stream of frames "[rng() % 17])
                 : region == 1 ? 0
                               : static_cast<uint8_t>(rng());
    }
    return out;
}

Status append(void* context, const BytePiece* pieces, size_t count) {
    auto& out = *static_cast<std::vector<uint8_t>*>(context);
    for (size_t i = 0; i < count; ++i) out.insert(out.end(), pieces[i].data, pieces[i].data + pieces[i].size);
    return Status{};
}

Status frame(const std::vector<uint8_t>& data, unsigned threads, size_t hold, std::vector<uint8_t>& framed,
             bool raw = false, int effort = 1, bool output_thread = false) {
    framed.clear();
    FrameWriter* w = nullptr;
    // Three threads: the sink on the stream's output thread, as tpz has it.
    Status s = frame_writer_open(w, FrameSink{&framed, append}, threads, raw, "f.tpz", hold,
                                 threads == 3 || output_thread, effort);
    for (size_t at = 0; s.ok && at < data.size();) {
        uint8_t* room = nullptr;
        size_t room_size = 0;
        s = frame_writer_room(*w, room, room_size);
        if (!s.ok) break;
        const size_t n = std::min(room_size, data.size() - at);
        std::copy(data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(at + n), room);
        s = frame_writer_commit(*w, n);
        at += n;
    }
    if (s.ok) s = frame_writer_finish(*w);
    if (s.ok) {
        EXPECT_EQ(frame_writer_output_size(*w), framed.size());
    }
    frame_writer_close(w);
    return s;
}

struct Read {
    Status status;
    std::vector<uint8_t> out;
    size_t used = 0;  // bytes taken before the frame was done
    bool done = false;
    tilepress::FrameInfo info;
};

// Feeds `framed` in pieces of `piece` until the frame is done, then finishes.
Read unframe(const std::vector<uint8_t>& framed, unsigned threads, size_t piece, bool decode = true) {
    Read r;
    FrameReader* reader = nullptr;
    r.status = frame_reader_open(reader, FrameSink{&r.out, append}, threads, decode, false, "f.tpz", threads == 3);
    for (size_t at = 0; r.status.ok && at < framed.size() && !frame_reader_done(*reader);) {
        size_t used = 0;
        r.status = frame_reader_write(*reader, framed.data() + at, std::min(piece, framed.size() - at), used);
        at += used;
        r.used = at;
    }
    if (r.status.ok && !frame_reader_done(*reader)) r.status = frame_reader_finish(*reader);
    r.done = r.status.ok && frame_reader_done(*reader);
    if (r.done) r.info = frame_reader_info(*reader);
    frame_reader_close(reader);
    return r;
}

}  // namespace

// Effort 1 writes the byte archive's layouts (version 1 whole, version 2 streamed), effort 2 the
// small header or the streamed layout of zstd chunks (version 3), each chunk referring to the one
// before it: the same bytes at every thread count either way.
TEST(FrameStream, short_content_keeps_the_seekable_layout_and_long_content_streams) {
    constexpr size_t HOLD = 100000;
    for (const int effort : {1, 2})
    for (const size_t n : {size_t{0}, size_t{1}, HOLD, HOLD + 1, size_t{400000}, size_t{1234567}, size_t{5} << 20}) {
        if (effort == 1 && n > 2000000) continue;  // the byte archive's chunks show with less
        SCOPED_TRACE(testing::Message() << n << " bytes, effort " << effort);
        const std::vector<uint8_t> data = mixed(n, static_cast<unsigned>(n));
        std::vector<uint8_t> reference;
        ASSERT_TRUE(frame(data, 1, HOLD, reference, false, effort).ok);
        ASSERT_GE(reference.size(), 8u);
        tilepress::Options options;
        options.effort = effort;
        if (n <= HOLD) {
            std::vector<uint8_t> in_memory;
            ASSERT_TRUE(tilepress::compress_framed_bytes(data.data(), data.size(), in_memory, options).ok);
            EXPECT_EQ(reference, in_memory) << "the frame every tpz reads";
            EXPECT_EQ(reference[4], effort == 1 ? tilepress::FRAME_VERSION : tilepress::FRAME_VERSION_3);
        } else {
            EXPECT_EQ(reference[4], effort == 1 ? tilepress::FRAME_VERSION_2 : tilepress::FRAME_VERSION_3);
            EXPECT_EQ(reference[5], effort == 1 ? 2 : 3);
            EXPECT_EQ(reference[7], tilepress::FRAME_FLAG_STREAMED);
        }
        std::vector<uint8_t> archive;
        ASSERT_TRUE(tilepress::compress_bytes(data.data(), data.size(), archive).ok);
        std::vector<uint8_t> raw;
        ASSERT_TRUE(frame(data, 2, HOLD, raw, true, effort).ok);
        EXPECT_EQ(raw, archive);
        for (const unsigned threads : {1u, 2u, 3u}) {
            std::vector<uint8_t> framed;
            ASSERT_TRUE(frame(data, threads, HOLD, framed, false, effort).ok);
            EXPECT_EQ(framed, reference) << threads << " threads";
            // What follows the frame is not taken.
            std::vector<uint8_t> joined = framed;
            joined.insert(joined.end(), {'n', 'e', 'x', 't'});
            for (const size_t piece : {size_t{1}, size_t{4096}, joined.size()}) {
                if (piece == 1 && n > HOLD + 1) continue;  // a byte at a time: the short cases show it
                SCOPED_TRACE(testing::Message() << threads << " threads, pieces of " << piece);
                const Read r = unframe(joined, threads, piece);
                ASSERT_TRUE(r.status.ok) << r.status.message;
                EXPECT_TRUE(r.done);
                EXPECT_EQ(r.used, framed.size());
                EXPECT_EQ(r.out, data);
                EXPECT_EQ(r.info.original_size, n);
                const Read listed = unframe(joined, threads, piece, false);
                EXPECT_TRUE(listed.done) << listed.status.message;
                EXPECT_EQ(listed.used, framed.size());
                EXPECT_TRUE(listed.out.empty());
                EXPECT_EQ(listed.info.original_size, n);
            }
        }
    }
}

TEST(FrameStream, every_single_bit_flip_and_every_cut_is_refused) {
    // Small frames of both layouts: nine blocks of runs, each of its own value, make the streamed
    // one two chunks in about a hundred bytes (the seekable layout's damage in coded and stored
    // records is flipped bit by bit through tpz).
    std::vector<uint8_t> data(9 * 50000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>('a' + i / 50000);
    struct Form {
        const char* name;
        size_t hold;
        int effort;
    };
    for (const Form form : {Form{"streamed", 0, 1}, Form{"seekable", data.size(), 1}, Form{"zstd streamed", 0, 2},
                            Form{"small header", data.size(), 2}}) {
        SCOPED_TRACE(form.name);
        std::vector<uint8_t> framed;
        ASSERT_TRUE(frame(data, 1, form.hold, framed, false, form.effort).ok);
        ASSERT_LT(framed.size(), 200u);
        ASSERT_TRUE(unframe(framed, 1, framed.size()).done);
        for (size_t bit = 0; bit < 8 * framed.size(); ++bit) {
            std::vector<uint8_t> damaged = framed;
            damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            const Read r = unframe(damaged, 1, damaged.size());
            ASSERT_FALSE(r.status.ok) << "bit " << bit << " of " << 8 * framed.size();
            // Streamed, each chunk is checked before it is written, so what was written before the
            // damage showed is right (the seekable layout's checksums come first and are checked
            // at its end).
            if (form.hold == 0) {
                ASSERT_LE(r.out.size(), data.size());
                ASSERT_TRUE(std::equal(r.out.begin(), r.out.end(), data.begin())) << "bit " << bit;
            }
        }
        for (size_t cut = 0; cut < framed.size(); ++cut) {
            const Read r = unframe(std::vector<uint8_t>(framed.begin(), framed.begin() + static_cast<ptrdiff_t>(cut)), 1, 64);
            ASSERT_FALSE(r.status.ok) << "cut at " << cut;
            EXPECT_EQ(r.status.message, cut == 0 ? "'f.tpz' is not a tpz file\n" : "'f.tpz' is cut short\n") << cut;
        }
    }
}

// zstd chunks refer to the chunk before them: its bytes stay put while the next one is coded,
// however fast the input comes (from memory here) and whatever the threads and output thread.
TEST(FrameStream, zstd_chunks_are_the_same_bytes_however_the_input_races_the_coders) {
    const std::vector<uint8_t> data = mixed(size_t{24} << 20, 11);
    std::vector<uint8_t> reference;
    ASSERT_TRUE(frame(data, 1, 0, reference, false, 2).ok);
    for (const unsigned threads : {2u, 4u}) {
        for (const bool output_thread : {false, true}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, output thread " << output_thread);
            std::vector<uint8_t> framed;
            ASSERT_TRUE(frame(data, threads, 0, framed, false, 2, output_thread).ok);
            EXPECT_TRUE(framed == reference);
            const Read r = unframe(framed, threads, 1 << 20);
            ASSERT_TRUE(r.status.ok) << r.status.message;
            EXPECT_TRUE(r.out == data);
        }
    }
}
