// The tpz frame in memory: layout, round trips, and that every damage is refused.
#include <gtest/gtest.h>

#include <cstring>

#include "tilepress/frame.h"

using namespace tilepress;

namespace {

// Builds width x height RGB test pixels, where a channel is its pixel's index plus a small
// pseudo-random step. The fixed recurrence and the seed make the bytes the same on each run, so a
// failing bit or cut can be found again.
std::vector<uint8_t> gradient_rgb(int32_t width, int32_t height, uint32_t seed) {
    std::vector<uint8_t> rgb(3 * static_cast<size_t>(width) * static_cast<size_t>(height));
    uint32_t state = seed;
    for (size_t i = 0; i < rgb.size(); ++i) {
        // Unsigned 32-bit arithmetic wraps by definition, which this generator relies on.
        state = state * 1664525u + 1013904223u;
        // i / 3 is the pixel index, shared by the three channels. The top three bits of the state
        // add 0 to 7, and the cast wraps the sum at 256, so a picture of more than 256 pixels
        // starts its ramp again.
        rgb[i] = static_cast<uint8_t>(i / 3 + (state >> 29));
    }
    return rgb;
}

// Makes compressible text of any size. The 55-byte line repeats, but its characters are raised by
// 0, 1 or 2, changing every 977 bytes, so the content is not one plain repetition.
std::vector<uint8_t> text_bytes(size_t size) {
    const std::string line = "the quick brown fox jumps over the lazy dog 0123456789\n";
    std::vector<uint8_t> bytes(size);
    // At i = 977 the line is at offset 42, the 'g' of "dog", and the shift becomes 1, so the byte
    // is 'h'. The shift is back at 0 from i = 2931.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(line[i % line.size()] + (i / 977) % 3);
    return bytes;
}

// Makes bytes with no structure for a coder to use. The state starts from a fixed value, so a
// shorter result is a prefix of a longer one.
std::vector<uint8_t> noise_bytes(size_t size) {
    std::vector<uint8_t> bytes(size);
    // An xorshift state must not be zero, because zero maps to itself and would give nothing but
    // zero bytes.
    uint64_t state = 0x9e3779b97f4a7c15u;
    for (auto& b : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Takes one byte from the middle of the 64-bit state after the three shifts have mixed it.
        b = static_cast<uint8_t>(state >> 32);
    }
    return bytes;
}

// Builds a record from the length of the string object, not from a terminator. The kind is kept
// beside the data and is not part of the bytes.
FrameRecord record(RecordKind kind, const std::string& text) {
    return FrameRecord{kind, std::vector<uint8_t>(text.begin(), text.end())};
}

// One record for the bytes in front of the pixels and one for those behind them. The header has a
// comment line that could not be rebuilt from width and height, so it has to come back byte for
// byte.
std::vector<FrameRecord> pixmap_records() {
    return {record(RecordKind::pixmap_header, "P6\n# made by hand\n7 5\n255\n"),
            record(RecordKind::trailing_bytes, "trailing garbage after the last row, repeated, repeated")};
}

// The data of a PNG record opens with the four-letter chunk type, followed by the chunk's body.
// Both positions occur here, two records before and one after, so a mix-up of order or kind shows.
std::vector<FrameRecord> png_records() {
    return {record(RecordKind::png_chunk_before, std::string("iCCP") + "profile\0\0xyz"),
            record(RecordKind::png_chunk_before, "tEXtTitle\0a frame test"),
            record(RecordKind::png_chunk_after, "tIME\x07\xea\x0c\x18\x0c\x1e\x00")};
}

// Sets the effort and leaves the other options at their defaults, so tests that compare two frames
// differ in nothing else.
Options at_effort(int effort) {
    Options options;
    options.effort = effort;
    return options;
}

// Frames a picture for tests that need the finished bytes. A failure is reported with EXPECT,
// since ASSERT cannot be used in a function that returns a value; the caller then goes on with
// whatever is in the vector.
std::vector<uint8_t> framed_picture(const std::vector<uint8_t>& rgb, int32_t w, int32_t h, SourceFormat source,
                                    const std::vector<FrameRecord>& records, int effort = 2) {
    std::vector<uint8_t> framed;
    // 1234 is passed as the size of the original file. It is unrelated to the pixel count, so a
    // reader that computed the size from the picture would fail the round trip.
    const Status s = compress_framed_picture(rgb.data(), w, h, source, 1234, records, framed, "pic", at_effort(effort));
    EXPECT_TRUE(s.ok) << s.message;
    return framed;
}

// Decodes a frame of either kind fully: ok only when the frame and its content check out.
Status decode_any(const std::vector<uint8_t>& framed) {
    // The header is read first because the kind it gives selects the decoder. Damage that
    // read_frame already finds returns here, and the rest has to be found while the content is
    // restored.
    FrameInfo info;
    Status s = read_frame(framed.data(), framed.size(), info, "f");
    if (!s.ok) return s;
    if (info.kind == FrameKind::image) {
        Picture picture;
        std::vector<FrameRecord> records;
        return decompress_framed_picture(framed.data(), framed.size(), picture, records, info, "f", Options{});
    }
    // Kinds other than image, both bytes and zstd, are restored by the same call.
    std::vector<uint8_t> bytes;
    return decompress_framed_bytes(framed.data(), framed.size(), bytes, info, "f", Options{});
}

}  // namespace

// Compresses the same pixels bare and framed, checks that the bare archive sits unchanged at the
// end of the frame, then decodes the frame and compares pixels, source, sizes and records with
// what went in.
TEST(Frame, picture_round_trip_keeps_the_archive_and_the_records) {
    const struct {
        const char* name;
        SourceFormat source;
        std::vector<FrameRecord> records;
    } cases[] = {{"no_records", SourceFormat::png, {}},
                 {"pixmap", SourceFormat::pixmap, pixmap_records()},
                 {"png_chunks", SourceFormat::png, png_records()}};
    const std::vector<uint8_t> rgb = gradient_rgb(7, 5, 1);
    for (int effort : {1, 2})
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ", effort " << effort);
        std::vector<uint8_t> archive;
        // The reference archive must use the same effort as the frame, or the comparison of the
        // two tails would mean nothing.
        ASSERT_TRUE(compress_image(rgb.data(), 7, 5, archive, "p", at_effort(effort)).ok);
        const std::vector<uint8_t> framed = framed_picture(rgb, 7, 5, c.source, c.records, effort);
        // Effort 1 keeps the 44-byte header; from 2 the small header, here 19 bytes and the records.
        ASSERT_GT(framed.size(), (effort == 1 ? FRAME_HEADER_SIZE : 18) + archive.size() - 1);
        EXPECT_EQ(framed[4], effort == 1 ? FRAME_VERSION : FRAME_VERSION_3);
        if (effort > 1 && c.records.empty()) {
            EXPECT_EQ(framed.size(), 19 + archive.size());
        }
        EXPECT_EQ(0, std::memcmp(framed.data(), FRAME_MAGIC, 4));
        // The archive is the tail of the frame, unchanged.
        EXPECT_TRUE(std::equal(archive.begin(), archive.end(), framed.end() - static_cast<ptrdiff_t>(archive.size())));
        Picture picture;
        std::vector<FrameRecord> records;
        FrameInfo info;
        const Status s = decompress_framed_picture(framed.data(), framed.size(), picture, records, info, "p", Options{});
        ASSERT_TRUE(s.ok) << s.message;
        EXPECT_EQ(picture.width, 7);
        EXPECT_EQ(picture.height, 5);
        EXPECT_EQ(picture.rgb, rgb);
        EXPECT_EQ(info.source, c.source);
        EXPECT_EQ(info.original_size, 1234u);
        EXPECT_EQ(info.archive_size, archive.size());
        // The archive must reach exactly to the end of the frame, with nothing behind it.
        EXPECT_EQ(info.archive_offset + info.archive_size, framed.size());
        // Stops here on a different count, because the loop below indexes both lists by the same
        // i.
        ASSERT_EQ(records.size(), c.records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].kind, c.records[i].kind);
            EXPECT_EQ(records[i].data, c.records[i].data);
        }
    }
}

// Checks the effort 1 frame of plain bytes against its parts: a header of fixed size, then exactly
// what compress_bytes gives for the same data. The sizes include empty input, which must survive
// the round trip too.
TEST(Frame, byte_round_trip_and_header_fields) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{50000}, size_t{120001}}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> data = text_bytes(size);
        std::vector<uint8_t> framed;
        ASSERT_TRUE(compress_framed_bytes(data.data(), data.size(), framed, at_effort(1)).ok);
        std::vector<uint8_t> archive;
        ASSERT_TRUE(compress_bytes(data.data(), data.size(), archive).ok);
        EXPECT_EQ(framed.size(), FRAME_HEADER_SIZE + archive.size());
        FrameInfo info;
        ASSERT_TRUE(read_frame(framed.data(), framed.size(), info, "b").ok);
        EXPECT_EQ(info.version, FRAME_VERSION);
        EXPECT_EQ(info.kind, FrameKind::bytes);
        EXPECT_EQ(info.source, SourceFormat::file);
        EXPECT_EQ(info.original_size, size);
        // The header's checksum is taken over the original bytes, not over the compressed archive.
        EXPECT_EQ(info.content_checksum, checksum_bytes(data.data(), data.size()));
        EXPECT_EQ(info.archive_offset, FRAME_HEADER_SIZE);
        std::vector<uint8_t> back;
        ASSERT_TRUE(decompress_framed_bytes(framed.data(), framed.size(), back, info, "b", Options{}).ok);
        EXPECT_EQ(back, data);
    }
}

// Proves for small frames of both headers that no single flipped bit and no shortened copy
// decodes. The frames are kept small because the work grows with the square of their size: one
// full decode attempt per bit and per length.
TEST(Frame, every_single_bit_flip_and_every_cut_is_refused) {
    const std::vector<uint8_t> rgb = gradient_rgb(6, 4, 9);
    // 20 x 20 pixels give 1200 bytes, used here as ordinary file content without any picture
    // information.
    const std::vector<uint8_t> noise = gradient_rgb(20, 20, 5);  // bytes of a picture as any file
    std::vector<uint8_t> bytes_frame;
    ASSERT_TRUE(compress_framed_bytes(noise.data(), noise.size(), bytes_frame, at_effort(1)).ok);
    const std::vector<uint8_t> text = text_bytes(700);
    std::vector<uint8_t> text_frame;
    ASSERT_TRUE(compress_framed_bytes(text.data(), text.size(), text_frame, at_effort(1)).ok);
    // The small header's frames: zstd, the content as it is, a picture.
    std::vector<uint8_t> zstd_frame;
    ASSERT_TRUE(compress_framed_bytes(text.data(), text.size(), zstd_frame, at_effort(2)).ok);
    std::vector<uint8_t> stored_frame;
    // Just 40 bytes of the same data, short and irregular enough to be kept uncompressed under the
    // small header.
    ASSERT_TRUE(compress_framed_bytes(noise.data(), 40, stored_frame, at_effort(2)).ok);
    // Effort 1's frames, and the small header's (zstd, the content as it is, a picture), whose
    // one checksum covers the header, the records, the archive and the restored content.
    const struct {
        const char* name;
        std::vector<uint8_t> framed;
    } cases[] = {{"picture", framed_picture(rgb, 6, 4, SourceFormat::png, {}, 1)},
                 {"pixmap_records", framed_picture(rgb, 6, 4, SourceFormat::pixmap, pixmap_records(), 1)},
                 {"png_records", framed_picture(rgb, 6, 4, SourceFormat::png, png_records(), 1)},
                 {"bytes", bytes_frame},
                 {"text", text_frame},
                 {"small picture", framed_picture(rgb, 6, 4, SourceFormat::pixmap, pixmap_records(), 2)},
                 {"small zstd", zstd_frame},
                 {"small stored", stored_frame}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The undamaged frame has to decode first; otherwise the refusals below would prove
        // nothing.
        ASSERT_TRUE(decode_any(c.framed).ok);
        for (size_t bit = 0; bit < 8 * c.framed.size(); ++bit) {
            std::vector<uint8_t> damaged = c.framed;
            // Counts bits from the lowest of each byte: bit 13 is mask 0x20 in byte 1. The flip is
            // made in a fresh copy, so damage never adds up.
            damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            EXPECT_FALSE(decode_any(damaged).ok) << "bit " << bit;
        }
        // Runs from the empty frame to one byte short of the whole, so the complete frame is not
        // among the cuts.
        for (size_t size = 0; size < c.framed.size(); ++size) {
            const std::vector<uint8_t> cut(c.framed.begin(), c.framed.begin() + static_cast<ptrdiff_t>(size));
            EXPECT_FALSE(decode_any(cut).ok) << "cut to " << size;
        }
    }
}

// Pins the error code and the exact text of read_frame. Input that is empty or starts with other
// bytes is not a tpz file, while a start that matches the magic but ends too soon, even after two
// bytes, is cut short.
TEST(Frame, messages_name_what_is_wrong) {
    const std::vector<uint8_t> data = text_bytes(300);
    std::vector<uint8_t> good;
    ASSERT_TRUE(compress_framed_bytes(data.data(), data.size(), good, at_effort(1)).ok);
    std::vector<uint8_t> other_version = good;
    // One above the highest version these tests use, so this must be raised when a new version is
    // added.
    other_version[4] = FRAME_VERSION_3 + 1;
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    std::vector<uint8_t> flipped_archive = good;
    // Changes one bit in the archive's last byte. With the effort 1 header, read_frame reports
    // this as frame damage without the content being restored.
    flipped_archive.back() ^= 0x10;
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        ErrorCode code;
        const char* message;
    } cases[] = {
        {"empty", {}, ErrorCode::frame_magic, "'x' is not a tpz file\n"},
        {"pixmap", {'P', '6', '\n', '1', ' ', '1', '\n'}, ErrorCode::frame_magic, "'x' is not a tpz file\n"},
        {"magic_only", {good.begin(), good.begin() + 4}, ErrorCode::frame_truncated, "'x' is cut short\n"},
        {"half_magic", {good.begin(), good.begin() + 2}, ErrorCode::frame_truncated, "'x' is cut short\n"},
        {"half_header", {good.begin(), good.begin() + 30}, ErrorCode::frame_truncated, "'x' is cut short\n"},
        {"cut_archive", {good.begin(), good.end() - 1}, ErrorCode::frame_truncated, "'x' is cut short\n"},
        {"unknown_version", other_version, ErrorCode::frame_version, "'x' has an unknown tpz version\n"},
        {"bytes_after", longer, ErrorCode::frame_damaged, "Damaged frame in 'x'\n"},
        {"archive_flip", flipped_archive, ErrorCode::frame_damaged, "Damaged frame in 'x'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameInfo info;
        const Status s = read_frame(c.bytes.data(), c.bytes.size(), info, "x");
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(s.message, c.message);
    }
}

// The incremental checksum must not depend on where the input is divided. With pieces of 7, the
// 300001 bytes end in a piece of 2; with pieces of 4096, in one of 993.
TEST(Frame, checksum_of_pieces_is_the_checksum_of_the_whole) {
    const std::vector<uint8_t> data = text_bytes(300001);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{300001}}) {
        SCOPED_TRACE(piece);
        BytesChecksum sum;
        bytes_checksum_start(sum);
        for (size_t at = 0; at < data.size(); at += piece)
            bytes_checksum_add(sum, data.data() + at, std::min(piece, data.size() - at));
        EXPECT_EQ(bytes_checksum_value(sum), content_checksum_bytes(data.data(), data.size()));
    }
    // A sum that was started but never fed equals the checksum of zero bytes, for which a null
    // pointer is accepted.
    BytesChecksum empty;
    bytes_checksum_start(empty);
    EXPECT_EQ(bytes_checksum_value(empty), content_checksum_bytes(nullptr, 0));
}

// Different pictures can share the same pixel bytes, so the checksum must also take in the
// dimensions, and the kind and boundaries of the records. Each comparison below changes one of
// these and keeps the rest.
TEST(Frame, content_checksum_covers_the_sizes_and_the_records) {
    const std::vector<uint8_t> rgb = gradient_rgb(6, 4, 3);  // 24 pixels: also 4 x 6, 8 x 3, 24 x 1
    const uint64_t base = content_checksum_picture(rgb.data(), 6, 4, {});
    EXPECT_NE(base, content_checksum_picture(rgb.data(), 4, 6, {}));
    EXPECT_NE(base, content_checksum_picture(rgb.data(), 8, 3, {}));
    EXPECT_NE(base, content_checksum_picture(rgb.data(), 24, 1, {}));
    // Even without records, the checksum of a picture differs from that of its pixel bytes taken
    // as a plain file.
    EXPECT_NE(base, checksum_bytes(rgb.data(), rgb.size()));
    const std::vector<FrameRecord> one = {record(RecordKind::png_chunk_before, "tEXtab")};
    // Same bytes as the record above, moved from before to after: the kind has to count.
    const std::vector<FrameRecord> moved = {record(RecordKind::png_chunk_after, "tEXtab")};
    // Joined together, these two records give the same "tEXtab", so the checksum can tell them
    // from the single record only if it covers where one ends.
    const std::vector<FrameRecord> split = {record(RecordKind::png_chunk_before, "tEXta"),
                                            record(RecordKind::png_chunk_before, "b")};
    const uint64_t with_one = content_checksum_picture(rgb.data(), 6, 4, one);
    EXPECT_NE(base, with_one);
    EXPECT_NE(with_one, content_checksum_picture(rgb.data(), 6, 4, moved));
    EXPECT_NE(with_one, content_checksum_picture(rgb.data(), 6, 4, split));
    EXPECT_EQ(with_one, content_checksum_picture(rgb.data(), 6, 4, one));
}

// Checks the pairing rules when a header is made: an image cannot come from a plain file, a byte
// frame takes no records, and pixmap headers and PNG chunks belong to their own source format.
TEST(Frame, refuses_records_and_kinds_that_do_not_go_together) {
    // Three arbitrary bytes stand for the archive. The refusal must come from the kind, source and
    // records, not from the archive's content.
    const uint8_t archive[3] = {1, 2, 3};
    const struct {
        const char* name;
        FrameKind kind;
        SourceFormat source;
        std::vector<FrameRecord> records;
    } cases[] = {
        {"image_from_file", FrameKind::image, SourceFormat::file, {}},
        {"kept_png_with_record", FrameKind::bytes, SourceFormat::png, {record(RecordKind::png_chunk_after, "tEXt")}},
        {"file_with_layout", FrameKind::image, SourceFormat::file, {FrameRecord{RecordKind::picture_layout, {1, 8}}}},
        {"bytes_with_record", FrameKind::bytes, SourceFormat::file, {record(RecordKind::pixmap_header, "P6")}},
        {"png_with_pixmap_header", FrameKind::image, SourceFormat::png, {record(RecordKind::pixmap_header, "P6")}},
        {"pixmap_with_chunk", FrameKind::image, SourceFormat::pixmap, {record(RecordKind::png_chunk_after, "tEXt")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameInfo info;
        info.kind = c.kind;
        info.source = c.source;
        info.records = c.records;
        std::vector<uint8_t> head;
        const Status s = make_frame_header(info, archive, sizeof archive, head);
        EXPECT_EQ(s.code, ErrorCode::invalid_argument);
        // A refused header leaves the output empty, so a caller cannot write half of one by
        // mistake.
        EXPECT_TRUE(head.empty());
    }
}

// Pins the summary text. The ICC size leaves out the four type letters, so a record of 564 bytes
// reads as 560 B. The tEXt, zTXt and iTXt chunks are counted together, whether before or after the
// pixels, and a count of one takes the singular.
TEST(Frame, describes_what_the_records_keep) {
    const struct {
        const char* name;
        std::vector<FrameRecord> records;
        std::string text;
    } cases[] = {
        {"nothing", {}, ""},
        {"pixmap", pixmap_records(),
         "exact pixmap header, " + std::to_string(pixmap_records()[1].data.size()) + " B after the pixels"},
        {"icc_exif_text",
         {record(RecordKind::png_chunk_before, "iCCP" + std::string(560, 'p')),
          record(RecordKind::png_chunk_before, "eXIf" + std::string(1200, 'e')),
          record(RecordKind::png_chunk_before, "tEXtk\0v"), record(RecordKind::png_chunk_after, "zTXtk"),
          record(RecordKind::png_chunk_after, "iTXtXML:com.adobe.xmp")},
         "ICC 560 B, EXIF 1.2 KB, 3 text chunks"},
        {"one_of_each", {record(RecordKind::png_chunk_before, "tEXtk"), record(RecordKind::png_chunk_before, "pHYs123456789")},
         "1 text chunk, 1 other chunk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe_records(c.records), c.text);
    }
}

// The small header from effort 2: each content gets the smallest coding, and a few hundred bytes
// grow by at most 20 bytes even where nothing codes them smaller.
TEST(Frame, small_header_keeps_the_smallest_coding) {
    // Each case below must end in its expected coding: stored, the byte archive or zstd. This
    // input is made for the byte archive, as its gain lies in uneven frequencies and not in
    // repeated strings that zstd could refer back to.
    std::vector<uint8_t> skewed(3000);  // no repeats, few distinct values: order-0 statistics pay
    uint32_t state = 7;
    for (auto& b : skewed) {
        state = state * 1664525u + 1013904223u;
        const uint32_t r = state >> 24;
        // Of the 256 values of r, half give 0, a quarter 1, an eighth 2, and the last eighth
        // spreads over 3 to 10; r = 230 gives 3 + 6 = 9. With these shares a byte carries about
        // 2.1 bits, so 3000 bytes could shrink to roughly 800.
        b = static_cast<uint8_t>(r < 128 ? 0 : r < 192 ? 1 : r < 224 ? 2 : 3 + (r & 7));
    }
    const struct {
        const char* what;
        std::vector<uint8_t> data;
        FrameKind kind;
        bool stored;
    } cases[] = {
        {"empty", {}, FrameKind::bytes, true},
        {"noise", noise_bytes(300), FrameKind::bytes, true},
        {"text", text_bytes(7500), FrameKind::zstd, false},
        {"skewed", skewed, FrameKind::bytes, false},
        {"two chunks", text_bytes(3 << 20), FrameKind::zstd, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The choice of coding must be the same at these three efforts, though the compressed
        // bytes may differ.
        for (int effort : {2, 3, 4}) {
            std::vector<uint8_t> framed;
            ASSERT_TRUE(compress_framed_bytes(c.data.data(), c.data.size(), framed, at_effort(effort)).ok);
            FrameInfo info;
            ASSERT_TRUE(read_frame(framed.data(), framed.size(), info, "s").ok);
            EXPECT_EQ(info.version, FRAME_VERSION_3);
            EXPECT_EQ(info.kind, c.kind);
            EXPECT_EQ(info.stored, c.stored);
            EXPECT_EQ(info.content_checksum, checksum_bytes(c.data.data(), c.data.size()));
            if (c.stored) {
                EXPECT_LE(framed.size(), c.data.size() + 20);
            }
            // The byte archive's frame of the same bytes is never smaller.
            std::vector<uint8_t> effort_1;
            ASSERT_TRUE(compress_framed_bytes(c.data.data(), c.data.size(), effort_1, at_effort(1)).ok);
            EXPECT_LT(framed.size(), effort_1.size());
            std::vector<uint8_t> back;
            // A separate info, so that the kind checked below was filled in by the decompressing
            // call and not left over from read_frame.
            FrameInfo got;
            const Status s = decompress_framed_bytes(framed.data(), framed.size(), back, got, "s", at_effort(effort));
            ASSERT_TRUE(s.ok) << s.message;
            EXPECT_EQ(back, c.data);
            EXPECT_EQ(got.kind, c.kind);
            // The same bytes as coding the content for a frame's header by hand.
            FrameInfo made;
            // The caller supplies the size and checksum of the content. The kind is not set here,
            // so code_frame_bytes has to record its choice in made before wrap_frame writes the
            // header from it; the two calls cannot change places.
            made.original_size = c.data.size();
            made.content_checksum = checksum_bytes(c.data.data(), c.data.size());
            std::vector<uint8_t> archive;
            ASSERT_TRUE(code_frame_bytes(c.data.data(), c.data.size(), made, archive, at_effort(effort)).ok);
            std::vector<uint8_t> wrapped;
            ASSERT_TRUE(wrap_frame(made, archive.data(), archive.size(), wrapped).ok);
            EXPECT_EQ(wrapped, framed);
        }
    }
}

// Damage in the small header's fields and sizes is refused with the message that fits it.
TEST(Frame, small_header_damage_is_refused) {
    // Text that compresses with zstd, so the case that sets the stored flag contradicts the
    // frame's kind.
    const std::vector<uint8_t> data = text_bytes(5000);
    std::vector<uint8_t> good;
    ASSERT_TRUE(compress_framed_bytes(data.data(), data.size(), good, Options{}).ok);
    ASSERT_EQ(good[4], FRAME_VERSION_3);
    // Returns a copy of the good frame with one byte replaced. In this header byte 4 is the
    // version, 5 the kind, 6 the source and 7 the flags; the original size follows from byte 8.
    auto with = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> v = good;
        v[at] = value;
        return v;
    };
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    std::vector<uint8_t> overlong = good;  // the original size as a varint one byte longer than it needs
    // 5000 is coded as 0x88 0x27 in bytes 8 and 9, seven bits each with the low ones first.
    // Setting the top bit of byte 9 announces another byte, and the zero inserted after it adds
    // nothing: the value is still 5000, but in three bytes. A reader must refuse it, so that a
    // size has one valid form.
    overlong[9] |= 0x80;
    overlong.insert(overlong.begin() + 10, 0);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        ErrorCode code;
    } cases[] = {
        {"unknown kind", with(5, 4), ErrorCode::frame_damaged},
        {"unknown source", with(6, 3), ErrorCode::frame_damaged},
        {"unknown flag", with(7, 8), ErrorCode::frame_damaged},
        {"records in a byte frame", with(7, FRAME_FLAG_RECORDS), ErrorCode::frame_damaged},
        {"stored zstd", with(7, FRAME_FLAG_STORED), ErrorCode::frame_damaged},
        {"overlong varint", overlong, ErrorCode::frame_damaged},
        {"bytes after", longer, ErrorCode::frame_damaged},
        {"cut header", {good.begin(), good.begin() + 12}, ErrorCode::frame_truncated},
        {"cut archive", {good.begin(), good.end() - 1}, ErrorCode::frame_truncated},
        {"checksum", with(14, good[14] ^ 1), ErrorCode::checksum_mismatch},
        {"block", with(good.size() - 3, good[good.size() - 3] ^ 0x40), ErrorCode::frame_damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> back;
        FrameInfo info;
        const Status s = decompress_framed_bytes(c.bytes.data(), c.bytes.size(), back, info, "x", Options{});
        EXPECT_FALSE(s.ok);
        // Refused input must leave no partly restored bytes with the caller.
        EXPECT_TRUE(back.empty());
        // A flip inside the compressed data may break the decoding itself, or decode to wrong
        // bytes that fail the checksum, so either code is right here. The name is made a
        // std::string to compare the text and not two pointers.
        if (std::string(c.name) == "block") {
            EXPECT_TRUE(s.code == ErrorCode::frame_damaged || s.code == ErrorCode::checksum_mismatch) << s.message;
        } else {
            EXPECT_EQ(s.code, c.code) << s.message;
        }
    }
}
