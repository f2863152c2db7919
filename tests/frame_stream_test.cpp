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

TEST(FrameStream, in_memory_calls_read_both_layouts) {
    // What the stream reader takes, read_frame and decompress_framed_bytes take from one buffer:
    // the seekable layout as before, the streamed one (content past the hold) too.
    constexpr size_t HOLD = 100000;
    const std::vector<uint8_t> data = mixed(1234567, 7);
    for (const size_t hold : {HOLD, data.size()}) {
        SCOPED_TRACE(hold == HOLD ? "streamed" : "seekable");
        std::vector<uint8_t> framed;
        ASSERT_TRUE(frame(data, 2, hold, framed).ok);
        ASSERT_EQ(framed[7] == tilepress::FRAME_FLAG_STREAMED, hold == HOLD);
        tilepress::FrameInfo info;
        const Status read = tilepress::read_frame(framed.data(), framed.size(), info, "f.tpz");
        ASSERT_TRUE(read.ok) << read.message;
        EXPECT_EQ(info.kind, tilepress::FrameKind::bytes);
        EXPECT_EQ(info.source, tilepress::SourceFormat::file);
        EXPECT_EQ(info.original_size, data.size());
        EXPECT_LE(info.archive_offset + info.archive_size, framed.size());
        for (const unsigned threads : {1u, 2u}) {
            tilepress::Options options;
            options.threads = threads;
            std::vector<uint8_t> out;
            const Status s = tilepress::decompress_framed_bytes(framed.data(), framed.size(), out, info, "f.tpz", options);
            ASSERT_TRUE(s.ok) << s.message;
            EXPECT_EQ(out, data) << threads << " threads";
        }
        // The limit holds before anything is restored; a picture call is told what the frame is.
        tilepress::Options limited;
        limited.max_bytes = data.size() - 1;
        std::vector<uint8_t> out;
        EXPECT_EQ(tilepress::decompress_framed_bytes(framed.data(), framed.size(), out, info, "f.tpz", limited).code,
                  tilepress::ErrorCode::size_limit);
        EXPECT_TRUE(out.empty());
        tilepress::SamplePicture picture;
        std::vector<tilepress::FrameRecord> records;
        EXPECT_EQ(tilepress::decompress_framed_samples(framed.data(), framed.size(), picture, records, info, "f.tpz", {})
                      .code,
                  tilepress::ErrorCode::invalid_argument);
        // A byte after the frame is damage, as after the seekable layout's archive.
        std::vector<uint8_t> longer = framed;
        longer.push_back(0);
        EXPECT_EQ(tilepress::read_frame(longer.data(), longer.size(), info, "f.tpz").code,
                  tilepress::ErrorCode::frame_damaged);
        EXPECT_EQ(tilepress::decompress_framed_bytes(longer.data(), longer.size(), out, info, "f.tpz", {}).code,
                  tilepress::ErrorCode::frame_damaged);
    }
}

TEST(FrameStream, in_memory_calls_refuse_every_bit_flip_and_cut_of_a_streamed_frame) {
    // The two-chunk streamed frame of about a hundred bytes, damaged everywhere: never restored.
    std::vector<uint8_t> data(9 * 50000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>('a' + i / 50000);
    std::vector<uint8_t> framed;
    ASSERT_TRUE(frame(data, 1, 0, framed).ok);
    ASSERT_EQ(framed[7], tilepress::FRAME_FLAG_STREAMED);
    tilepress::FrameInfo info;
    std::vector<uint8_t> out;
    ASSERT_TRUE(tilepress::decompress_framed_bytes(framed.data(), framed.size(), out, info, "f.tpz", {}).ok);
    ASSERT_EQ(out, data);
    for (size_t bit = 0; bit < 8 * framed.size(); ++bit) {
        std::vector<uint8_t> damaged = framed;
        damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        const Status s = tilepress::decompress_framed_bytes(damaged.data(), damaged.size(), out, info, "f.tpz", {});
        ASSERT_FALSE(s.ok) << "bit " << bit << " of " << 8 * framed.size();
        ASSERT_TRUE(out.empty()) << "bit " << bit;
    }
    for (size_t cut = 0; cut < framed.size(); ++cut) {
        const Status s = tilepress::decompress_framed_bytes(framed.data(), cut, out, info, "f.tpz", {});
        ASSERT_FALSE(s.ok) << "cut at " << cut;
        EXPECT_EQ(s.message, cut == 0 ? "'f.tpz' is not a tpz file\n" : "'f.tpz' is cut short\n") << cut;
        EXPECT_FALSE(tilepress::read_frame(framed.data(), cut, info, "f.tpz").ok) << cut;
    }
}
