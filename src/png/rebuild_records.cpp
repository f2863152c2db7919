// The rebuild records: written compactly (a picture's scanlines mostly share one filter type, and
// its chunks one size), read strictly, since every field steers the rebuilding.
#include <cstring>

#include "png/png_rebuild.hpp"

namespace tilepress::detail {

namespace {

// Turns the settings, scanline filter types and chunk sizes of a PngRebuild into three frame
// records and back. put_rebuild_records appends one record of each kind, while
// read_rebuild_records picks them out of a mixed list in whatever order they come and hands each
// to its own reader. Counts and sizes are stored as variable-length numbers, filter types as runs,
// and equal chunk sizes as a count with the first and last size. The readers fill the caller's
// PngRebuild as they go, so its contents mean something only when the result is ok.
constexpr size_t DEFLATE_FIXED = 14;  // four settings, two header bytes and the file checksum
// The writer cuts the library text to this length and the reader refuses a longer one, so both
// must use the same limit.
constexpr size_t MAX_VERSION_TEXT = 64;

// Seven bits go into each byte, lowest group first, with the top bit set while more follow. For
// example, 300 becomes 0xAC 0x02, and 0 still takes one byte.
void put_number(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

// Advances `at` past the bytes it consumes, so calls can be chained. It fails when the data ends
// inside a number.
bool get_number(const std::vector<uint8_t>& in, size_t& at, uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (at >= in.size()) return false;
        const uint8_t b = in[at++];
        // The tenth byte has room for bit 63 alone. A larger value would overflow, and a set
        // continuation bit is refused here too.
        if (shift == 63 && b > 1) return false;
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) return true;
    }
    return false;
}

bool settings_valid(const DeflateSettings& s) {
    return s.level >= 1 && s.level <= 9 && s.mem_level >= 1 && s.mem_level <= 9 && s.strategy >= 0 && s.strategy <= 4 &&
           s.window_bits >= 9 && s.window_bits <= 15;
}

bool read_deflate(const std::vector<uint8_t>& d, PngRebuild& r) {
    // The lower bound also makes the fixed indices 0 to 13 below valid.
    if (d.size() < DEFLATE_FIXED || d.size() > DEFLATE_FIXED + MAX_VERSION_TEXT) return false;
    r.settings = DeflateSettings{d[0], d[1], d[2], d[3], {d[4], d[5]}};
    r.file_checksum = 0;
    // The checksum is stored lowest byte first in bytes 6 to 13, so it is gathered from the last
    // byte down.
    for (int i = 7; i >= 0; --i) r.file_checksum = r.file_checksum << 8 | d[6 + i];
    r.deflate_library.assign(d.begin() + DEFLATE_FIXED, d.end());
    // Only printable ASCII passes. Where char is signed, bytes from 0x80 up are negative and fail
    // the first test.
    for (const char c : r.deflate_library)
        if (c < 0x20 || c > 0x7E) return false;
    return settings_valid(r.settings);
}

bool read_filters(const std::vector<uint8_t>& d, uint64_t scanlines, PngRebuild& r) {
    r.filters.clear();
    size_t at = 0;
    while (at < d.size()) {
        const uint8_t type = d[at++];
        uint64_t run = 0;
        // The collected count never exceeds `scanlines`, so the subtraction cannot wrap. Testing
        // the run before inserting keeps a huge one from allocating memory: with 10 scanlines and
        // 6 read, a run of 5 is refused.
        if (type > 4 || !get_number(d, at, run) || run == 0 || run > scanlines - r.filters.size()) return false;
        r.filters.insert(r.filters.end(), static_cast<size_t>(run), type);
    }
    // Runs that stop short are refused as well, so empty data passes only for a layout without
    // scanlines.
    return r.filters.size() == scanlines;
}

// The record holds the count, a form number and the sizes. Form 0 lists every size; form 1 gives
// the first, shared by all but the last, and then the last. In both, the sizes may add up to
// `limit` at most.
bool read_chunks(const std::vector<uint8_t>& d, uint64_t limit, PngRebuild& r) {
    r.chunks.clear();
    size_t at = 0;
    uint64_t count = 0;
    uint64_t form = 0;
    // Each size takes at least a byte, so a count past the record's size is damage.
    if (!get_number(d, at, count) || count == 0 || !get_number(d, at, form) || form > 1) return false;
    auto size_ok = [](uint64_t v) { return v <= 0x7FFFFFFF; };
    if (form == 0) {
        if (count > d.size()) return false;
        uint64_t total = 0;
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t v = 0;
            if (!get_number(d, at, v) || !size_ok(v)) return false;
            r.chunks.push_back(static_cast<uint32_t>(v));
            total += v;
        }
        if (total > limit) return false;
    } else {
        uint64_t first = 0;
        uint64_t last = 0;
        // The division bounds the product before it is computed, and needs `first` to be nonzero.
        // With a limit of 1000, four chunks of first size 300 and last size 100 pass (3 <= 3, then
        // 900 + 100), but a last size of 101 fails.
        if (count < 2 || count > (uint64_t{1} << 31) || !get_number(d, at, first) || !get_number(d, at, last) ||
            first == 0 || !size_ok(first) || !size_ok(last) || count - 1 > limit / first ||
            (count - 1) * first + last > limit)
            return false;
        r.chunks.assign(static_cast<size_t>(count - 1), static_cast<uint32_t>(first));
        r.chunks.push_back(static_cast<uint32_t>(last));
    }
    return at == d.size();
}

}  // namespace

// For example, 8000 scanline bytes allow 10024 compressed ones.
uint64_t deflate_limit(uint64_t size) { return size + size / 8 + 1024; }

bool is_rebuild_record(RecordKind kind) {
    return kind == RecordKind::png_deflate || kind == RecordKind::png_filters || kind == RecordKind::png_chunks;
}

void put_rebuild_records(const PngRebuild& r, std::vector<FrameRecord>& records) {
    FrameRecord deflate{RecordKind::png_deflate, {}};
    // The byte order here must match the indices in read_deflate.
    deflate.data = {static_cast<uint8_t>(r.settings.level), static_cast<uint8_t>(r.settings.mem_level),
                    static_cast<uint8_t>(r.settings.strategy), static_cast<uint8_t>(r.settings.window_bits),
                    r.settings.header[0], r.settings.header[1]};
    for (int i = 0; i < 8; ++i) deflate.data.push_back(static_cast<uint8_t>(r.file_checksum >> (8 * i)));
    deflate.data.insert(deflate.data.end(), r.deflate_library.begin(),
                        r.deflate_library.begin() + static_cast<ptrdiff_t>(std::min(r.deflate_library.size(), MAX_VERSION_TEXT)));
    records.push_back(std::move(deflate));
    FrameRecord filters{RecordKind::png_filters, {}};
    // Each run becomes its type and length: filters 1, 1, 1, 4 are stored as 1, 3, 4, 1.
    for (size_t i = 0; i < r.filters.size();) {
        size_t run = 1;
        while (i + run < r.filters.size() && r.filters[i + run] == r.filters[i]) ++run;
        filters.data.push_back(r.filters[i]);
        put_number(filters.data, run);
        i += run;
    }
    records.push_back(std::move(filters));
    FrameRecord chunks{RecordKind::png_chunks, {}};
    put_number(chunks.data, r.chunks.size());
    // The last size may differ from the rest, so the loop leaves it out and two sizes always count
    // as uniform. Sizes 8192, 8192, 8192, 500 are stored as 4, 1, 8192, 500.
    bool uniform = r.chunks.size() >= 2;
    for (size_t i = 1; uniform && i + 1 < r.chunks.size(); ++i) uniform = r.chunks[i] == r.chunks[0];
    put_number(chunks.data, uniform ? 1 : 0);
    if (uniform) {
        put_number(chunks.data, r.chunks.front());
        put_number(chunks.data, r.chunks.back());
    } else {
        for (const uint32_t size : r.chunks) put_number(chunks.data, size);
    }
    records.push_back(std::move(chunks));
}

RebuildRecords read_rebuild_records(const std::vector<FrameRecord>& records, const ScanLayout& layout,
                                    PngRebuild& rebuild) {
    const FrameRecord* found[3] = {};
    bool any = false;
    for (const FrameRecord& record : records) {
        if (!is_rebuild_record(record.kind)) continue;
        any = true;
        // The index relies on the three kinds having consecutive values in the order deflate,
        // filters, chunks.
        const FrameRecord*& slot = found[static_cast<int>(record.kind) - static_cast<int>(RecordKind::png_deflate)];
        // A second record of the same kind is damage, since nothing tells which one to believe.
        if (slot != nullptr) return RebuildRecords::damaged;
        slot = &record;
    }
    // Having none of the records is a normal outcome, kept apart from having only some of them.
    if (!any) return RebuildRecords::none;
    if (found[0] == nullptr || found[1] == nullptr || found[2] == nullptr) return RebuildRecords::damaged;
    if (!read_deflate(found[0]->data, rebuild) || !read_filters(found[1]->data, scanline_count(layout), rebuild) ||
        !read_chunks(found[2]->data, deflate_limit(scanline_bytes(layout)), rebuild))
        return RebuildRecords::damaged;
    return RebuildRecords::ok;
}

}  // namespace tilepress::detail
