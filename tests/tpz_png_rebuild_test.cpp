// The same PNG file back, byte for byte: PNGs of every kind written with many zlib settings,
// filters and image-data chunkings rebuild exactly; files from other deflate encoders are kept
// as they are; damage in the rebuild records is refused; zlib's output is pinned.
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>

#include "png/png_rebuild.hpp"
#include "tpz/png_io.hpp"
#include "tpz/tpz_status.hpp"
#include "tpz_support.hpp"

using namespace tpz_test;
using test_support::read_file;
using test_support::write_file;
using tilepress::ErrorCode;
using tilepress::FrameInfo;
using tilepress::FrameRecord;
using tilepress::RecordKind;
using tilepress::SamplePicture;
using tilepress::SourceFormat;
using tilepress::Status;
using tilepress::detail::PngPicture;
using tilepress::detail::PngRebuildSearch;
using tilepress::detail::TpzError;
using tilepress::detail::tpz_code;

namespace {

constexpr int W = 45;  // odd: packed rows end in part of a byte, passes are uneven
constexpr int H = 33;

// Widens the first three bytes before shifting, so a first byte of 0x80 or more does not land in
// the sign bit of an int. Needs four readable bytes at `p`.
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// The image data of a PNG as one stream.
std::vector<uint8_t> image_stream(const std::string& png) {
    std::vector<uint8_t> z;
    // Starts past the 8-byte signature. The 12 is what an empty chunk takes: length, type and CRC
    // at 4 bytes apiece. Lengths are taken as the file states them, so the argument must be a
    // complete PNG such as encode_png() gives.
    for (size_t at = 8; at + 12 <= png.size();) {
        const auto* p = reinterpret_cast<const uint8_t*>(png.data() + at);
        const uint32_t length = be32(p);
        // A zlib stream may be cut between chunks at any byte, so the payloads are joined before
        // anything inflates them. The payload begins after the 4-byte length and the 4-byte type;
        // the CRC behind it stays out.
        if (std::memcmp(p + 4, "IDAT", 4) == 0) z.insert(z.end(), p + 8, p + 8 + length);
        at += 12 + length;
    }
    return z;
}

// Writes length, type, data and CRC, both numbers big-endian. The CRC covers type and data but not
// the length, which is why those two are gathered in `body` first. `type` must have four
// characters; a size of 0 gives a valid empty chunk.
void put_chunk(std::string& out, const char* type, const uint8_t* data, size_t size) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(size >> (8 * i)));
    std::string body(type, 4);
    body.append(reinterpret_cast<const char*>(data), size);
    out += body;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(crc >> (8 * i)));
}

// The PNG with its image data replaced by `z`, cut into chunks of `sizes` (the last one takes the
// rest; no sizes: one chunk), where its first image-data chunk was.
std::string with_image_data(const std::string& png, const std::vector<uint8_t>& z, std::vector<size_t> sizes = {}) {
    std::string out = png.substr(0, 8);
    // Set once the new stream is written, so later image-data chunks of the input are dropped
    // instead of getting a second copy of it.
    bool placed = false;
    for (size_t at = 8; at + 12 <= png.size();) {
        const auto* p = reinterpret_cast<const uint8_t*>(png.data() + at);
        const uint32_t length = be32(p);
        if (std::memcmp(p + 4, "IDAT", 4) != 0) {
            // Other chunks are copied whole, with their own length and CRC, and so keep their
            // bytes and their place around the image data.
            out.append(png, at, 12 + length);
        } else if (!placed) {
            size_t from = 0;
            // The sizes must not add up to more than `z` holds, or the subtraction for the last
            // chunk would wrap around. With {7, 300, 0, 1, 900}, `from` ends at 1208 and a sixth
            // chunk takes the bytes from there on.
            for (const size_t size : sizes) {
                put_chunk(out, "IDAT", z.data() + from, size);
                from += size;
            }
            put_chunk(out, "IDAT", z.data() + from, z.size() - from);
            placed = true;
        }
        at += 12 + length;
    }
    return out;
}

std::vector<uint8_t> inflate_all(const std::vector<uint8_t>& z) {
    // 4 MiB is far above what the fixtures need: the largest, 16-bit RGBA, has 33 rows of 1 + 45 *
    // 8 bytes, 11913 in all. A stream that is damaged or inflates to more than the buffer gives an
    // empty vector.
    std::vector<uint8_t> out(1 << 22);
    uLongf size = out.size();
    if (uncompress(out.data(), &size, z.data(), z.size()) != Z_OK) return {};
    out.resize(size);
    return out;
}

// Another deflate encoder: one block of fixed codes, literals only.
std::vector<uint8_t> literal_deflate(const std::vector<uint8_t>& in) {
    // The two-byte zlib header: deflate with a 32 KiB window. The second byte makes the pair, read
    // as a big-endian number, a multiple of 31 as the format demands: 0x7801 is 30721, or 31 *
    // 991.
    std::vector<uint8_t> out = {0x78, 0x01};
    uint32_t bits = 0;
    int count = 0;
    // Collects bits from the low end of `bits` and writes out whole bytes, so fewer than 8 bits
    // wait between calls. After the two block header calls below, `bits` is 1 | 1 << 1 = 3 and
    // `count` is 3.
    auto put = [&](uint32_t value, int n) {  // LSB first
        bits |= value << count;
        count += n;
        while (count >= 8) {
            out.push_back(static_cast<uint8_t>(bits));
            bits >>= 8;
            count -= 8;
        }
    };
    auto put_code = [&](uint32_t code, int n) {  // Huffman codes go most significant bit first
        for (int i = n - 1; i >= 0; --i) put((code >> i) & 1, 1);
    };
    put(1, 1);  // the last block
    put(1, 2);  // fixed codes
    for (const uint8_t b : in) {
        // The fixed code table of deflate: bytes 0 to 143 take the 8-bit codes 0x30 to 0xBF, bytes
        // 144 to 255 the 9-bit codes 0x190 to 0x1FF. So 143 becomes 0xBF, and 144 starts the
        // longer codes at 0x190.
        if (b < 144) put_code(0x30 + b, 8);
        else put_code(0x190 + (b - 144), 9);
    }
    put_code(0, 7);  // end of block
    // The checksum must start on a byte boundary. With 3 bits waiting, five zero bits complete the
    // byte; with none waiting, nothing is added.
    if (count > 0) put(0, 8 - count);
    // Adler-32 of the bytes before compression, starting from 1 and stored big-endian.
    // uncompress() and other zlib readers check it.
    const uLong adler = adler32(1, in.data(), static_cast<uInt>(in.size()));
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(adler >> (8 * i)));
    return out;
}

// zlib with a full flush after every 100 bytes: zlib's own output, but no setting gives it.
std::vector<uint8_t> flushed_deflate(const std::vector<uint8_t>& in) {
    // Zeroed because deflateInit() reads the allocator fields: null there selects zlib's own
    // allocation.
    z_stream s{};
    deflateInit(&s, 6);
    // deflate() is called once for a piece, with no loop to fetch more output, so the buffer has
    // to hold the whole stream. The extra room covers the empty block that a flush adds.
    std::vector<uint8_t> out(in.size() * 2 + 1024);
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    for (size_t at = 0; at < in.size(); at += 100) {
        s.next_in = const_cast<Bytef*>(in.data() + at);
        s.avail_in = static_cast<uInt>(std::min<size_t>(100, in.size() - at));
        // A full flush ends on a byte boundary and forgets the history, so later matches cannot
        // reach behind it. The piece that reaches the end finishes the stream instead: for 1518
        // bytes (33 rows of 46) that is the one at 1500, with 18 bytes left.
        deflate(&s, at + 100 >= in.size() ? Z_FINISH : Z_FULL_FLUSH);
    }
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// Samples at `depth` bits, `per_pixel` of them a pixel, packed as PNG rows: smooth, edges, noise.
std::vector<uint8_t> rows_of(int per_pixel, int depth, uint32_t seed) {
    const size_t per_row = static_cast<size_t>(W) * per_pixel;
    // Rounds up to whole bytes: 45 one-bit samples give (45 + 7) / 8 = 6 bytes, the last with 3
    // unused bits. Those bits stay 0 from the fill below.
    const size_t row_bytes = (per_row * depth + 7) / 8;
    std::vector<uint8_t> out(row_bytes * H, 0);
    uint32_t state = seed;
    const uint32_t top = depth == 16 ? 65535 : (1u << depth) - 1;
    for (int y = 0; y < H; ++y)
        for (size_t i = 0; i < per_row; ++i) {
            // A linear congruential generator modulo 2^32, so a seed gives the same picture in
            // every run. The noise is taken from the top bits because the low bits of such a
            // generator repeat after short periods.
            state = state * 1664525u + 1013904223u;
            // A slope with a step of 40 that switches on and off every 9 samples. For i = 10, y =
            // 2 it is 50 + 6 + 40 = 96.
            const uint32_t smooth = static_cast<uint32_t>(i * 5 + y * 3 + ((i / 9) % 2) * 40);
            // From 96, 16 bits start at 96 * 257 = 0x6060, 8 bits at 96, and smaller depths at 96
            // / 16 = 6, which 2 bits cut to 2. The noise adds up to 7, or up to 1 below 8 bits.
            // The mask wraps large values, which makes more edges and keeps palette indices below
            // 1 << depth.
            uint32_t v = depth >= 8 ? (smooth * (depth == 16 ? 257 : 1) + (state >> 29)) & top : (smooth / 16 + (state >> 31)) & top;
            uint8_t* row = out.data() + y * row_bytes;
            if (depth == 16) {
                row[2 * i] = static_cast<uint8_t>(v >> 8);
                row[2 * i + 1] = static_cast<uint8_t>(v);
            } else if (depth == 8) {
                row[i] = static_cast<uint8_t>(v);
            } else {
                // PNG puts the leftmost sample in the high bits of a byte. With depth 2 and i = 5,
                // `bit` is 10, so the sample goes to byte 1, shifted left by 8 - 2 - 2 = 4. ORing
                // it in relies on the buffer starting as zeros.
                const size_t bit = i * depth;
                row[bit / 8] = static_cast<uint8_t>(row[bit / 8] | v << (8 - depth - bit % 8));
            }
        }
    return out;
}

// A PNG to make and what to expect of it. case_png() applies the fields in a fixed order: encode
// the fixture, swap the deflate stream, cut the chunks anew, append the bytes after the end.
struct RebuildCase {
    std::string name;
    PngFixture fixture;
    bool rebuilt = true;                  // zlib's settings give its image data
    std::vector<size_t> resplit;          // image data cut again into chunks of these sizes
    int other_encoder = 0;                // 1: literals with fixed codes, 2: zlib with full flushes
    std::string after_end;                // bytes after IEND
};

// `per_pixel` must fit `colour`: 1 for grey and palette, 2 for grey with alpha, 3 for RGB, 4 for
// RGBA. It sets how many samples rows_of() makes, and nothing here checks it. A palette has to be
// added by the caller.
PngFixture fixture(int colour, int depth, int per_pixel, uint32_t seed) {
    PngFixture f;
    f.width = W;
    f.height = H;
    f.colour = colour;
    f.depth = depth;
    f.samples = rows_of(per_pixel, depth, seed);
    return f;
}

std::vector<RebuildCase> rebuild_cases() {
    std::vector<RebuildCase> cases;
    auto add = [&](const std::string& name, PngFixture f) {
        RebuildCase c;
        c.name = name;
        c.fixture = std::move(f);
        cases.push_back(c);
        // The pointer is good only until the next add(), which may move the vector's elements.
        // Callers below therefore change the case before they add another.
        return &cases.back();
    };
    PngFixture f = fixture(PNG_COLOR_TYPE_RGB, 8, 3, 1);
    add("rgb8, libpng's own settings", f);
    // The columns are level, memory level, strategy and window bits. The small windows matter
    // because rows here take 136 bytes: 9 bits mean 512 bytes, which is less than four rows, so
    // matches further back are lost.
    for (const auto& [level, mem, strategy, window] :
         std::vector<std::array<int, 4>>{{9, 9, Z_DEFAULT_STRATEGY, 15}, {9, 8, Z_FILTERED, 15}, {1, 8, Z_DEFAULT_STRATEGY, 15},
                                         {3, 2, Z_DEFAULT_STRATEGY, 15}, {5, 5, Z_FILTERED, 13}, {7, 1, Z_DEFAULT_STRATEGY, 15},
                                         {6, 8, Z_HUFFMAN_ONLY, 15}, {6, 4, Z_RLE, 15}, {4, 9, Z_FIXED, 15},
                                         {8, 8, Z_DEFAULT_STRATEGY, 9}, {2, 7, Z_DEFAULT_STRATEGY, 11}, {6, 3, Z_FILTERED, 10}}) {
        PngFixture g = f;
        g.zlib_level = level;
        g.zlib_mem_level = mem;
        g.zlib_strategy = strategy;
        g.zlib_window_bits = window;
        add("rgb8 level " + std::to_string(level) + " memory " + std::to_string(mem) + " strategy " +
                std::to_string(strategy) + " window " + std::to_string(window),
            g);
    }
    // One filter at a time, so that a fault in rebuilding a single filter type shows under its own
    // name.
    const struct {
        int filter;
        const char* name;
    } filters[] = {{PNG_FILTER_NONE, "none"}, {PNG_FILTER_SUB, "sub"}, {PNG_FILTER_UP, "up"},
                   {PNG_FILTER_AVG, "average"}, {PNG_FILTER_PAETH, "paeth"}};
    for (const auto& filter : filters) {
        PngFixture g = fixture(PNG_COLOR_TYPE_RGB_ALPHA, 8, 4, 2);
        g.filters = filter.filter;
        add(std::string("rgba8, every row filtered ") + filter.name, g);
    }
    PngFixture grey = fixture(PNG_COLOR_TYPE_GRAY, 8, 1, 3);
    grey.zlib_level = 9;
    add("grey8 level 9", grey);
    // 45 samples leave the last byte of a row partly used at these depths: 5 bits of it at depth
    // 1, 2 bits at depth 2 and 4 bits at depth 4.
    for (const int depth : {1, 2, 4}) add("grey" + std::to_string(depth), fixture(PNG_COLOR_TYPE_GRAY, depth, 1, 4));
    PngFixture grey16 = fixture(PNG_COLOR_TYPE_GRAY_ALPHA, 16, 2, 5);
    grey16.zlib_strategy = Z_FILTERED;
    grey16.zlib_level = 5;
    add("grey and alpha 16, level 5 filtered", grey16);
    PngFixture rgb16 = fixture(PNG_COLOR_TYPE_RGB, 16, 3, 6);
    // Lets libpng pick a filter row by row, so the filter types to be recorded can change within
    // the picture.
    rgb16.filters = PNG_ALL_FILTERS;
    add("rgb16, adaptive filters", rgb16);
    add("rgba16", fixture(PNG_COLOR_TYPE_RGB_ALPHA, 16, 4, 7));
    // Palettes: distinct colours, 16 of them for 4 bits, with transparency.
    for (const int depth : {2, 4, 8}) {
        PngFixture p = fixture(PNG_COLOR_TYPE_PALETTE, depth, 1, 8);
        // One entry for every value a sample of this depth can have, so no index from rows_of()
        // falls outside the palette. Green is 255 - i, which alone keeps up to 256 entries
        // distinct.
        const int entries = 1 << depth;
        for (int i = 0; i < entries; ++i)
            p.palette.push_back(png_color{static_cast<png_byte>(i * 7), static_cast<png_byte>(255 - i), static_cast<png_byte>(i * 3 % 256)});
        // Fewer values than the 16 colours: PNG takes the entries beyond the list as opaque.
        if (depth == 4) p.trns = {0, 128, 255};
        if (depth == 8) p.zlib_level = 9;
        add("palette " + std::to_string(depth) + (depth == 4 ? " with transparency" : ""), p);
    }
    PngFixture interlaced = fixture(PNG_COLOR_TYPE_RGB, 8, 3, 9);
    // Interlacing splits the picture into seven smaller ones with row lengths of their own. The
    // first pass takes every eighth pixel both ways, here 6 pixels in 5 rows.
    interlaced.interlaced = true;
    add("rgb8 interlaced", interlaced);
    PngFixture interlaced_grey = fixture(PNG_COLOR_TYPE_GRAY, 2, 1, 10);
    interlaced_grey.interlaced = true;
    interlaced_grey.zlib_level = 1;
    add("grey2 interlaced, level 1", interlaced_grey);
    PngFixture interlaced16 = fixture(PNG_COLOR_TYPE_RGB_ALPHA, 16, 4, 11);
    interlaced16.interlaced = true;
    add("rgba16 interlaced", interlaced16);
    // Several image-data chunks: libpng's even ones, and uneven ones, one of them empty.
    PngFixture chunked = fixture(PNG_COLOR_TYPE_RGB, 8, 3, 12);
    chunked.idat_size = 300;
    add("rgb8 in 300-byte chunks", chunked);
    // The listed sizes take 1208 bytes, so the stream of this fixture must be at least that long;
    // see with_image_data().
    add("rgb8 in uneven chunks", fixture(PNG_COLOR_TYPE_RGB, 8, 3, 13))->resplit = {7, 300, 0, 1, 900};
    // Metadata before and after the image data, bytes after the end.
    PngFixture meta = fixture(PNG_COLOR_TYPE_RGB, 8, 3, 14);
    // The text holds a NUL after its keyword, so its length is given: 7 + 1 + 9 = 17. Without it
    // the string would end at "Comment". Seven bytes of 1 make a well-formed time: year 257, 1
    // January, 01:01:01.
    meta.chunks = {{"tEXt", std::string("Comment\0made here", 17), false}, {"tIME", std::string(7, '\1'), true},
                   {"prVt", "private", true}};
    add("rgb8 with chunks before and after the image data and bytes after the end", meta)->after_end = "trailing";
    // Deflate streams zlib's settings do not give: the file is kept as it is.
    RebuildCase* other = add("another deflate encoder", fixture(PNG_COLOR_TYPE_RGB, 8, 3, 15));
    other->rebuilt = false;
    other->other_encoder = 1;
    RebuildCase* flushed = add("zlib with full flushes", fixture(PNG_COLOR_TYPE_GRAY, 8, 1, 16));
    flushed->rebuilt = false;
    flushed->other_encoder = 2;
    return cases;
}

std::string case_png(const RebuildCase& c) {
    std::string png = encode_png(c.fixture);
    // An empty string means the encoder failed; it is passed on for the caller to assert on,
    // before the chunk walk runs.
    if (png.empty()) return png;
    std::vector<uint8_t> z = image_stream(png);
    if (c.other_encoder == 1) z = literal_deflate(inflate_all(z));
    if (c.other_encoder == 2) z = flushed_deflate(inflate_all(z));
    // Skipped for ordinary cases, which keep libpng's bytes and chunking untouched.
    if (c.other_encoder != 0 || !c.resplit.empty()) png = with_image_data(png, z, c.resplit);
    // Appended last, because with_image_data() copies whole chunks only: the 8 bytes of "trailing"
    // are fewer than the 12 it asks for and would be lost.
    return png + c.after_end;
}

// Null when there is no such record. The pointer leads into `records`, so it lasts no longer than
// they do and must not be used after they change.
const std::vector<uint8_t>* trailing_of(const std::vector<FrameRecord>& records) {
    for (const FrameRecord& r : records)
        if (r.kind == RecordKind::trailing_bytes) return &r.data;
    return nullptr;
}

// The file restored as PNG from a frame made by the library's calls, as tpz and Python make it.
Status restore_through_frame(const std::vector<uint8_t>& framed, std::vector<uint8_t>& file) {
    SamplePicture picture;
    std::vector<FrameRecord> records;
    FrameInfo info;
    Status s = tilepress::decompress_framed_samples(framed.data(), framed.size(), picture, records, info, "frame", {});
    // Returns with `file` untouched. Only write_png() gets to change it, and the damage test uses
    // this to tell which step refused.
    if (!s.ok) return s;
    static const std::vector<uint8_t> nothing;
    const std::vector<uint8_t>* after_end = trailing_of(records);
    return tilepress::detail::write_png(sample_view(picture), records, after_end != nullptr ? *after_end : nothing, file,
                                        "frame");
}

// What frame_png() leaves for the tests. The original file is kept beside the picture because its
// size goes into the frame and its bytes are what a restore is compared with.
struct Framed {
    std::vector<uint8_t> file;
    PngPicture picture;
    std::vector<FrameRecord> records;  // as tpz frames them: chunks, trailing bytes, rebuild
};

::testing::AssertionResult frame_png(const std::vector<uint8_t>& file, Framed& out, PngRebuildSearch& search) {
    out.file = file;
    Status s = tilepress::detail::read_png(file.data(), file.size(), true, out.picture, "in");
    if (!s.ok) return ::testing::AssertionFailure() << s.message;
    out.records = out.picture.chunks;
    // Added before the search below, so that the rebuild records come after the chunks and the
    // trailing bytes.
    if (!out.picture.trailing.empty()) out.records.push_back(FrameRecord{RecordKind::trailing_bytes, out.picture.trailing});
    // Finding no settings is not an error: the status is still ok and `search.found` is false.
    // Tests must look at both.
    s = tilepress::detail::find_png_rebuild(file.data(), file.size(), out.picture, out.records, search, "in");
    if (!s.ok) return ::testing::AssertionFailure() << s.message;
    return ::testing::AssertionSuccess();
}

// `records` is separate from `f` so that a test can frame changed records with the unchanged
// picture and file size.
Status frame_of(const Framed& f, const std::vector<FrameRecord>& records, std::vector<uint8_t>& framed) {
    return tilepress::compress_framed_samples(sample_view(f.picture), SourceFormat::png, f.file.size(), records, framed,
                                              "in", {});
}

}  // namespace

TEST(PngRebuild, every_kind_and_zlib_setting_comes_back_byte_for_byte) {
    TempDir dir;
    for (const RebuildCase& c : rebuild_cases()) {
        SCOPED_TRACE(c.name);
        const std::string png = case_png(c);
        ASSERT_FALSE(png.empty());
        const std::vector<uint8_t> file(png.begin(), png.end());
        // In process: the rebuild found or not, and the library's frame restoring the same file.
        Framed f;
        PngRebuildSearch search;
        ASSERT_TRUE(frame_png(file, f, search));
        EXPECT_EQ(search.found, c.rebuilt);
        // Holds for the two foreign streams as well: the search ran and came back empty, which
        // differs from not having looked.
        EXPECT_TRUE(search.looked);
        if (c.rebuilt) {
            EXPECT_GE(search.trials, 1u);
        }
        if (c.rebuilt) {
            std::vector<uint8_t> framed;
            std::vector<uint8_t> restored;
            ASSERT_TRUE(frame_of(f, f.records, framed).ok);
            const Status s = restore_through_frame(framed, restored);
            ASSERT_TRUE(s.ok) << s.message;
            EXPECT_TRUE(restored == file);
        }
        // tpz, with the picture coded (--image) and as it chooses: the same file back either way.
        write_file(dir.file("in.png"), file);
        // Both rounds, and all cases, use the same file names in one directory, hence the -f on
        // the commands that write.
        for (const char* how : {"--image", "-q"}) {
            ASSERT_EQ(run_tpz({"-f", how, "-o", dir.file("in.tpz"), dir.file("in.png")}).status, 0) << how;
            ASSERT_EQ(run_tpz({"-t", dir.file("in.tpz")}).status, 0) << how;
            const TpzRun r = run_tpz({"-d", "-f", "-o", dir.file("out.png"), dir.file("in.tpz")});
            ASSERT_EQ(r.status, 0) << how << r.err;
            // (--image codes a file no setting rebuilds as its picture: its PNG comes back re-encoded.)
            if (c.rebuilt || std::string(how) != "--image") {
                EXPECT_TRUE(read_file(dir.file("out.png")) == file) << how;
            }
        }
        // Rebuilt or not, -l says which.
        ASSERT_EQ(run_tpz({"-f", "--image", "-o", dir.file("in.tpz"), dir.file("in.png")}).status, 0);
        EXPECT_EQ(run_tpz({"-l", dir.file("in.tpz")}).out.find("PNG rebuilt exactly") != std::string::npos, c.rebuilt);
    }
}

TEST(PngRebuild, a_file_no_setting_rebuilds_is_kept_and_said_so) {
    TempDir dir;
    RebuildCase c;
    c.fixture = fixture(PNG_COLOR_TYPE_RGB, 8, 3, 21);
    c.other_encoder = 1;
    const std::string png = case_png(c);
    write_file(dir.file("o.png"), png);
    // Without --image, so tpz is free to keep the file; -v makes it give the reason on stderr.
    const TpzRun r = run_tpz({"-v", "-f", dir.file("o.png")});
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("PNG kept as it is (no zlib setting gives its image data"), std::string::npos) << r.err;
    EXPECT_NE(run_tpz({"-l", dir.file("o.png.tpz")}).out.find("bytes"), std::string::npos);
}

// Every field of the rebuild records steers the rebuilding: damage in any of them is refused,
// as damage (a field out of its range, records that do not fit the picture) or as a rebuilt file
// that is not the original (a field that is valid but wrong), never written as the file.
TEST(PngRebuild, damage_in_each_rebuild_record_is_refused) {
    PngFixture meta = fixture(PNG_COLOR_TYPE_RGB, 8, 3, 31);
    meta.idat_size = 2000;
    meta.zlib_level = 9;
    const std::string png = encode_png(meta);
    const std::vector<uint8_t> file(png.begin(), png.end());
    Framed f;
    PngRebuildSearch search;
    ASSERT_TRUE(frame_png(file, f, search));
    ASSERT_TRUE(search.found);
    // Gives a reference into `records`, to be changed in place. The changes below index into the
    // result, so the records must exist: the assertion on `search.found` comes first for that
    // reason.
    auto record = [](std::vector<FrameRecord>& records, RecordKind kind) -> std::vector<uint8_t>& {
        for (FrameRecord& r : records)
            if (r.kind == kind) return r.data;
        static std::vector<uint8_t> none;
        return none;
    };
    // The filters are pairs of a type and the number of rows in a run that have it. The changes to
    // t[0] and t[1] below rely on this.
    ASSERT_EQ(record(f.records, RecordKind::png_filters).size() % 2, 0u);
    const ErrorCode damaged = ErrorCode::frame_damaged;
    const ErrorCode differs = tpz_code(TpzError::png_rebuild_differs);
    // Bytes 0 to 3 of the settings are level, memory level, strategy and window bits. A value out
    // of range is expected to fail as damage; one in range but wrong is expected to deflate to
    // other bytes and fail the comparison. The lambdas capture nothing, so they convert to the
    // plain function pointer.
    const struct {
        const char* name;
        void (*change)(std::vector<FrameRecord>&, std::vector<uint8_t>& deflate, std::vector<uint8_t>& filters,
                       std::vector<uint8_t>& chunks);
        ErrorCode expected;
    } changes[] = {
        {"level 0", [](auto&, auto& d, auto&, auto&) { d[0] = 0; }, damaged},
        {"level 10", [](auto&, auto& d, auto&, auto&) { d[0] = 10; }, damaged},
        {"another level", [](auto&, auto& d, auto&, auto&) { d[0] = 1; }, differs},
        {"memory level 0", [](auto&, auto& d, auto&, auto&) { d[1] = 0; }, damaged},
        {"another memory level", [](auto&, auto& d, auto&, auto&) { d[1] = 1; }, differs},
        {"strategy 5", [](auto&, auto& d, auto&, auto&) { d[2] = 5; }, damaged},
        {"another strategy", [](auto&, auto& d, auto&, auto&) { d[2] = Z_HUFFMAN_ONLY; }, differs},
        {"window 16", [](auto&, auto& d, auto&, auto&) { d[3] = 16; }, damaged},
        {"another window", [](auto&, auto& d, auto&, auto&) { d[3] = 9; }, differs},
        {"stream header", [](auto&, auto& d, auto&, auto&) { d[5] ^= 1; }, differs},
        {"file checksum", [](auto&, auto& d, auto&, auto&) { d[6] ^= 1; }, differs},
        {"settings cut short", [](auto&, auto& d, auto&, auto&) { d.resize(13); }, damaged},
        {"zlib version unprintable", [](auto&, auto& d, auto&, auto&) { d.push_back(0); }, damaged},
        {"filter type 5", [](auto&, auto&, auto& t, auto&) { t[0] = 5; }, damaged},
        {"another filter type", [](auto&, auto&, auto& t, auto&) { t[0] = static_cast<uint8_t>(t[0] == 0 ? 1 : 0); },
         differs},
        {"a scanline short", [](auto&, auto&, auto& t, auto&) { --t[1]; }, damaged},
        {"a scanline over", [](auto&, auto&, auto& t, auto&) { t.push_back(0); t.push_back(1); }, damaged},
        {"a run of none", [](auto&, auto&, auto& t, auto&) { t.push_back(0); t.push_back(0); }, damaged},
        {"no chunks", [](auto&, auto&, auto&, auto& c) { c = {0, 0}; }, damaged},
        {"chunk sizes over the stream", [](auto&, auto&, auto&, auto& c) { ++c.back(); }, differs},
        {"chunk count past the record", [](auto&, auto&, auto&, auto& c) { c[0] = 0x7F; c[1] = 0; }, damaged},
        {"a billion chunks", [](auto&, auto&, auto&, auto& c) { c = {0x80, 0x94, 0xEB, 0xDC, 0x03, 1, 0xFF, 0xFF, 0x03, 1}; },
         damaged},
        {"a byte after the chunks", [](auto&, auto&, auto&, auto& c) { c.push_back(1); }, damaged},
        {"filters missing", [](auto& r, auto&, auto&, auto&) {
             r.erase(std::remove_if(r.begin(), r.end(), [](const FrameRecord& x) { return x.kind == RecordKind::png_filters; }),
                     r.end());
         }, damaged},
        {"chunks twice", [](auto& r, auto&, auto&, auto& c) { r.push_back(FrameRecord{RecordKind::png_chunks, c}); },
         damaged},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        // A fresh copy for each change, so damage does not add up from one to the next.
        std::vector<FrameRecord> records = f.records;
        std::vector<uint8_t>& d = record(records, RecordKind::png_deflate);
        std::vector<uint8_t>& t = record(records, RecordKind::png_filters);
        std::vector<uint8_t>& c = record(records, RecordKind::png_chunks);
        // Last use of `d`, `t` and `c`: a change may erase or append a record, and the references
        // may then lead to moved or destroyed elements.
        change.change(records, d, t, c);
        std::vector<uint8_t> framed;
        // Framing accepts the damaged records and puts a matching checksum over them, so the
        // refusal has to come from the restore.
        ASSERT_TRUE(frame_of(f, records, framed).ok);
        // Starts non-empty on purpose. restore_through_frame() leaves it alone when unpacking the
        // frame fails, so finding it empty shows that write_png() was reached and cleared it.
        std::vector<uint8_t> restored = {1};
        const Status s = restore_through_frame(framed, restored);
        EXPECT_EQ(s.code, change.expected) << s.message;
        EXPECT_TRUE(restored.empty());
        if (s.code == differs) {
            EXPECT_NE(s.message.find("this is zlib " + std::string(zlibVersion())), std::string::npos) << s.message;
            EXPECT_NE(s.message.find("-o NAME.ppm"), std::string::npos) << s.message;
        }
    }
    // In the stored frame every byte of the records is under the frame's checksum (effort 1's
    // frame, whose records start right after its 44-byte header).
    std::vector<uint8_t> framed;
    tilepress::Options effort_1;
    effort_1.effort = 1;
    ASSERT_TRUE(tilepress::compress_framed_samples(sample_view(f.picture), SourceFormat::png, f.file.size(), f.records,
                                                   framed, "in", effort_1)
                    .ok);
    TempDir dir;
    for (const RecordKind kind : {RecordKind::png_deflate, RecordKind::png_filters, RecordKind::png_chunks}) {
        std::vector<uint8_t> bad = framed;
        // Walks the records to the wanted kind. A record is a kind byte, a 3-byte little-endian
        // length and one more byte, then its data. One at 44 with length 14 is followed by the
        // next at 44 + 5 + 14 = 63. The kind must be present, or the walk would not stop.
        size_t at = tilepress::FRAME_HEADER_SIZE;
        while (bad[at] != static_cast<uint8_t>(kind)) at += 5 + (bad[at + 1] | bad[at + 2] << 8 | bad[at + 3] << 16);
        // Flips a bit in the first data byte after the frame was made. Unlike the changes above,
        // this no longer fits the stored checksum and is caught before any rebuilding.
        bad[at + 5] ^= 4;
        write_file(dir.file("bad.png.tpz"), bad);
        const TpzRun r = run_tpz({"-d", "-f", dir.file("bad.png.tpz")});
        EXPECT_EQ(r.status, 1) << static_cast<int>(kind);
        EXPECT_NE(r.err.find("damaged frame (frame checksum mismatch)"), std::string::npos) << r.err;
        EXPECT_FALSE(test_support::file_exists(dir.file("bad.png")));
    }
}

// A frame whose PNG would not rebuild (here: valid settings, but not the file's) still gives its
// pixels: -o x.ppm does no deflate work at all. The PNG is refused, by restoring and by testing.
TEST(PngRebuild, pixels_restore_without_the_rebuild_and_a_differing_rebuild_is_never_written) {
    PngFixture g = fixture(PNG_COLOR_TYPE_RGB, 8, 3, 41);
    const std::string png = encode_png(g);
    const std::vector<uint8_t> file(png.begin(), png.end());
    Framed f;
    PngRebuildSearch search;
    ASSERT_TRUE(frame_png(file, f, search));
    ASSERT_TRUE(search.found);
    std::vector<FrameRecord> records = f.records;
    // Level 1, or 2 if the file already has 1: in range either way, yet not the recorded level, so
    // the settings pass the range check and the rebuilt file differs.
    for (FrameRecord& r : records)
        if (r.kind == RecordKind::png_deflate) r.data[0] = static_cast<uint8_t>(r.data[0] == 1 ? 2 : 1);
    std::vector<uint8_t> framed;
    ASSERT_TRUE(frame_of(f, records, framed).ok);
    TempDir dir;
    write_file(dir.file("x.png.tpz"), framed);
    TpzRun r = run_tpz({"-d", "-o", dir.file("x.ppm"), dir.file("x.png.tpz")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The samples are 8-bit RGB, the same layout as the pixmap's data, so the fixture can be
    // compared directly.
    EXPECT_EQ(text_of(read_file(dir.file("x.ppm"))), pixmap(W, H, g.samples));
    r = run_tpz({"-d", dir.file("x.png.tpz")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("differs from the original"), std::string::npos) << r.err;
    EXPECT_FALSE(test_support::file_exists(dir.file("x.png")));
    // Testing has to rebuild the PNG too; checking that the pixels decode would let this frame
    // pass.
    EXPECT_EQ(run_tpz({"-t", dir.file("x.png.tpz")}).status, 1);
}

// zlib's output for given settings is what a stored frame relies on: these streams must not
// change under the linked zlib. (Each vector: input, settings, size and XXH3-64 of the output.)
TEST(PngRebuild, the_linked_zlib_deflates_as_the_frames_expect) {
    std::vector<uint8_t> text;
    static const char* const WORDS[] = {"the ", "frame ", "keeps ", "every ", "chunk ", "of ", "a ", "picture\n"};
    uint32_t state = 7;
    while (text.size() < 30000) {
        state = state * 1664525u + 1013904223u;
        // The top three bits give 0 to 7, one for each of the eight words. Words go in whole, so
        // the text ends up 30000 to 30007 bytes long.
        const char* w = WORDS[state >> 29];
        text.insert(text.end(), w, w + std::strlen(w));
    }
    // These are rows as libpng filtered them, filter bytes included. Other filtering would change
    // this input and with it the hashes, even under the same zlib.
    const std::string picture = encode_png(fixture(PNG_COLOR_TYPE_RGB, 8, 3, 51));
    const std::vector<uint8_t> scanlines = inflate_all(image_stream(picture));
    std::vector<uint8_t> noise(5000);
    // Goes on from the state the text left, so the noise depends on the text being made first.
    // Random bytes do not compress: the 5011 bytes expected at level 9 are the 5000 plus a 5-byte
    // stored block header, 2 bytes of zlib header and 4 of checksum.
    for (uint8_t& b : noise) b = static_cast<uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
    const std::vector<uint8_t>* inputs[] = {&text, &scanlines, &noise};
    const struct {
        int input;
        tilepress::detail::DeflateSettings settings;
        size_t size;
        uint64_t hash;
    } vectors[] = {
        {0, {6, 8, 0, 15}, 4115, 0x8e8a8fae34915eefull},
        {0, {9, 9, 1, 15}, 3985, 0xd31289d603adbe00ull},
        {0, {1, 8, 0, 15}, 5746, 0x283252c71c00b1c1ull},
        {0, {4, 5, 1, 12}, 4708, 0xe0012f1ccdca130eull},
        {1, {6, 8, 1, 15}, 2253, 0x86e7be1f1055739dull},
        {1, {9, 8, 0, 15}, 2562, 0xb4d4adcaafe2d8f0ull},
        {1, {3, 3, 0, 10}, 2482, 0x66398c4b2fe16403ull},
        {1, {6, 8, 2, 15}, 2249, 0xa058e21c727b0628ull},
        {1, {6, 8, 3, 15}, 2251, 0x8b8a51282c3580e0ull},
        {1, {7, 2, 4, 9}, 4188, 0x13fb0cd079108064ull},
        {2, {9, 9, 0, 15}, 5011, 0xa5d17bde58782509ull},
        {2, {5, 1, 1, 13}, 5206, 0xaba30b8b9cac522bull},
    };
    // 33 rows of 136 bytes, 4488 in all. Stops here if encoding or inflating failed, since an
    // empty input would otherwise look like a change in zlib.
    ASSERT_EQ(scanlines.size(), size_t{H} * (3 * W + 1));
    for (const auto& v : vectors) {
        std::vector<uint8_t> out;
        const std::vector<uint8_t>& in = *inputs[v.input];
        ASSERT_TRUE(tilepress::detail::deflate_with(v.settings, in.data(), in.size(), in.size() * 2, out));
        // Expectations rather than assertions, so one run reports every vector that differs.
        EXPECT_EQ(out.size(), v.size);
        EXPECT_EQ(tilepress::checksum_bytes(out.data(), out.size()), v.hash)
            << "zlib " << zlibVersion() << " deflates input " << v.input << " otherwise";
    }
}
