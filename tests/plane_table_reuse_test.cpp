// Planes of whole archives through the plane coder with and without a worker's table record: the
// same records, bytes and restored planes, on pictures whose planes repeat recent tables.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "entropy/entropy_internal.hpp"
#include "image/image_archive.hpp"
#include "image/image_compress.hpp"
#include "image/plane_coding.hpp"
#include "test_images.hpp"

namespace {

// Grey text on a light page, as a scanned or rendered page: every pixel has R = G = B.
Image grey_page(int32_t width, int32_t height) {
    Image image = test_images::screenshot_image(width, height, 5);
    // The size_t casts keep the product out of 32-bit arithmetic. The loop stops after the last
    // pixel, not at pixels.count, so bytes past the picture stay as they were.
    for (size_t i = 0; i < static_cast<size_t>(width) * static_cast<size_t>(height); ++i) {
        uint8_t* p = image.pixels.data + 3 * i;
        // Assignment runs from right to left: green is copied to blue and then to red, and keeps
        // its own value.
        p[0] = p[2] = p[1];
    }
    return image;
}

struct Picture {
    std::string name;
    Image image;
};

std::vector<Picture> pictures() {
    std::vector<Picture> list;
    list.push_back({"grey_page", grey_page(700, 500)});
    list.push_back({"screenshot", test_images::screenshot_image(640, 480)});
    list.push_back({"smooth", test_images::smooth_image(520, 330, 3)});
    list.push_back({"flat", test_images::flat_image(300, 200, 40, 90, 200)});
    return list;
}

// The header bytes of an entropy block.
std::vector<uint8_t> header_of(const uint8_t* block, uint32_t size) {
    // One entry for each byte value from 0 to 255, matching max_symbol below.
    int16_t normalized[256];
    uint32_t max_symbol = 255, table_log = 0;
    const uint32_t h = entropy_read_header(normalized, max_symbol, table_log, block, size);
    // A header that cannot be read gives an empty vector instead of ending the test. Otherwise h
    // is the header's length, and its raw bytes are enough to tell whether two blocks describe the
    // same table.
    if (entropy_is_error(h)) return {};
    return std::vector<uint8_t>(block, block + h);
}

TEST(PlaneTableReuse, archives_decode_and_code_the_same_through_the_reuse_path_and_the_plain_path) {
    uint32_t repeats = 0;  // coded planes whose header is one of the two tables used last
    for (Picture& picture : pictures()) {
        SCOPED_TRACE(picture.name);
        std::vector<uint8_t> archive;
        ASSERT_TRUE(image_compress_memory(picture.image, archive, picture.name).ok);
        ArchiveContents contents;
        ASSERT_TRUE(read_image_archive_memory(contents, archive.data(), archive.size(), picture.name).ok);

        // Both table records live as long as one picture, across all its tiles and channels, so a
        // plane can meet tables left by an earlier one. Each picture starts with fresh records.
        auto decode_tables = std::make_unique<EntropyDecodeCache>();
        auto encode_tables = std::make_unique<EntropyEncodeCache>();
        std::vector<std::vector<uint8_t>> recent;  // the last two distinct headers
        // Two bytes for each pixel of the largest tile: one in the main area and at most one
        // escape byte.
        const uint32_t room = static_cast<uint32_t>(2 * contents.grid.largest_tile_pixels());
        // These buffers serve every plane and keep bytes of longer earlier ones, so the comparison
        // below covers only the first n.
        std::vector<uint8_t> plain(room), reused(room);
        for (size_t t = 0; t < contents.tiles.size(); ++t) {
            const TilePlacement& placement = contents.tiles[t];
            size_t offset = placement.payload_offset;
            for (int c = 0; c < 3; ++c) {
                SCOPED_TRACE(testing::Message() << "tile " << t << " channel " << c);
                const PlaneRecord& record = placement.record.planes[c];
                const uint8_t* bytes = contents.payload + offset;
                // A tile's three payloads lie one after another. The offset moves on before any
                // check or continue, so a plane that is not entropy coded is still stepped over.
                offset += record.payload_bytes();
                const uint32_t n = decode_plane(record, bytes, plain.data(), room);
                ASSERT_GT(n, 0u);
                ASSERT_EQ(decode_plane(record, bytes, reused.data(), room, decode_tables.get()), n);
                ASSERT_TRUE(std::equal(plain.begin(), plain.begin() + n, reused.begin()));

                // Coding the restored plane again gives the archive's record and bytes both ways.
                std::vector<uint8_t> out_plain(plane_payload_bound(n)), out_reused(plane_payload_bound(n));
                const PlaneRecord a = code_plane(plain.data(), n, out_plain.data(), out_plain.size());
                const PlaneRecord b = code_plane(plain.data(), n, out_reused.data(), out_reused.size(), encode_tables.get());
                // Kinds and lengths are compared first, so that the byte comparisons below cover
                // payloads of equal size. The casts let a mismatch print as numbers.
                ASSERT_EQ(static_cast<int>(a.kind), static_cast<int>(record.kind));
                ASSERT_EQ(static_cast<int>(b.kind), static_cast<int>(record.kind));
                ASSERT_EQ(a.length, record.length);
                ASSERT_EQ(b.length, record.length);
                ASSERT_TRUE(std::equal(bytes, bytes + record.payload_bytes(), out_plain.begin()));
                ASSERT_TRUE(std::equal(bytes, bytes + record.payload_bytes(), out_reused.begin()));

                // Only coded planes start with an entropy header. Other kinds neither count as
                // repeats nor change the recent list.
                if (record.kind != PlaneKind::coded) continue;
                const std::vector<uint8_t> header = header_of(bytes, record.length);
                bool seen = false;
                for (const auto& h : recent) seen |= h == header;
                repeats += seen ? 1 : 0;
                // The newest header goes to the front and the oldest insertion drops out. A repeat
                // does not move its header: after A, B, A, C the list holds C and B.
                if (!seen) {
                    recent.insert(recent.begin(), header);
                    if (recent.size() > 2) recent.pop_back();
                }
            }
        }
    }
    // Counted over all pictures, while the recent list restarts with each one. Without this check
    // the comparisons could pass with hardly any table ever repeated.
    EXPECT_GT(repeats, 10u) << "the pictures must exercise the reuse of tables";
}

}  // namespace
