// Pictures of every kind in the tpz frame: grey, grey and alpha, RGB and RGBA at 8 or 16 bits,
// as the colour's image archive plus picture_layer records for the alpha and the low bytes.
#include <cstring>

#include "tilepress/frame.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "coders/chooser.hpp"
#include "coders/coding.hpp"
#include "common/endian.hpp"
#include "common/restore_limits.hpp"
#include "common/status.hpp"
#include "frame/frame_stream.hpp"

namespace tilepress {

using namespace detail;

namespace {

// decode_layer reads the coding at byte 1 and subtracts this size from the record's, so a shorter
// record must be refused first; layers_fit_kind does that.
constexpr size_t LAYER_HEAD_SIZE = 2;  // layer, coding

bool valid_kind(uint32_t channels, uint32_t depth) { return channels >= 1 && channels <= 4 && (depth == 8 || depth == 16); }
bool has_alpha(uint32_t channels) { return channels == 2 || channels == 4; }
// The alpha channel is not counted: 1 and 2 channels give 1, 3 and 4 give 3.
uint32_t colour_channels(uint32_t channels) { return channels >= 3 ? 3 : 1; }

// Copies rather than casts, since a caller's stride may leave 16-bit samples at odd addresses. The
// value is in the machine's own byte order.
uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// Bytes of a row without padding: 5 pixels of 16-bit RGBA take 5 * 4 * 2 = 40. The width must not
// be negative, as the cast would turn it into a huge size.
size_t packed_row(const SampleView& v) { return static_cast<size_t>(v.width) * v.channels * (v.depth / 8); }
// A stride of 0 means that the rows follow each other without padding.
size_t row_stride(const SampleView& v) { return v.stride != 0 ? v.stride : packed_row(v); }

const uint8_t* row_at(const SampleView& v, int32_t y) {
    return static_cast<const uint8_t*>(v.samples) + static_cast<size_t>(y) * row_stride(v);
}

// One byte of `count` channels from `first` on, per pixel: the sample itself at 8 bits, its high
// (or low) byte at 16.
Status extract_plane(const SampleView& v, uint32_t first, uint32_t count, bool low, std::vector<uint8_t>& plane) {
    // Both sides are widened before the product, which could overflow in 32 bits.
    const size_t pixels = static_cast<size_t>(v.width) * static_cast<size_t>(v.height);
    plane.clear();
    plane.resize(count * pixels);
    uint8_t* out = plane.data();
    for (int32_t y = 0; y < v.height; ++y) {
        const uint8_t* row = row_at(v, y);
        for (int32_t x = 0; x < v.width; ++x) {
            // Counts samples, not bytes, which is why the 16-bit read below doubles it. For the
            // alpha of RGBA, first is 3, so pixel 2 gives 2 * 4 + 3 = 11, at byte 22 of the row
            // when samples are 16 bits.
            const size_t at = static_cast<size_t>(x) * v.channels + first;
            for (uint32_t c = 0; c < count; ++c) {
                if (v.depth == 8) *out++ = row[at + c];
                else {
                    // Splitting the loaded value, not its bytes in memory, gives the same planes
                    // on every machine: 0x1234 has the high byte 0x12 and the low byte 0x34.
                    const uint16_t s = load16(row + 2 * (at + c));
                    *out++ = static_cast<uint8_t>(low ? s : s >> 8);
                }
            }
        }
    }
    return status_ok();
}

// The layer record of a plane: whichever is smallest of the codings that fit it (the coder
// layer's image archive, byte archive of the values or of each value less the one above it (masks:
// only their edges are not 0), and from effort 2 zstd of the rows, filtered or as they are), or no
// archive when the plane equals `high`. Effort 1 keeps the first three only, as it always did.
Status code_layer(PictureLayer layer, const std::vector<uint8_t>& plane, const std::vector<uint8_t>* high,
                  uint32_t count, int32_t width, int32_t height, FrameRecord& record, const std::string& name,
                  const Options& options) {
    record = FrameRecord{RecordKind::picture_layer, {}};
    // Samples widened from 8 bits by repeating the byte, such as 0xABAB, have equal planes, so
    // their low layer costs two bytes. The low plane of an empty picture also ends here, because
    // two empty vectors are equal.
    if (high != nullptr && *high == plane) {
        record.data = {static_cast<uint8_t>(layer), static_cast<uint8_t>(LayerCoding::same_as_high)};
        return status_ok();
    }
    // The order settles ties: a later coding must be strictly smaller to replace an earlier one.
    std::vector<LayerCoding> codings = {LayerCoding::image, LayerCoding::bytes, LayerCoding::bytes_up};
    if (options.effort >= 2 && zstd_codings_available() && !plane.empty()) {
        codings.push_back(LayerCoding::zstd_rows);
        codings.push_back(LayerCoding::zstd);
    }
    CoderSettings settings = band_settings(options);
    CoderScratch scratch;
    // The view points into plane and has no padding, so its last field, the stride, is width *
    // count.
    const PlaneView view{plane.data(), width, height, count, static_cast<size_t>(width) * count};
    std::vector<uint8_t> best;
    std::vector<uint8_t> candidate;
    LayerCoding chosen = codings[0];
    // Codings are tried by encoding the whole plane with each and comparing sizes. An error in one
    // fails the layer; it does not fall back to the others.
    for (size_t i = 0; i < codings.size(); ++i) {
        const Status s = encode_plane(codings[i], view, candidate, settings, scratch, name);
        if (!s.ok) return s;
        // The first result is taken whatever its size, since best starts empty and nothing is
        // smaller than 0 bytes. Swapping leaves the losing buffer in candidate for the next round
        // to write into.
        if (i == 0 || candidate.size() < best.size()) {
            best.swap(candidate);
            chosen = codings[i];
        }
    }
    // The record is the layer byte, the coding byte, then the coded plane up to the end of the
    // record, with no length of its own.
    record.data.reserve(LAYER_HEAD_SIZE + best.size());
    record.data.push_back(static_cast<uint8_t>(layer));
    record.data.push_back(static_cast<uint8_t>(chosen));
    record.data.insert(record.data.end(), best.begin(), best.end());
    return status_ok();
}

// Restores a layer's plane of `count` channels; a layer that does not decode to it is damage.
Status decode_layer(const FrameRecord& record, const std::vector<uint8_t>* high, uint32_t count, int32_t width,
                    int32_t height, std::vector<uint8_t>& plane, const std::string& name, const Options& options) {
    // The caller must have run layers_fit_kind over the records, so that the two head bytes exist
    // and the size subtraction below cannot wrap.
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    const LayerCoding coding = static_cast<LayerCoding>(record.data[1]);
    if (record.data[1] < 1 || record.data[1] > 7) return status_error(ErrorCode::frame_damaged, name);
    // A low plane is restored beside its high plane, so both need the same number of bytes. For 10
    // by 4 pixels of RGB that is 3 * 40 = 120.
    if (high != nullptr && high->size() != count * pixels) return status_error(ErrorCode::frame_damaged, name);
    plane.clear();
    plane.resize(count * pixels);
    CoderScratch scratch;
    // Keeps "there is a high plane, but it is empty" apart from "there is no high plane", which is
    // passed on as a null pointer.
    static const uint8_t nothing = 0;  // the high plane of an empty picture, which has no data()
    const uint8_t* high_bytes = high == nullptr ? nullptr : high->empty() ? &nothing : high->data();
    return decode_plane(coding, record.data.data() + LAYER_HEAD_SIZE, record.data.size() - LAYER_HEAD_SIZE, width,
                        height, count, high_bytes, plane.data(), scratch, name, options);
}

// Feeds the kind, the data's length in little-endian order, then the data. The length marks where
// a record ends, so bytes moved from one record to its neighbour change what is hashed.
void hash_record(XXH3_state_t& state, const FrameRecord& record) {
    uint8_t head[5] = {static_cast<uint8_t>(record.kind)};
    const uint32_t size = static_cast<uint32_t>(record.data.size());
    store_le32(head + 1, size);
    XXH3_64bits_update(&state, head, sizeof head);
    if (!record.data.empty()) XXH3_64bits_update(&state, record.data.data(), record.data.size());
}

// Returns a pointer into records, good until that vector changes, or null when the layer is
// absent. decompress_picture_layers dereferences it untested because layers_fit_kind has already
// required the layer.
const FrameRecord* find_layer(const std::vector<FrameRecord>& records, PictureLayer layer) {
    for (const FrameRecord& r : records)
        if (r.kind == RecordKind::picture_layer && r.data.size() >= LAYER_HEAD_SIZE &&
            r.data[0] == static_cast<uint8_t>(layer))
            return &r;
    return nullptr;
}

// The layers a picture of this kind has, each exactly once, and no other.
bool layers_fit_kind(const std::vector<FrameRecord>& records, uint32_t channels, uint32_t depth) {
    bool seen[4] = {false, false, false, false};
    for (const FrameRecord& r : records) {
        if (r.kind != RecordKind::picture_layer) continue;
        // The layer byte indexes seen, so its range has to be tested before the lookup. Values run
        // from 1 to 3 and slot 0 stays unused; a slot already set means a duplicate.
        if (r.data.size() < LAYER_HEAD_SIZE || r.data[0] < 1 || r.data[0] > 3 || seen[r.data[0]]) return false;
        seen[r.data[0]] = true;
    }
    const bool alpha = has_alpha(channels);
    const bool wide = depth == 16;
    // Both missing and surplus layers fail. Grey and alpha at 16 bits needs all three, RGB at 16
    // bits just the second, grey at 8 bits none.
    return seen[1] == alpha && seen[2] == wide && seen[3] == (alpha && wide);
}

}  // namespace

// These records say how the picture is coded, not what it holds. They are left out of the checksum
// and of the records given back to callers, and a caller's own records of these kinds are dropped
// when compressing.
bool is_picture_record(const FrameRecord& record) {
    return record.kind == RecordKind::picture_layout || record.kind == RecordKind::picture_layer ||
           record.kind == RecordKind::band_table;
}

// Gives 3 channels at 8 bits when there is no layout record. When it returns false the outputs may
// hold either the defaults or a first layout's values, so callers must test the result before
// using them.
bool frame_picture_kind(const std::vector<FrameRecord>& records, uint32_t& channels, uint32_t& depth) {
    channels = 3;
    depth = 8;
    size_t layouts = 0;
    for (const FrameRecord& r : records) {
        if (r.kind != RecordKind::picture_layout) continue;
        // The size is tested before the two bytes are read, and a second layout is refused even if
        // it agrees with the first.
        if (++layouts > 1 || r.data.size() != 2 || !valid_kind(r.data[0], r.data[1])) return false;
        channels = r.data[0];
        depth = r.data[1];
    }
    // 8-bit RGB is said by the absence of the record, never by one.
    return layouts == 0 || channels != 3 || depth != 8;
}

// Hashes the size, the kind, the rows and then the records that do not describe the picture, in
// their order. The result does not depend on stride, byte order or the coding chosen, so
// compressing and restoring can both compute it from samples.
uint64_t content_checksum_samples(const SampleView& v, const std::vector<FrameRecord>& records) {
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    const bool rgb8 = v.channels == 3 && v.depth == 8;
    uint8_t head[10];
    store_le32(head, static_cast<uint32_t>(v.width));
    store_le32(head + 4, static_cast<uint32_t>(v.height));
    head[8] = static_cast<uint8_t>(v.channels);
    head[9] = static_cast<uint8_t>(v.depth);
    // 8-bit RGB is hashed without its kind bytes, just as its frame has no layout record; other
    // kinds add channels and depth. Changing this would make the checksums of existing frames
    // mismatch.
    XXH3_64bits_update(&state, head, rgb8 ? 8 : 10);
    // An empty or negative width gives 0, which also keeps the row loop from running.
    const size_t row_bytes = v.width > 0 ? packed_row(v) : 0;
    std::vector<uint8_t> little;
    if (v.depth == 16) little.resize(row_bytes);
    for (int32_t y = 0; y < v.height && row_bytes > 0; ++y) {
        const uint8_t* row = row_at(v, y);
        if (v.depth == 8) {
            // Takes the packed part of the row, so padding between rows never reaches the hash.
            XXH3_64bits_update(&state, row, row_bytes);
            continue;
        }
        // 16-bit samples are hashed low byte first whatever the machine: 0x1234 goes in as 0x34,
        // 0x12.
        for (size_t i = 0; i < row_bytes; i += 2) {
            const uint16_t s = load16(row + i);
            little[i] = static_cast<uint8_t>(s);
            little[i + 1] = static_cast<uint8_t>(s >> 8);
        }
        XXH3_64bits_update(&state, little.data(), row_bytes);
    }
    for (const FrameRecord& record : records)
        if (!is_picture_record(record)) hash_record(state, record);
    return XXH3_64bits_digest(&state);
}

// Fills archive with the colour's high bytes and records with the layout followed by the layers.
// An error part way can leave both partly filled, so they count only when the status is ok.
Status compress_picture_layers(const SampleView& v, std::vector<uint8_t>& archive, std::vector<FrameRecord>& records,
                               const std::string& name, const Options& options) {
    archive.clear();
    records.clear();
    if (!valid_kind(v.channels, v.depth)) return status_error(ErrorCode::invalid_argument, "picture kind");
    // Has to come before the stride test, because packed_row needs a width that is not negative.
    if (v.width < 0 || v.height < 0) return status_error(ErrorCode::image_size, name);
    if (v.stride != 0 && v.stride < packed_row(v)) return status_error(ErrorCode::invalid_argument, "stride");
    // Returns with records empty, which is how a frame says 8-bit RGB; frame_picture_kind refuses
    // a layout record for it.
    if (v.channels == 3 && v.depth == 8)
        return compress_image_strided(static_cast<const uint8_t*>(v.samples), v.width, v.height, row_stride(v), archive,
                                      name, options);
    if (v.width > 65535 || v.height > 65535) return status_error(ErrorCode::image_too_large, name);
    const uint32_t colour = colour_channels(v.channels);
    std::vector<uint8_t> high;
    // At 8 bits this plane is the samples themselves. At 16 bits it is their high bytes, kept
    // until the low plane has been compared with it.
    Status s = extract_plane(v, 0, colour, false, high);
    if (!s.ok) return s;
    {
        // The block lets go of the scratch memory before the layers are coded, as code_layer makes
        // its own.
        CoderScratch scratch;
        const PlaneView plane{high.data(), v.width, v.height, colour, static_cast<size_t>(v.width) * colour};
        // The colour is always coded as an image, never by the smallest coding, since restoring
        // reads this archive with image_info and decompress_image.
        s = encode_plane(LayerCoding::image, plane, archive, CoderSettings{options}, scratch, name);
    }
    if (!s.ok) return s;
    records.push_back(FrameRecord{RecordKind::picture_layout,
                                  {static_cast<uint8_t>(v.channels), static_cast<uint8_t>(v.depth)}});
    // layer is moved from after each use and filled again by code_layer, which assigns the whole
    // record before adding to it.
    FrameRecord layer;
    std::vector<uint8_t> plane;
    if (v.depth == 16) {
        s = extract_plane(v, 0, colour, true, plane);
        if (s.ok) s = code_layer(PictureLayer::colour_low, plane, &high, colour, v.width, v.height, layer, name, options);
        if (!s.ok) return s;
        records.push_back(std::move(layer));
    }
    if (has_alpha(v.channels)) {
        // Has its own vector because plane is overwritten with the alpha's low bytes below, while
        // these high bytes are still needed to compare against.
        std::vector<uint8_t> alpha_high;
        // Alpha is the last channel: index 1 of 2, or index 3 of 4.
        s = extract_plane(v, v.channels - 1, 1, false, alpha_high);
        if (s.ok) s = code_layer(PictureLayer::alpha, alpha_high, nullptr, 1, v.width, v.height, layer, name, options);
        if (!s.ok) return s;
        records.push_back(std::move(layer));
        if (v.depth == 16) {
            s = extract_plane(v, v.channels - 1, 1, true, plane);
            if (s.ok) s = code_layer(PictureLayer::alpha_low, plane, &alpha_high, 1, v.width, v.height, layer, name, options);
            if (!s.ok) return s;
            records.push_back(std::move(layer));
        }
    }
    return status_ok();
}

namespace {

// Rows of a banded picture into one SamplePicture.
bool collect_rows(void* context, uint32_t first_row, uint32_t count, const uint8_t* samples, size_t stride) {
    // context must be the SamplePicture that decompress_banded passes in the sink, with its size,
    // kind and samples already set, since rows are copied straight into place.
    SamplePicture& p = *static_cast<SamplePicture*>(context);
    const size_t row = static_cast<size_t>(p.width) * p.channels * (p.depth / 8);
    // Rows come with a stride of their own but are stored packed, at the offset of their number in
    // the whole picture.
    for (uint32_t i = 0; i < count; ++i) std::memcpy(p.samples.data() + (first_row + i) * row, samples + i * stride, row);
    return true;
}

Status decompress_banded(const uint8_t* data, const FrameInfo& info, SamplePicture& picture, const std::string& name,
                         const Options& options) {
    uint32_t channels = 0;
    uint32_t depth = 0;
    int32_t width = 0;
    int32_t height = 0;
    if (!frame_picture_kind(info.records, channels, depth) || !banded_picture_size(info, width, height))
        return status_error(ErrorCode::frame_damaged, name);
    // Multiplied in 64 bits so that the limits are tested against the true size, and before the
    // samples are allocated.
    const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    Status s = check_restore_limits(pixels, pixels * channels * (depth / 8), options, name);
    if (!s.ok) return s;
    picture.width = width;
    picture.height = height;
    picture.channels = channels;
    picture.depth = depth;
    picture.samples.resize(pixels * channels * (depth / 8));
    s = decompress_picture_rows(data, info, SampleRowSink{collect_rows, &picture}, name, options);
    // Rows may already have been copied when a later one fails, so the partial picture is dropped.
    if (!s.ok) picture = SamplePicture{};
    return s;
}

}  // namespace

Status decompress_picture_layers(const uint8_t* data, const FrameInfo& info, SamplePicture& picture,
                                 const std::string& name, const Options& options) {
    picture = SamplePicture{};
    if (info.kind == FrameKind::picture_bands) return decompress_banded(data, info, picture, name, options);
    if (info.kind != FrameKind::image) return status_error(ErrorCode::invalid_argument, "not an image frame");
    uint32_t channels = 0;
    uint32_t depth = 0;
    // Once this passes, the find_layer calls below cannot return null. It also means that 8-bit
    // RGB carries no layers.
    if (!frame_picture_kind(info.records, channels, depth) || !layers_fit_kind(info.records, channels, depth))
        return status_error(ErrorCode::frame_damaged, name);
    // The caller's limits, on what the picture restores to: its samples, not the colour's RGB.
    if (options.max_pixels != 0 || options.max_bytes != 0) {
        // Reads the size from the archive's header alone, so a picture over the limits is refused
        // before its colour is decoded.
        ImageInfo header;
        const Status h = image_info(data + info.archive_offset, info.archive_size, header, name);
        if (!h.ok) return h;
        const uint64_t pixels = static_cast<uint64_t>(header.width) * static_cast<uint64_t>(header.height);
        const Status limit = check_restore_limits(pixels, pixels * channels * (depth / 8), options, name);
        if (!limit.ok) return limit;
    }
    Picture colour;
    Status s = decompress_image(data + info.archive_offset, info.archive_size, colour, name, options);
    if (!s.ok) return s;
    picture.width = colour.width;
    picture.height = colour.height;
    picture.channels = channels;
    picture.depth = depth;
    // The archive's RGB is already the packed result, so it is moved rather than rebuilt.
    if (channels == 3 && depth == 8) {
        picture.samples = std::move(colour.rgb);
        return status_ok();
    }
    const uint32_t count = colour_channels(channels);
    const size_t pixels = static_cast<size_t>(colour.width) * static_cast<size_t>(colour.height);
    // The colour's planes: high bytes from the archive (green for grey), low bytes from the layer.
    std::vector<uint8_t> high;
    if (count == 3) {
        high = std::move(colour.rgb);
    } else {
        high.resize(pixels);
        for (size_t i = 0; i < pixels; ++i) high[i] = colour.rgb[3 * i + 1];
        // Assigning a new vector frees the RGB buffer, three times the size of the grey plane,
        // before the layers are decoded.
        colour.rgb = std::vector<uint8_t>();
    }
    std::vector<uint8_t> low;
    std::vector<uint8_t> alpha;
    std::vector<uint8_t> alpha_low;
    // Each low plane is decoded against its own high plane, so alpha must be restored before
    // alpha_low. A failed step makes the later ones skip and is returned after them.
    if (depth == 16)
        s = decode_layer(*find_layer(info.records, PictureLayer::colour_low), &high, count, picture.width,
                         picture.height, low, name, options);
    if (s.ok && has_alpha(channels))
        s = decode_layer(*find_layer(info.records, PictureLayer::alpha), nullptr, 1, picture.width, picture.height,
                         alpha, name, options);
    if (s.ok && has_alpha(channels) && depth == 16)
        s = decode_layer(*find_layer(info.records, PictureLayer::alpha_low), &alpha, 1, picture.width, picture.height,
                         alpha_low, name, options);
    if (!s.ok) return s;
    const size_t bytes = pixels * channels * (depth / 8);
    picture.samples.resize(bytes);
    uint8_t* out = picture.samples.data();
    // Puts the samples back in channel order, colour then alpha, undoing extract_plane. Both the
    // planes and out advance in pixel order, with no padding.
    for (size_t i = 0; i < pixels; ++i) {
        for (uint32_t c = 0; c < count; ++c) {
            const size_t at = i * count + c;
            if (depth == 8) *out++ = high[at];
            else {
                // Joins the halves, 0x12 and 0x34 into 0x1234, and stores the value in the
                // machine's byte order, as load16 reads it.
                store16(out, static_cast<uint16_t>(high[at] << 8 | low[at]));
                out += 2;
            }
        }
        if (has_alpha(channels)) {
            if (depth == 8) *out++ = alpha[i];
            else {
                store16(out, static_cast<uint16_t>(alpha[i] << 8 | alpha_low[i]));
                out += 2;
            }
        }
    }
    return status_ok();
}

Status compress_framed_samples(const SampleView& v, SourceFormat source, uint64_t original_size,
                               const std::vector<FrameRecord>& records, std::vector<uint8_t>& framed,
                               const std::string& name, const Options& options) {
    framed.clear();
    FrameInfo info;
    info.kind = FrameKind::image;
    info.source = source;
    info.original_size = original_size;
    if (options.effort >= 2) info.version = FRAME_VERSION_3;  // the small header
    std::vector<uint8_t> archive;
    // The picture as tpz codes it: one image archive, or bands of rows where they code smaller
    // (effort 1, and builds without zstd, always give the image archive).
    Status s = compress_picture(v, info.kind, archive, info.records, name, options);
    if (!s.ok) return s;
    // Skips the caller's layout, layer and band records, for instance those of a frame read
    // earlier, which would clash with the ones just written for this picture.
    for (const FrameRecord& r : records)
        if (!is_picture_record(r)) info.records.push_back(r);
    // Taken over the samples given, with the caller's records already in the list so that they are
    // covered too.
    info.content_checksum = content_checksum_samples(v, info.records);
    return wrap_frame(info, archive.data(), archive.size(), framed);
}

Status decompress_framed_samples(const uint8_t* data, size_t size, SamplePicture& picture,
                                 std::vector<FrameRecord>& records, FrameInfo& info, const std::string& name,
                                 const Options& options) {
    picture = SamplePicture{};
    records.clear();
    Status s = read_frame(data, size, info, name);
    if (!s.ok) return s;
    s = decompress_picture_layers(data, info, picture, name, options);
    if (!s.ok) return detail::small_frame_damage(info, std::move(s), name);
    // Hashes the restored samples, not the coded bytes, so a frame that decodes without an error
    // but to other samples is still refused. The picture is cleared so that the caller does not
    // get them.
    if (content_checksum_samples(sample_view(picture), info.records) != info.content_checksum) {
        picture = SamplePicture{};
        return status_error(ErrorCode::checksum_mismatch, name);
    }
    // Handed over after the checksum has matched; on an earlier return records stays empty.
    for (const FrameRecord& r : info.records)
        if (!is_picture_record(r)) records.push_back(r);
    return s;
}

Status compress_framed_original(const uint8_t* data, size_t size, SourceFormat source, std::vector<uint8_t>& framed,
                                const Options& options) {
    framed.clear();
    FrameInfo info;
    info.kind = FrameKind::bytes;
    info.source = source;
    info.original_size = size;
    // Covers the original file's bytes as they are, unlike the sample checksum used for pictures.
    info.content_checksum = content_checksum_bytes(data, size);
    // Plain files go through compress_framed_bytes, which produces the whole frame; the other
    // formats are coded and wrapped below.
    if (source == SourceFormat::file) return compress_framed_bytes(data, size, framed, options);
    std::vector<uint8_t> archive;
    const Status s = code_frame_bytes(data, size, info, archive, options);
    if (!s.ok) return s;
    return wrap_frame(info, archive.data(), archive.size(), framed);
}

}  // namespace tilepress
