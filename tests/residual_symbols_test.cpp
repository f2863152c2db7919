// Residual symbols: zigzag values, escape markers and escape bytes, and unpacking planes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "predict/residual_symbols.hpp"
#include "predict/simd_dispatch.hpp"
#include "test_images.hpp"

using namespace tilepress::detail;

namespace {

// A tile scratch for one tile of n pixels with the cursors reset.
TileWork plane_state(uint32_t n) {
    // Aborts when allocation fails, because the helper returns a value and cannot use a fatal
    // assertion. After the reset a plane's main area starts at 0 and its escape area at n.
    TileWork state;
    if (!allocate_tile_work(state, n)) std::abort();
    reset_tile(state, n);
    return state;
}

std::vector<uint8_t> plane_bytes(const TileWork& state, int c, int32_t length) {
    const uint8_t* p = state.byte_planes.data + c * state.plane_stride;
    return std::vector<uint8_t>(p, p + length);
}

// The word planes are declared unsigned, but unpacking leaves signed residuals in them; reading
// the same storage as int16_t is allowed because the types differ only in sign. The pointer is
// valid only while the state lives.
const int16_t* residuals(const TileWork& state, int c) {
    return reinterpret_cast<const int16_t*>(state.word_planes.data + c * state.plane_stride);
}

TEST(ResidualSymbols, single_residuals_give_their_marker_and_escape_byte) {
    struct Case {
        int32_t d;
        std::vector<uint8_t> plane;  // main-area byte, then the escape byte if any
    };
    // Zigzag maps d >= 0 to 2d and d < 0 to -2d - 1. Values up to 250 are stored directly; larger
    // ones become the marker 251 + (value >> 8) and the escape byte value & 255. For d = 200 the
    // value is 400 = 256 + 144, giving 252 and 144. For -640 it is 1279 = 4 * 256 + 255, giving
    // 255 and 255, the last pair a marker byte can express.
    const Case cases[] = {
        {0, {0}},          {-1, {1}},         {1, {2}},          {125, {250}},      {-125, {249}},
        {-126, {251, 251}}, {126, {251, 252}}, {127, {251, 254}}, {-128, {251, 255}}, {128, {252, 0}},
        {255, {252, 254}}, {-255, {252, 253}}, {200, {252, 144}}, {-640, {255, 255}}, {639, {255, 254}},
    };
    for (const Case& e : cases) {
        SCOPED_TRACE(testing::Message() << "d = " << e.d);
        TileWork state = plane_state(1);
        append_residual(state, 0, e.d);
        EXPECT_EQ(state.plane_pos[0], 1);
        EXPECT_EQ(state.escape_pos[0], static_cast<int32_t>(e.plane.size()));
        EXPECT_EQ(plane_bytes(state, 0, state.escape_pos[0]), e.plane);
        EXPECT_EQ(state.range_exceeded[0], 0);
    }
}

// Residual -641 has the zigzag value 1281, whose high part is 5; the marker would be 256, which
// does not fit in a byte. The flag belongs to the channel, so channel 0 stays clear.
TEST(ResidualSymbols, residuals_below_the_range_are_flagged) {
    TileWork state = plane_state(2);
    append_residual(state, 2, -641);
    EXPECT_EQ(state.range_exceeded[2], 1);
    EXPECT_EQ(state.range_exceeded[0], 0);
}

TEST(ResidualSymbols, every_representable_residual_round_trips) {
    // One plane holding d = -640 .. 639 in order, through both encoder and decoder.
    const uint32_t n = 1280;
    TileWork state = plane_state(n);
    for (int32_t d = -640; d < 640; ++d) append_residual(state, 1, d);
    const int32_t length = state.escape_pos[1];
    // Residuals -125 to 125 give the 251 values stored directly. The other 1029 each add an escape
    // byte, for a length of 1280 + 1029 = 2309.
    EXPECT_EQ(length, static_cast<int32_t>(n + 1280 - 251)) << "every zigzag value above 250 is escaped";

    // A fresh state ensures that the decoded words come from the copied bytes alone. The length
    // must be set by hand, as it tells the decoder where the escape area ends.
    TileWork decoder = plane_state(n);
    std::memcpy(decoder.byte_planes.data + decoder.plane_stride, state.byte_planes.data + state.plane_stride, length);
    decoder.plane_length[1] = length;
    ASSERT_TRUE(unpack_plane(decoder, 1, simd_kernels()));
    for (int32_t d = -640; d < 640; ++d) ASSERT_EQ(residuals(decoder, 1)[d + 640], d);
    // Decoding moves escape_pos through the escape area, so ending at length shows that no escape
    // byte was skipped or left over.
    EXPECT_EQ(decoder.escape_pos[1], length) << "the whole escape area consumed";
}

TEST(ResidualSymbols, fast_and_escape_aware_unpacking_agree) {
    const uint32_t n = 300;
    TileWork state = plane_state(n);
    test_images::Random random(7);
    // Values below 251 contain no marker, so both decoders must accept a plane that has no escape
    // area.
    for (uint32_t i = 0; i < n; ++i) state.byte_planes.data[i] = static_cast<uint8_t>(random.below(251));
    state.plane_length[0] = static_cast<int32_t>(n);
    ASSERT_TRUE(unpack_plane(state, 0, simd_kernels()));
    // This must be a copy, because the second decode writes to the same word plane. The input
    // bytes have to survive the reset, as they are not filled again.
    const std::vector<int16_t> fast(residuals(state, 0), residuals(state, 0) + n);
    reset_tile(state, n);
    ASSERT_TRUE(unpack_plane_escaped(state, 0, simd_kernels()));
    EXPECT_EQ(std::vector<int16_t>(residuals(state, 0), residuals(state, 0) + n), fast);
    EXPECT_EQ(fast[0], unzigzag(state.byte_planes.data[0]));
}

TEST(ResidualSymbols, a_zero_plane_unpacks_to_zero_residuals) {
    TileWork state = plane_state(40);
    std::memset(state.byte_planes.data + state.plane_stride, 0, 40);
    // Fills all 40 words with a nonzero pattern, so an unpacker that skips an all-zero plane
    // without writing its output would be caught.
    std::memset(state.word_planes.data + state.plane_stride, 0xEE, 80);
    state.plane_length[1] = 40;
    ASSERT_TRUE(unpack_plane(state, 1, simd_kernels()));
    for (int i = 0; i < 40; ++i) EXPECT_EQ(residuals(state, 1)[i], 0);
}

TEST(ResidualSymbols, markers_without_escape_bytes_are_refused) {
    struct Case {
        const char* name;
        std::vector<uint8_t> plane;  // n = 3 main-area bytes, then escape bytes
    };
    // Each plane has more markers than escape bytes. In the first the length equals n, so even a
    // plane that looks purely literal must be checked for markers. In the second the byte 7 serves
    // the marker 251 and nothing remains for 255.
    const Case cases[] = {
        {"marker in a plane of exactly n bytes", {1, 252, 3}},
        {"two markers, one escape byte", {251, 2, 255, 7}},
        {"marker in the last pixel, no escape byte", {0, 0, 251}},
    };
    for (const Case& e : cases) {
        SCOPED_TRACE(e.name);
        TileWork state = plane_state(3);
        std::memcpy(state.byte_planes.data, e.plane.data(), e.plane.size());
        state.plane_length[0] = static_cast<int32_t>(e.plane.size());
        EXPECT_FALSE(unpack_plane(state, 0, simd_kernels()));
    }
}

TEST(ResidualSymbols, escape_rewrite_moves_large_values_in_row_order) {
    // Two rows of 4 values per channel; green's second row has two escapes, red none.
    const uint32_t n = 8;
    TileWork state = plane_state(n);
    const uint16_t green[8] = {1, 2, 3, 4, 5, 300, 6, 1279};
    const uint16_t red[8] = {250, 0, 0, 0, 9, 9, 9, 9};
    uint16_t* words = state.word_planes.data;
    // Holds the largest value seen in each of four lanes per channel, which lets a row be checked
    // for escapes without rereading its words. The maxima carry over from row to row until a
    // rewrite clears them.
    int32_t lane_max[3][4] = {};

    for (int row = 0; row < 2; ++row) {
        for (int j = 0; j < 4; ++j) {
            words[row * 4 + j] = red[row * 4 + j];
            words[state.plane_stride + row * 4 + j] = green[row * 4 + j];
            words[2 * state.plane_stride + row * 4 + j] = 0;
            lane_max[0][j] = std::max<int32_t>(lane_max[0][j], red[row * 4 + j]);
            lane_max[1][j] = std::max<int32_t>(lane_max[1][j], green[row * 4 + j]);
        }
        // Must run before row_pos moves on, since row_pos marks the start of the row to rewrite.
        // In the second row green's maxima are 5, 300, 6 and 1279, so that row is rewritten; red's
        // largest value of 250 is still a literal.
        escape_row_words(state, 4, lane_max);
        state.row_pos += 4;
    }
    // Narrowing keeps the low byte of each word, so large values must already be markers by now:
    // an unrewritten 300 would come out as 44 and look like a literal.
    simd_kernels().narrow_planes(state);
    EXPECT_EQ(plane_bytes(state, 0, state.plane_length[0]), (std::vector<uint8_t>{250, 0, 0, 0, 9, 9, 9, 9}));
    EXPECT_EQ(plane_bytes(state, 1, state.plane_length[1]),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 252, 6, 255, 300 & 255, 255}));
    EXPECT_EQ(state.plane_length[2], 8);
    EXPECT_EQ(lane_max[1][1], 0) << "a rewritten channel's maxima start again";
    EXPECT_EQ(lane_max[0][0], 250) << "a channel without escapes keeps its maxima";
    EXPECT_EQ(state.range_exceeded[1], 0);
}

}  // namespace

// Compares the two functions with each other and with the marker count known from building the
// plane, so an error they share would show as well.
TEST(ResidualSymbols, the_escape_check_agrees_with_unpacking) {
    // The threaded pixmap decoder checks planes by counting markers before it unpacks them.
    test_images::Random random(21);
    std::vector<int16_t> residuals(200);
    for (const uint32_t n : {1u, 16u, 40u, 100u}) {
        for (const uint32_t per_mille : {0u, 20u, 500u, 1000u}) {
            std::vector<uint8_t> bytes(2 * n);
            uint32_t markers = 0;
            for (uint32_t i = 0; i < n; ++i) {
                const bool marker = random.below(1000) < per_mille;
                // Markers span 251 to 255 and literals 0 to 250. A share of 0 gives a plane
                // without markers, and 1000 makes every byte a marker.
                bytes[i] = static_cast<uint8_t>(marker ? 251 + random.below(5) : random.below(251));
                markers += marker ? 1 : 0;
            }
            for (uint32_t i = n; i < 2 * n; ++i) bytes[i] = static_cast<uint8_t>(random.next());
            // Runs from no escape bytes to two more than needed, so both refusal and surplus bytes
            // are covered. The bound of 2 * n keeps the length inside the buffer when nearly every
            // byte is a marker.
            for (uint32_t length = n; length <= std::min(2 * n, n + markers + 2); ++length) {
                SCOPED_TRACE(testing::Message() << "n " << n << ", markers " << markers << ", length " << length);
                const bool unpacks = unpack_plane_into(bytes.data(), static_cast<int32_t>(n), static_cast<int32_t>(length),
                                                       residuals.data(), simd_kernels());
                EXPECT_EQ(plane_escapes_complete(bytes.data(), n, length), unpacks);
                // Surplus escape bytes are accepted; only a shortage is refused. With 3 markers,
                // lengths n to n + 2 fail and n + 3 onwards succeed.
                EXPECT_EQ(unpacks, markers <= length - n);
            }
        }
    }
}
