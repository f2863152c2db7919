// Listing: one line per frame of each file, without writing anything.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/status.hpp"
#include "common/workers.hpp"
#include "frame/frame_stream.hpp"
#include "tilepress/frame.h"
#include "tpz/files.hpp"
#include "tpz/job.hpp"
#include "tpz/restore_file.hpp"
#include "tpz/options.hpp"
#include "tpz/pixmap.hpp"
#include "tpz/png_io.hpp"
#include "tpz/tpz_status.hpp"

namespace tilepress::detail {


// One line per frame: the first names the file, the others its frame's number too.
FileResult list_file(const Job& job, const std::string& path) {
    // Works in two stages: the whole input is walked first, then a line is built for each frame.
    // An error in a late frame therefore ends the file with a message and no lines built here for
    // the frames before it.
    const TpzOptions& o = *job.options;
    FileResult result;
    const std::string name = display_name(path);
    struct stat in_st {};
    if (path != "-") {
        const Status checked = check_input(path, input_rules(o), in_st);
        if (!checked.ok) {
            fail(result, name, checked);
            return result;
        }
    } else if (refuse_terminal_input(result, job, path)) {
        return result;
    }
    FrameInput f;
    f.progress = &job.console->done;
    RestoreSink sink;  // discards: a bare byte archive does not say its size, so it is decoded
    std::vector<FrameResult> frames;
    // Standard input was never checked with check_input, so in_st holds nothing for it and a null
    // pointer is passed instead.
    Status s = open_input(f.in, path, path != "-" ? &in_st : nullptr);
    if (s.ok) s = walk_frames(job, name, f, "", true, sink, result, frames);
    // Closed before the status is looked at, so the failing path does not leave the input open.
    close_input(f.in);
    if (!s.ok) {
        fail(result, name, s);
        return result;
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        const FrameResult& frame = frames[i];
        const FrameInfo& info = frame.info;
        std::string line = name + (i == 0 ? "" : " [frame " + std::to_string(i + 1) + "]") + ": ";
        uint32_t channels = 3;
        uint32_t depth = 8;
        if (!frame_picture_kind(info.records, channels, depth)) channels = 3, depth = 8;  // read_frame checked it
        if (frame.image) {
            // Plain 8-bit RGB gets the short form, such as "P6" or "PNG"; other kinds are spelled
            // out, as in "PNG, RGBA 16-bit".
            const std::string source = channels == 3 && depth == 8
                                           ? std::string(source_text(info.source))
                                           : source_name(info.source) + ", " + picture_kind_text(channels, depth);
            line += std::string("image") + (o.raw ? "" : " (" + source + ")") + " " +
                    std::to_string(frame.picture.width) + "x" + std::to_string(frame.picture.height);
            // A picture in bands: how many took the image archive, how many zstd (by the colour).
            uint32_t image_bands = 0;
            uint32_t zstd_bands = 0;
            // The layers in each band's table entry: one, one more for 16-bit depth, one more for
            // alpha (2 or 4 channels), and a fourth when both hold. 8-bit RGB has 1, 16-bit RGBA
            // has 4.
            const size_t layers = 1 + (depth == 16) + (channels % 2 == 0) + (channels % 2 == 0 && depth == 16);
            for (const FrameRecord& r : info.records) {
                if (r.kind != RecordKind::band_table) continue;
                // Entries start after 12 bytes and take 4 bytes plus 5 per layer; the bound stops
                // before an entry that does not fit whole. With one layer an entry is 9 bytes, so
                // 30 bytes of data give entries at 12 and 21. The byte at offset 4 is the first
                // layer's coding.
                for (size_t at = 12; at + 4 + 5 * layers <= r.data.size(); at += 4 + 5 * layers)
                    ++(r.data[at + 4] == static_cast<uint8_t>(LayerCoding::image) ? image_bands : zstd_bands);
            }
            if (info.kind == FrameKind::picture_bands)
                line += ", bands: " + std::to_string(image_bands) + " image archive, " + std::to_string(zstd_bands) +
                        " zstd, ";
            else
                line += ", tiles " + std::to_string(frame.picture.tile_width) + "x" +
                        std::to_string(frame.picture.tile_height) + ", ";
        } else if (info.source != SourceFormat::file) {
            line += "bytes (" + source_name(info.source) + " kept as it is), ";
        } else {
            line += "bytes, ";
        }
        // A bare byte archive does not state its original size, so the count from decoding it
        // stands in.
        const uint64_t original = o.raw && !frame.image ? frame.restored : info.original_size;
        line += std::to_string(original) + " -> " + std::to_string(frame.stored) + " bytes";
        line += frame.stored > 0 ? format(", ratio %.3f", static_cast<double>(original) / static_cast<double>(frame.stored))
                                 : ", ratio -";
        // Widened before multiplying, since 70000x70000 is already past 32 bits. For 4000x3000
        // stored in 12,000,000 bytes, the line shows 8.000 bpp.
        const uint64_t pixels = static_cast<uint64_t>(frame.picture.width) * static_cast<uint64_t>(frame.picture.height);
        if (frame.image && pixels > 0)
            line += format(", %.3f bpp", 8.0 * static_cast<double>(frame.stored) / static_cast<double>(pixels));
        const std::string kept = describe_records(info.records);
        if (!kept.empty()) line += ", " + kept;
        result.out += line + "\n";
    }
    return result;
}

}  // namespace tilepress::detail
