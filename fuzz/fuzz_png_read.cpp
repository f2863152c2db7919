// The PNG reader of tpz on arbitrary bytes: it gives the samples with every chunk, or one of its
// messages and an empty picture; memory stays within what the file can describe (the run's
// -rss_limit_mb and -malloc_limit_mb catch a small file that reserves gigabytes). A picture that
// is read writes as a PNG that reads back to the same samples, chunks and trailing bytes, as
// `tpz -d` to a .png name does; read without metadata it has the same samples. Each input is read
// as it is and again with every chunk's CRC made right, so that mutations reach the chunks' data.
// Where the reader finds the zlib settings of the image data, the PNG rebuilt from the samples is
// the file itself, byte for byte.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tpz/png_io.hpp"
#include "tpz/tpz_status.hpp"

using namespace tilepress;
using namespace tilepress::detail;

namespace {

const std::string NAME = "fuzz.png";

bool is_reader_failure(const Status& s) {
    if (s.code == tpz_code(TpzError::png_chunk_crc)) return s.message.compare(0, 26, "damaged PNG (CRC of chunk ") == 0;
    const ErrorCode codes[] = {tpz_code(TpzError::png_damaged), tpz_code(TpzError::png_not_coded)};
    for (ErrorCode code : codes) {
        if (s.code != code) continue;
        std::string message = tpz_message_format(code);
        message.replace(message.find("%s"), 2, NAME);
        return s.message == message;
    }
    return false;
}

bool same_chunks(const std::vector<FrameRecord>& a, const std::vector<FrameRecord>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].kind != b[i].kind || a[i].data != b[i].data) return false;
    return true;
}

// Writes the right CRC after every whole chunk, walking the chunks from the signature; true when
// one changed.
bool fix_crcs(std::vector<uint8_t>& png) {
    bool changed = false;
    size_t at = 8;
    while (png.size() >= at && png.size() - at >= 12) {
        const uint32_t length = static_cast<uint32_t>(png[at]) << 24 | static_cast<uint32_t>(png[at + 1]) << 16 |
                                static_cast<uint32_t>(png[at + 2]) << 8 | png[at + 3];
        if (length > png.size() - at - 12) break;
        const uint32_t crc = static_cast<uint32_t>(crc32(0, png.data() + at + 4, 4 + length));
        uint8_t* stored = png.data() + at + 8 + length;
        for (int i = 0; i < 4; ++i) {
            const uint8_t byte = static_cast<uint8_t>(crc >> (24 - 8 * i));
            changed = changed || stored[i] != byte;
            stored[i] = byte;
        }
        at += 12 + static_cast<size_t>(length);
    }
    return changed;
}

void check_png(const uint8_t* data, size_t size) {
    PngPicture picture;
    const Status s = read_png(data, size, true, picture, NAME);
    if (!s.ok) {
        if (!is_reader_failure(s)) std::abort();
        if (picture.width != 0 || picture.height != 0 || !picture.samples.empty() || !picture.chunks.empty()) std::abort();
        return;
    }
    if (picture.width <= 0 || picture.height <= 0 || picture.width > 65535 || picture.height > 65535) std::abort();
    if (picture.channels < 1 || picture.channels > 4 || (picture.depth != 8 && picture.depth != 16)) std::abort();
    if (picture.samples.size() != static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height) *
                                      picture.channels * (picture.depth / 8))
        std::abort();
    if (picture.chunks.empty() || picture.chunks[0].data.size() != 17) std::abort();  // IHDR first
    for (const FrameRecord& chunk : picture.chunks)
        if ((chunk.kind != RecordKind::png_chunk_before && chunk.kind != RecordKind::png_chunk_after) ||
            chunk.data.size() < 4)
            std::abort();

    // Without metadata: the same samples.
    PngPicture bare;
    if (!read_png(data, size, false, bare, NAME).ok || bare.samples != picture.samples) std::abort();

    // Written and read again: the same samples, chunks (IHDR's interlace method aside) and trailing bytes.
    std::vector<uint8_t> png;
    if (!write_png(sample_view(picture), picture.chunks, picture.trailing, png, NAME).ok) std::abort();
    PngPicture again;
    if (!read_png(png.data(), png.size(), true, again, NAME).ok || again.samples != picture.samples ||
        again.trailing != picture.trailing || again.interlaced)
        std::abort();
    // Where zlib's settings give the image data, the rebuild is the very file.
    std::vector<FrameRecord> records = picture.chunks;
    PngRebuildSearch search;
    if (!find_png_rebuild(data, size, picture, records, search, NAME).ok) std::abort();
    if (search.found) {
        std::vector<uint8_t> rebuilt;
        if (!write_png(sample_view(picture), records, picture.trailing, rebuilt, NAME).ok ||
            rebuilt != std::vector<uint8_t>(data, data + size))
            std::abort();
    }
    picture.chunks[0].data[4 + 12] = 0;
    if (!same_chunks(again.chunks, picture.chunks)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_png(data, size);
    std::vector<uint8_t> fixed(data, data + size);
    if (fix_crcs(fixed)) check_png(fixed.data(), fixed.size());
    return 0;
}
