// Pictures of every kind in the frame: grey, grey and alpha, RGB, RGBA at 8 and 16 bits, their
// layers, and that a frame whose layers do not fit its picture is refused.
#include <gtest/gtest.h>

#include <cstring>

#include "tilepress/frame.h"

using namespace tilepress;

namespace {

// Samples of a smooth picture with some noise; the alpha channel (the last of 2 or 4) follows
// `alpha`: 0 all opaque, 1 all transparent, 2 a two-level mask (a disc), 3 a smooth ramp.
std::vector<uint8_t> make_samples(int32_t w, int32_t h, uint32_t channels, uint32_t depth, int alpha, uint32_t seed) {
    // Sizes are in bytes, so at 16 bits the buffer is twice as long as the sample count. With w or
    // h of 0 it is empty, and the loops below never write to it.
    const size_t bytes_per = depth / 8;
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * channels * bytes_per);
    uint32_t state = seed;
    size_t at = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < channels; ++c) {
                // The generator steps once for every sample, alpha included, so pictures that
                // differ just in `alpha` share the same colour samples. The unsigned product wraps
                // by design.
                state = state * 1664525u + 1013904223u;
                // The noise is the top 10 bits of the state, 0 to 1023, added to steps of 7400 per
                // column. Red at x = 1, y = 0 is thus 7400 to 8423, which becomes 28 to 32 at 8
                // bits.
                uint32_t v = static_cast<uint32_t>(x * 37 + y * 11 + c * 50) * 200 + (state >> 22);
                const bool is_alpha = (channels == 2 || channels == 4) && c == channels - 1;
                if (is_alpha) {
                    const uint32_t top = depth == 16 ? 65535 : 255;
                    // The disc has radius 30 (900 = 30 * 30) around (60, 40), so it covers x 31 to
                    // 89 and y 11 to 69. A picture that ends before column 31 gets no opaque pixel
                    // from it.
                    v = alpha == 0 ? top : alpha == 1 ? 0 : alpha == 2 ? ((x - 60) * (x - 60) + (y - 40) * (y - 40) < 900 ? top : 0) : v;
                }
                if (depth == 8) {
                    // Colour and the ramp are 16-bit values and keep their upper byte. The fixed
                    // alpha levels are already scaled to 255, and shifting them would turn opaque
                    // into 0.
                    out[at++] = static_cast<uint8_t>(alpha == 3 || !is_alpha ? v >> 8 : v);
                } else {
                    // The cast keeps the low 16 bits, so larger values of v wrap round. The sample
                    // goes into the buffer in the machine's own byte order, through memcpy because
                    // `out` is an array of bytes.
                    const uint16_t s = static_cast<uint16_t>(v);
                    std::memcpy(&out[at], &s, 2);
                    at += 2;
                }
            }
    return out;
}

// The view borrows the vector's memory, so `samples` must outlive it and must not be resized
// meanwhile. `stride` keeps its default, which stands for packed rows; the stride test sets it
// afterwards.
SampleView view_of(const std::vector<uint8_t>& samples, int32_t w, int32_t h, uint32_t channels, uint32_t depth) {
    SampleView v;
    v.samples = samples.data();
    v.width = w;
    v.height = h;
    v.channels = channels;
    v.depth = depth;
    return v;
}

// Builds an equal record on every call, so a test can hand one to the compressor and compare the
// restored metadata with another.
std::vector<FrameRecord> png_text() {
    const std::string text = "tEXtComment\0kept";
    return {FrameRecord{RecordKind::png_chunk_before, std::vector<uint8_t>(text.begin(), text.end())}};
}

// Counts the layers in the frame as it is stored, since decompress_framed_samples does not hand
// them back among its records. The layout record has a kind of its own and is not counted.
size_t layer_count(const std::vector<uint8_t>& framed) {
    FrameInfo info;
    EXPECT_TRUE(read_frame(framed.data(), framed.size(), info, "f").ok);
    size_t n = 0;
    for (const FrameRecord& r : info.records) n += r.kind == RecordKind::picture_layer;
    return n;
}

}  // namespace

TEST(PictureKinds, every_kind_and_depth_comes_back_exactly) {
    const struct {
        uint32_t channels, depth;
        int32_t w, h;
        // Expected layers: one for alpha, one for the low bytes of 16-bit colour and one for the
        // low bytes of 16-bit alpha. RGBA at 16 bits therefore has 3, and grey at 8 bits none. The
        // count depends on the kind alone, so even the 0 x 0 picture has its 3.
        size_t layers;
    } cases[] = {{1, 8, 33, 17, 0}, {2, 8, 33, 17, 1}, {3, 8, 33, 17, 0}, {4, 8, 33, 17, 1},
                 {1, 16, 19, 23, 1}, {2, 16, 19, 23, 3}, {3, 16, 19, 23, 1}, {4, 16, 19, 23, 3},
                 {4, 8, 1, 1, 1}, {2, 16, 0, 0, 3}};
    for (int effort : {1, 2})
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.depth << " bits, " << c.w << "x" << c.h
                                        << ", effort " << effort);
        const std::vector<uint8_t> samples = make_samples(c.w, c.h, c.channels, c.depth, 3, 7);
        std::vector<uint8_t> framed;
        Options options;
        options.effort = effort;
        Status s = compress_framed_samples(view_of(samples, c.w, c.h, c.channels, c.depth), SourceFormat::png, 99,
                                           png_text(), framed, "p", options);
        // Has to stop the test on failure, because the next check indexes into `framed`, which may
        // then be too short.
        ASSERT_TRUE(s.ok) << s.message;
        // Effort 1 writes the frames of before (version 1 for 8-bit RGB), from 2 the small header.
        EXPECT_EQ(framed[4], effort >= 2                           ? FRAME_VERSION_3
                             : c.channels == 3 && c.depth == 8 ? FRAME_VERSION
                                                               : FRAME_VERSION_2);
        EXPECT_EQ(layer_count(framed), c.layers);
        SamplePicture back;
        std::vector<FrameRecord> records;
        FrameInfo info;
        // Reads with default options whatever the effort was, so the frame itself must tell the
        // reader how it was written.
        s = decompress_framed_samples(framed.data(), framed.size(), back, records, info, "p", Options{});
        ASSERT_TRUE(s.ok) << s.message;
        EXPECT_EQ(back.width, c.w);
        EXPECT_EQ(back.height, c.h);
        EXPECT_EQ(back.channels, c.channels);
        EXPECT_EQ(back.depth, c.depth);
        EXPECT_EQ(back.samples, samples);
        ASSERT_EQ(records.size(), 1u);  // the metadata only, not the layout and layers
        EXPECT_EQ(records[0].data, png_text()[0].data);
    }
}

TEST(PictureKinds, alpha_extremes_keep_the_colour_under_transparent_pixels) {
    const struct {
        const char* name;
        int alpha;
    } cases[] = {{"all_opaque", 0}, {"all_transparent", 1}, {"two_level_mask", 2}};
    for (const auto& c : cases) {
        for (uint32_t depth : {8u, 16u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << depth << " bits");
            // 150 x 90 is large enough to hold the whole disc, so the mask case has both levels.
            // The colour varies under alpha 0 too, and the comparison of all samples below would
            // catch a coder that cleared it.
            const std::vector<uint8_t> samples = make_samples(150, 90, 4, depth, c.alpha, 3);
            std::vector<uint8_t> framed;
            ASSERT_TRUE(compress_framed_samples(view_of(samples, 150, 90, 4, depth), SourceFormat::png, 0, {}, framed,
                                                "a", Options{})
                            .ok);
            SamplePicture back;
            std::vector<FrameRecord> records;
            FrameInfo info;
            ASSERT_TRUE(decompress_framed_samples(framed.data(), framed.size(), back, records, info, "a", Options{}).ok);
            EXPECT_EQ(back.samples, samples);
            // An alpha channel of one or two levels costs next to nothing beside the colour.
            std::vector<uint8_t> rgb_only;
            std::vector<FrameRecord> layers;
            // Compresses the picture again without a frame, to get at the size of each layer. The
            // colour archive in `rgb_only` is not measured.
            ASSERT_TRUE(compress_picture_layers(view_of(samples, 150, 90, 4, depth), rgb_only, layers, "a", Options{}).ok);
            size_t alpha_bytes = 0;
            // The first byte of a layer's data tells which layer it is. Leaving out colour_low
            // keeps alpha and, at 16 bits, the low bytes of alpha.
            for (const FrameRecord& r : layers)
                if (r.kind == RecordKind::picture_layer && r.data[0] != static_cast<uint8_t>(PictureLayer::colour_low))
                    alpha_bytes += r.data.size();
            // The bound is 13500 / 16 = 843 bytes at both depths, against 13500 raw alpha bytes at
            // 8 bits and 27000 at 16.
            EXPECT_LT(alpha_bytes, 150u * 90u / 16) << "alpha layers of " << alpha_bytes << " bytes";
        }
    }
}

TEST(PictureKinds, strided_rows_and_a_wide_picture_widened_from_8_bits) {
    // Rows with padding between them code as the packed picture does.
    const std::vector<uint8_t> packed = make_samples(20, 9, 2, 16, 3, 5);
    std::vector<uint8_t> strided(9 * 96, 0xEE);
    // A row is 20 pixels * 2 channels * 2 bytes = 80 bytes, so a stride of 96 leaves 16 bytes of
    // 0xEE after each. If any of that padding were coded as samples, `a` and `b` would differ.
    for (int y = 0; y < 9; ++y) std::memcpy(&strided[y * 96], &packed[y * 80], 80);
    SampleView v = view_of(strided, 20, 9, 2, 16);
    v.stride = 96;
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    ASSERT_TRUE(compress_framed_samples(v, SourceFormat::pixmap, 0, {}, a, "s", Options{}).ok);
    ASSERT_TRUE(compress_framed_samples(view_of(packed, 20, 9, 2, 16), SourceFormat::pixmap, 0, {}, b, "s", Options{}).ok);
    EXPECT_EQ(a, b);
    // One byte less than the 80 a row needs, so rows would overlap: the smallest stride error
    // there is.
    v.stride = 79;
    EXPECT_EQ(compress_framed_samples(v, SourceFormat::pixmap, 0, {}, a, "s", Options{}).code, ErrorCode::invalid_argument);
    // 16-bit samples v * 257 (an 8-bit picture widened) need no archive for their low bytes.
    std::vector<uint8_t> wide(2 * packed.size() / 2);
    for (size_t i = 0; i < packed.size() / 2; ++i) {
        // Multiplying by 257 puts the same value in both bytes: 60 * 257 = 15420 = 0x3C3C. The
        // result is therefore the same in either byte order, and 255 gives exactly 65535.
        const uint16_t s = static_cast<uint16_t>(packed[2 * i] * 257);
        std::memcpy(&wide[2 * i], &s, 2);
    }
    std::vector<uint8_t> archive;
    std::vector<FrameRecord> layers;
    ASSERT_TRUE(compress_picture_layers(view_of(wide, 20, 9, 2, 16), archive, layers, "w", Options{}).ok);
    for (const FrameRecord& r : layers) {
        // Byte 0 of a layer is its identity and byte 1 its coding. The alpha layer is left out
        // because it holds the high bytes itself; the layers checked are the low bytes of colour
        // and of alpha.
        if (r.kind == RecordKind::picture_layer && r.data[0] != static_cast<uint8_t>(PictureLayer::alpha)) {
            EXPECT_EQ(r.data[1], static_cast<uint8_t>(LayerCoding::same_as_high)) << "layer " << int(r.data[0]);
        }
    }
}

TEST(PictureKinds, restore_limits_count_the_samples_of_the_kind) {
    // 40 x 30 RGBA at 16 bits restores to 9600 bytes, over three times the pixels' RGB bytes.
    const std::vector<uint8_t> samples = make_samples(40, 30, 4, 16, 3, 5);
    std::vector<uint8_t> framed;
    ASSERT_TRUE(compress_framed_samples(view_of(samples, 40, 30, 4, 16), SourceFormat::png, 0, {}, framed, "l",
                                        Options{}).ok);
    struct Case {
        uint64_t max_pixels;
        uint64_t max_bytes;
        bool fits;
    };
    // A limit of 0 does not bind, and a limit equal to the need still fits: 40 * 30 = 1200 pixels,
    // and 1200 * 4 * 2 = 9600 bytes. The last row allows 3600 bytes, enough for 1200 pixels of
    // 8-bit RGB, and must fail because the limit counts the real channels and depth.
    const Case cases[] = {{1200, 0, true}, {1199, 0, false}, {0, 9600, true}, {0, 9599, false}, {0, 3600, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.max_pixels << " pixels, " << c.max_bytes << " bytes");
        Options options;
        options.max_pixels = c.max_pixels;
        options.max_bytes = c.max_bytes;
        SamplePicture back;
        std::vector<FrameRecord> records;
        FrameInfo info;
        const Status s = decompress_framed_samples(framed.data(), framed.size(), back, records, info, "l", options);
        EXPECT_EQ(s.ok, c.fits);
        if (c.fits) {
            EXPECT_EQ(back.samples, samples);
        } else {
            EXPECT_EQ(s.code, ErrorCode::size_limit);
            // A refused restore must leave no samples behind, not even part of them.
            EXPECT_TRUE(back.samples.empty());
        }
    }
}

TEST(PictureKinds, refuses_a_kind_it_does_not_know) {
    // 64 bytes are more than any of these 2 x 2 pictures would take, so the refusal comes from the
    // kind and not from a short buffer.
    const std::vector<uint8_t> samples(64, 1);
    std::vector<uint8_t> framed;
    // Each pair has one bad value: a channel count just outside 1 to 4, or a depth other than 8
    // and 16.
    for (auto [channels, depth] : {std::pair{0u, 8u}, std::pair{5u, 8u}, std::pair{3u, 12u}, std::pair{1u, 1u}}) {
        SCOPED_TRACE(testing::Message() << channels << " x " << depth);
        const Status s = compress_framed_samples(view_of(samples, 2, 2, channels, depth), SourceFormat::png, 0, {},
                                                 framed, "k", Options{});
        EXPECT_EQ(s.code, ErrorCode::invalid_argument);
        EXPECT_EQ(s.message, "Invalid argument (picture kind)\n");
    }
}

// Frames whose layout or layers do not fit the picture, with valid checksums: refused as damage.
TEST(PictureKinds, layers_that_do_not_fit_the_picture_are_damage) {
    const std::vector<uint8_t> samples = make_samples(12, 10, 4, 16, 3, 1);
    std::vector<uint8_t> archive;
    std::vector<FrameRecord> layers;
    ASSERT_TRUE(compress_picture_layers(view_of(samples, 12, 10, 4, 16), archive, layers, "d", Options{}).ok);
    // The table below picks records by these positions, so a change in their order must be carried
    // over to its indexes.
    ASSERT_EQ(layers.size(), 4u);  // layout, colour low, alpha, alpha low
    // A narrower picture with alpha, whose alpha layer is well formed in itself but made for 6 x
    // 10 pixels instead of 12 x 10.
    const std::vector<uint8_t> small = make_samples(6, 10, 2, 8, 3, 1);
    std::vector<uint8_t> small_archive;
    std::vector<FrameRecord> small_layers;
    ASSERT_TRUE(compress_picture_layers(view_of(small, 6, 10, 2, 8), small_archive, small_layers, "d", Options{}).ok);
    auto with = [&](std::vector<FrameRecord> r) { return r; };
    // Replaces the data of one record in a copy of the good list, so each case has a single fault
    // and `layers` stays intact for the next.
    auto edited = [&](size_t index, std::vector<uint8_t> data) {
        std::vector<FrameRecord> r = layers;
        r[index].data = std::move(data);
        return r;
    };
    // A layout's data is the channel count and the depth, {4, 16} for this picture. A layer's data
    // starts with its identity and its coding, so edited(2, {1, 7}) still names the alpha layer
    // but gives it a coding that does not exist.
    const struct {
        const char* name;
        std::vector<FrameRecord> records;
    } cases[] = {
        {"no_layout", with({layers[1], layers[2], layers[3]})},
        {"missing_alpha_low", with({layers[0], layers[1], layers[2]})},
        {"layer_twice", with({layers[0], layers[1], layers[2], layers[3], layers[3]})},
        {"two_layouts", with({layers[0], layers[0], layers[1], layers[2], layers[3]})},
        {"layout_of_rgb8", edited(0, {3, 8})},
        {"layout_of_12_bits", edited(0, {4, 12})},
        {"layout_too_long", edited(0, {4, 16, 0})},
        {"unknown_layer", edited(1, {9, 1})},
        {"unknown_coding", edited(2, {1, 7})},
        {"same_as_high_for_alpha", edited(2, {1, 3})},
        {"layer_head_only", edited(2, {1})},
        {"alpha_of_another_size", edited(2, [&] {
             std::vector<uint8_t> d = small_layers[1].data;
             return d;
         }())},
        {"cut_layer_archive", edited(3, std::vector<uint8_t>(layers[3].data.begin(), layers[3].data.end() - 1))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameInfo info;
        info.kind = FrameKind::image;
        info.source = SourceFormat::png;
        info.records = c.records;
        // The checksum is that of the true picture and the colour archive is untouched, so the
        // records alone are at odds with the rest.
        info.content_checksum = content_checksum_samples(view_of(samples, 12, 10, 4, 16), {});
        std::vector<uint8_t> framed;
        // wrap_frame has to accept these records as they are; the refusal is expected from the
        // reading side.
        ASSERT_TRUE(wrap_frame(info, archive.data(), archive.size(), framed).ok);
        SamplePicture back;
        std::vector<FrameRecord> records;
        const Status s = decompress_framed_samples(framed.data(), framed.size(), back, records, info, "d", Options{});
        EXPECT_FALSE(s.ok);
        EXPECT_TRUE(back.samples.empty());
    }
}

TEST(PictureKinds, version_1_frames_hold_nothing_of_version_2) {
    // At 8 x 8 the picture lies wholly outside the disc of make_samples, so its alpha is 0
    // everywhere.
    const std::vector<uint8_t> samples = make_samples(8, 8, 2, 8, 2, 4);
    std::vector<uint8_t> framed;
    Options effort_1;
    effort_1.effort = 1;  // the frames of before
    ASSERT_TRUE(compress_framed_samples(view_of(samples, 8, 8, 2, 8), SourceFormat::png, 0, {}, framed, "v", effort_1).ok);
    ASSERT_EQ(framed[4], FRAME_VERSION_2);
    // The same frame claiming version 1, its frame checksum made good again: damage, not a picture.
    FrameInfo info;
    ASSERT_TRUE(read_frame(framed.data(), framed.size(), info, "v").ok);
    std::vector<uint8_t> reframed;
    // Wrapping what read_frame returned must give the same bytes again, which shows that `info`
    // and the archive range hold everything the frame was made from.
    ASSERT_TRUE(wrap_frame(info, framed.data() + info.archive_offset, info.archive_size, reframed).ok);
    EXPECT_EQ(reframed, framed);
    std::vector<uint8_t> v1 = framed;
    v1[4] = FRAME_VERSION;
    // The frame checksum covers the first 36 bytes, the records and the archive.
    std::vector<uint8_t> covered(v1.begin(), v1.begin() + 36);
    covered.insert(covered.end(), v1.begin() + FRAME_HEADER_SIZE, v1.end());
    const uint64_t frame_sum = checksum_bytes(covered.data(), covered.size());
    // Stored from byte 36 on with the lowest byte first: a sum ending in 0x0102 puts 02 in byte 36
    // and 01 in byte 37. With the old sum left in place, the frame would be refused for its
    // checksum and the version rule would go untested.
    for (int i = 0; i < 8; ++i) v1[36 + i] = static_cast<uint8_t>(frame_sum >> (8 * i));
    EXPECT_EQ(read_frame(v1.data(), v1.size(), info, "v").code, ErrorCode::frame_damaged);
    // And the original file kept as bytes is a version 2 byte frame that restores it (from
    // effort 2 the small header, here with the bytes as they are).
    const std::string png = "\x89PNG not really";
    for (int effort : {1, 2}) {
        Options options;
        options.effort = effort;
        ASSERT_TRUE(compress_framed_original(reinterpret_cast<const uint8_t*>(png.data()), png.size(), SourceFormat::png,
                                             framed, options)
                        .ok);
        EXPECT_EQ(framed[4], effort == 1 ? FRAME_VERSION_2 : FRAME_VERSION_3);
        std::vector<uint8_t> back;
        ASSERT_TRUE(decompress_framed_bytes(framed.data(), framed.size(), back, info, "o", Options{}).ok);
        EXPECT_EQ(info.source, SourceFormat::png);
        // `stored` tells that the bytes lie in the frame uncompressed, which is expected at effort
        // 2 but not at effort 1.
        EXPECT_EQ(info.stored, effort > 1);
        EXPECT_EQ(std::string(back.begin(), back.end()), png);
    }
}
