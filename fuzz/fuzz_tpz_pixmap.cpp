// tpz's pixmap input path on arbitrary bytes: the pixmap finder either refuses the file (tpz then
// keeps it as bytes) or finds a header, samples and trailing bytes that make up the file exactly;
// framed with the records tpz keeps (the header unless it is the canonical P6 one, the trailing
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
    if (layout.channels < 1 || layout.channels > 4 || (layout.depth == 16) != (layout.maxval > 255)) std::abort();
    const size_t sample_bytes = layout.depth / 8;
    if (layout.pixel_bytes !=
        static_cast<size_t>(layout.width) * static_cast<size_t>(layout.height) * layout.channels * sample_bytes)
        std::abort();
    if (layout.header_size < 3 || layout.header_size + layout.pixel_bytes + layout.trailing_size != size) std::abort();
    if (data[0] != 'P' || data[1] != static_cast<uint8_t>(layout.format)) std::abort();

    char canonical[32];
    const size_t canonical_size = canonical_pixmap_header(layout.width, layout.height, canonical);
    const bool rgb8 = layout.format == '6' && layout.maxval == 255;
    std::vector<FrameRecord> records;
    if (!rgb8 || layout.header_size != canonical_size || std::memcmp(data, canonical, canonical_size) != 0)
        records.push_back(FrameRecord{RecordKind::pixmap_header, std::vector<uint8_t>(data, data + layout.header_size)});
    if (layout.trailing_size > 0)
        records.push_back(FrameRecord{RecordKind::trailing_bytes, std::vector<uint8_t>(data + size - layout.trailing_size, data + size)});

    // 16-bit samples, high byte first in the file, in the host's order for the frame.
    std::vector<uint8_t> wide;
    const uint8_t* samples = data + layout.header_size;
    if (sample_bytes == 2) {
        wide.resize(layout.pixel_bytes);
        for (size_t i = 0; i < layout.pixel_bytes; i += 2) {
            const uint16_t v = static_cast<uint16_t>(samples[i] << 8 | samples[i + 1]);
            std::memcpy(&wide[i], &v, 2);
        }
        samples = wide.data();
    }
    SampleView view;
    view.samples = samples;
    view.width = layout.width;
    view.height = layout.height;
    view.channels = layout.channels;
    view.depth = layout.depth;
    std::vector<uint8_t> framed;
    const Options options;
    if (!compress_framed_samples(view, SourceFormat::pixmap, size, records, framed, NAME, options).ok) std::abort();
    SamplePicture picture;
    std::vector<FrameRecord> restored_records;
    FrameInfo info;
    if (!decompress_framed_samples(framed.data(), framed.size(), picture, restored_records, info, NAME, options).ok)
        std::abort();
    if (info.original_size != size) std::abort();

    // The file as tpz writes it back: the kept header (or the canonical one), samples, trailing bytes.
    std::vector<uint8_t> file(canonical, canonical + canonical_size);
    std::vector<uint8_t> trailing;
    for (const FrameRecord& record : restored_records) {
        if (record.kind == RecordKind::pixmap_header) file = record.data;
        else if (record.kind == RecordKind::trailing_bytes) trailing = record.data;
        else std::abort();
    }
    for (size_t i = 0; i < picture.samples.size(); i += sample_bytes) {
        if (sample_bytes == 1) {
            file.push_back(picture.samples[i]);
        } else {
            uint16_t v;
            std::memcpy(&v, &picture.samples[i], 2);
            file.push_back(static_cast<uint8_t>(v >> 8));
            file.push_back(static_cast<uint8_t>(v));
        }
    }
    file.insert(file.end(), trailing.begin(), trailing.end());
    if (file.size() != size || std::memcmp(file.data(), data, size) != 0) std::abort();
    return 0;
}
