// tpz's pixmap input path on arbitrary bytes: the pixmap finder either refuses the file (tpz then
// keeps it as bytes) or finds a header, pixels and trailing bytes that make up the file exactly;
// framed with the records tpz keeps (the header unless it is the canonical one, the trailing
// bytes), the picture restores to the original file byte for byte, as `tpz -d` writes it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tilepress/frame.h"
#include "tpz/pixmap.hpp"

using namespace tilepress;
using namespace tilepress::detail;

namespace {

const std::string NAME = "fuzz.ppm";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PixmapLayout layout;
    if (!find_pixmap(data, size, layout)) return 0;
    if (layout.width <= 0 || layout.height <= 0 || layout.width > 65535 || layout.height > 65535) std::abort();
    if (layout.pixel_bytes != 3 * static_cast<size_t>(layout.width) * static_cast<size_t>(layout.height)) std::abort();
    if (layout.header_size < 3 || layout.header_size + layout.pixel_bytes + layout.trailing_size != size) std::abort();
    if (std::memcmp(data, "P6", 2) != 0) std::abort();

    char canonical[32];
    const size_t canonical_size = canonical_pixmap_header(layout.width, layout.height, canonical);
    std::vector<FrameRecord> records;
    if (layout.header_size != canonical_size || std::memcmp(data, canonical, canonical_size) != 0)
        records.push_back(FrameRecord{RecordKind::pixmap_header, std::vector<uint8_t>(data, data + layout.header_size)});
    if (layout.trailing_size > 0)
        records.push_back(FrameRecord{RecordKind::trailing_bytes, std::vector<uint8_t>(data + size - layout.trailing_size, data + size)});

    std::vector<uint8_t> framed;
    const Options options;
    if (!compress_framed_picture(data + layout.header_size, layout.width, layout.height, SourceFormat::pixmap, size,
                                 records, framed, NAME, options)
             .ok)
        std::abort();
    Picture picture;
    std::vector<FrameRecord> restored_records;
    FrameInfo info;
    if (!decompress_framed_picture(framed.data(), framed.size(), picture, restored_records, info, NAME, options).ok)
        std::abort();
    if (info.original_size != size) std::abort();

    // The file as tpz writes it back: the kept header (or the canonical one), pixels, trailing bytes.
    std::vector<uint8_t> file(canonical, canonical + canonical_size);
    std::vector<uint8_t> trailing;
    for (const FrameRecord& record : restored_records) {
        if (record.kind == RecordKind::pixmap_header) file = record.data;
        else if (record.kind == RecordKind::trailing_bytes) trailing = record.data;
        else std::abort();
    }
    file.insert(file.end(), picture.rgb.begin(), picture.rgb.end());
    file.insert(file.end(), trailing.begin(), trailing.end());
    if (file.size() != size || std::memcmp(file.data(), data, size) != 0) std::abort();
    return 0;
}
