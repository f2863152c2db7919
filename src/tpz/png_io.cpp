// PNG reading and writing with libpng. libpng reports errors by longjmp: every call into it
// happens in the two run_* functions, whose only locals are plain pointers, and every C++
// object they touch lives in a job record owned by the caller, so no destructor is skipped.
#include "tpz/png_io.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>

#include "status.hpp"
#include "tpz/tpz_status.hpp"

namespace tilepress::detail {

namespace {

constexpr uint32_t MAX_SIDE = 65535;         // the image archive's limit per side
constexpr uint64_t DEFLATE_MAX_RATIO = 1032; // a deflate stream never expands more than this
constexpr int WRITE_ZLIB_LEVEL = 2;          // fast: the pixels are what is restored, not the PNG bytes

const char* const KEPT_CHUNKS[] = {"iCCP", "sRGB", "gAMA", "cHRM", "cICP", "eXIf", "tEXt",
                                   "zTXt", "iTXt", "pHYs", "tIME"};

uint32_t get_be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

struct ChunkWalk {
    uint64_t image_data = 0;  // bytes of the image data chunks
    bool animated = false;    // an animation control chunk: the frames after the first would be lost
};

// Walks the chunk headers (stopping where the structure breaks: libpng then reports the damage).
ChunkWalk walk_chunks(const uint8_t* data, size_t size) {
    ChunkWalk walk;
    size_t at = 8;
    while (size - at >= 12) {
        const uint32_t length = get_be32(data + at);
        if (std::memcmp(data + at + 4, "IDAT", 4) == 0) walk.image_data += length;
        if (std::memcmp(data + at + 4, "acTL", 4) == 0) walk.animated = true;
        if (std::memcmp(data + at + 4, "IEND", 4) == 0 || length > size - at - 12) break;
        at += 12 + static_cast<size_t>(length);
    }
    return walk;
}

// True when every chunk up to IEND lies inside the file. libpng fails on any other file as well,
// but only once it reaches the chunk that runs past the end, and it reserves some chunks' declared
// length (up to 2 GB) before reading them: the limit set with png_set_chunk_malloc_max is only a
// warning to it there, so a cut file of a few hundred bytes could reserve gigabytes.
bool chunks_inside_file(const uint8_t* data, size_t size) {
    size_t at = 8;
    while (size - at >= 12) {
        const uint32_t length = get_be32(data + at);
        if (length > size - at - 12) return false;
        if (std::memcmp(data + at + 4, "IEND", 4) == 0) return true;
        at += 12 + static_cast<size_t>(length);
    }
    return false;
}

struct ReadJob {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;
    bool keep_metadata = true;
    PngPicture* picture = nullptr;
    std::vector<uint8_t> rows;  // decoded rows as libpng gives them (3 or 4 channels)
    ErrorCode failure = ErrorCode::ok;
};

void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

void read_from_job(png_structp png, png_bytep out, size_t length) {
    ReadJob* job = static_cast<ReadJob*>(png_get_io_ptr(png));
    if (job->size - job->at < length) png_error(png, "cut short");
    std::memcpy(out, job->data + job->at, length);
    job->at += length;
}

// Appends decoded rows of `channels` bytes per pixel to the picture as RGB; false at the first
// pixel that is not fully opaque.
bool append_rgb(PngPicture& picture, const uint8_t* rows, size_t pixels, int channels) {
    const size_t start = picture.rgb.size();
    picture.rgb.resize(start + 3 * pixels);
    uint8_t* out = picture.rgb.data() + start;
    if (channels == 3) {
        std::memcpy(out, rows, 3 * pixels);
        return true;
    }
    uint8_t opaque = 0xFF;
    for (size_t i = 0; i < pixels; ++i) {
        out[3 * i] = rows[4 * i];
        out[3 * i + 1] = rows[4 * i + 1];
        out[3 * i + 2] = rows[4 * i + 2];
        opaque &= rows[4 * i + 3];
    }
    return opaque == 0xFF;
}

void collect_chunks(png_structp png, png_infop info, PngPicture& picture) {
    png_unknown_chunkp chunks = nullptr;
    const int count = png_get_unknown_chunks(png, info, &chunks);
    for (int i = 0; i < count; ++i) {
        FrameRecord record;
        record.kind = (chunks[i].location & PNG_AFTER_IDAT) != 0 ? RecordKind::png_chunk_after : RecordKind::png_chunk_before;
        record.data.assign(chunks[i].name, chunks[i].name + 4);
        record.data.insert(record.data.end(), chunks[i].data, chunks[i].data + chunks[i].size);
        picture.chunks.push_back(std::move(record));
    }
}

void run_png_read(ReadJob* job) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        job->failure = ErrorCode::out_of_memory;
        return;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        if (job->failure == ErrorCode::ok) job->failure = tpz_code(TpzError::png_damaged);
        return;
    }
    png_set_read_fn(png, job, read_from_job);
    png_set_user_limits(png, MAX_SIDE, MAX_SIDE);
    // No chunk can be longer than the file that holds it.
    png_set_chunk_malloc_max(png, job->size);
    // The kept chunks are taken as unknown chunks, so their bytes come back exactly as written;
    // every other unknown ancillary chunk is dropped.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    if (job->keep_metadata) {
        for (const char* type : KEPT_CHUNKS)
            png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, reinterpret_cast<png_const_bytep>(type), 1);
    }
    png_read_info(png, info);
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int depth = 0;
    int colour = 0;
    int interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
    if (depth > 8) {
        job->failure = tpz_code(TpzError::png_depth);
        png_longjmp(png, 1);
    }
    const uint64_t source_row = (static_cast<uint64_t>(width) * png_get_channels(png, info) * depth + 7) / 8 + 1;
    if (source_row * height > DEFLATE_MAX_RATIO * walk_chunks(job->data, job->size).image_data + 1024)
        png_longjmp(png, 1);
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) {
        if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
        png_set_gray_to_rgb(png);
    }
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const int channels = png_get_channels(png, info);
    if (channels != 3 && channels != 4) png_longjmp(png, 1);
    const size_t row_bytes = png_get_rowbytes(png, info);
    PngPicture& picture = *job->picture;
    picture.width = static_cast<int32_t>(width);
    picture.height = static_cast<int32_t>(height);
    if (passes == 1) {
        // Row by row: memory grows only with what has been decoded.
        job->rows.resize(row_bytes);
        picture.rgb.reserve(3 * static_cast<size_t>(width) * (height < 64 ? height : 64));
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(png, job->rows.data(), nullptr);
            if (!append_rgb(picture, job->rows.data(), width, channels)) {
                job->failure = tpz_code(TpzError::png_transparency);
                png_longjmp(png, 1);
            }
        }
    } else {
        // Interlaced: the passes revisit every row, so the whole picture is decoded at once.
        job->rows.resize(row_bytes * height);
        for (int pass = 0; pass < passes; ++pass)
            for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, job->rows.data() + y * row_bytes, nullptr);
        if (!append_rgb(picture, job->rows.data(), static_cast<size_t>(width) * height, channels)) {
            job->failure = tpz_code(TpzError::png_transparency);
            png_longjmp(png, 1);
        }
    }
    png_read_end(png, info);
    if (job->keep_metadata) collect_chunks(png, info, picture);
    png_destroy_read_struct(&png, &info, nullptr);
}

struct WriteJob {
    const uint8_t* rgb = nullptr;
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    std::vector<png_unknown_chunk> chunks;
    std::vector<uint8_t>* png = nullptr;
    bool failed = false;
};

void write_to_job(png_structp png, png_bytep data, size_t length) {
    WriteJob* job = static_cast<WriteJob*>(png_get_io_ptr(png));
    job->png->insert(job->png->end(), data, data + length);
}
void flush_job(png_structp) {}

void run_png_write(WriteJob* job) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        job->failed = true;
        return;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        job->failed = true;
        return;
    }
    png_set_write_fn(png, job, write_to_job, flush_job);
    png_set_compression_level(png, WRITE_ZLIB_LEVEL);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB | PNG_FILTER_UP | PNG_FILTER_PAETH);
    png_set_IHDR(png, info, job->width, job->height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    // Chunks given as unknown are written as they are, whatever their type.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
    if (!job->chunks.empty()) png_set_unknown_chunks(png, info, job->chunks.data(), static_cast<int>(job->chunks.size()));
    png_write_info(png, info);
    const size_t row_bytes = 3 * static_cast<size_t>(job->width);
    for (png_uint_32 y = 0; y < job->height; ++y) png_write_row(png, job->rgb + y * row_bytes);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
}

}  // namespace

bool is_kept_png_chunk(const char type[4]) {
    for (const char* kept : KEPT_CHUNKS)
        if (std::memcmp(kept, type, 4) == 0) return true;
    return false;
}

bool has_png_signature(const uint8_t* data, size_t size) {
    static const uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return size >= 8 && std::memcmp(data, SIGNATURE, 8) == 0;
}

Status read_png(const uint8_t* data, size_t size, bool keep_metadata, PngPicture& picture, const std::string& name) {
    picture = PngPicture{};
    if (!has_png_signature(data, size)) return tpz_error(TpzError::png_damaged, name);
    // Sides over the archive's limit are told apart from damage before libpng refuses them.
    if (size >= 24 && std::memcmp(data + 12, "IHDR", 4) == 0 &&
        (get_be32(data + 16) > MAX_SIDE || get_be32(data + 20) > MAX_SIDE) && get_be32(data + 16) <= 0x7FFFFFFF &&
        get_be32(data + 20) <= 0x7FFFFFFF)
        return status_error(ErrorCode::image_too_large, name);
    if (!chunks_inside_file(data, size)) return tpz_error(TpzError::png_damaged, name);
    if (walk_chunks(data, size).animated) return tpz_error(TpzError::png_animated, name);
    ReadJob job;
    job.data = data;
    job.size = size;
    job.keep_metadata = keep_metadata;
    job.picture = &picture;
    run_png_read(&job);
    if (job.failure != ErrorCode::ok) {
        picture = PngPicture{};
        return job.failure == ErrorCode::out_of_memory ? allocation_failure() : tpz_error(job.failure, name);
    }
    return status_ok();
}

Status write_png(const uint8_t* rgb, int32_t width, int32_t height, const std::vector<FrameRecord>& chunks,
                 std::vector<uint8_t>& png, const std::string& name) {
    png.clear();
    WriteJob job;
    job.rgb = rgb;
    job.width = static_cast<png_uint_32>(width);
    job.height = static_cast<png_uint_32>(height);
    job.png = &png;
    for (const FrameRecord& record : chunks) {
        if ((record.kind != RecordKind::png_chunk_before && record.kind != RecordKind::png_chunk_after) ||
            record.data.size() < 4)
            continue;
        png_unknown_chunk chunk{};
        std::memcpy(chunk.name, record.data.data(), 4);
        chunk.name[4] = 0;
        chunk.data = const_cast<png_bytep>(record.data.data() + 4);  // libpng copies it
        chunk.size = record.data.size() - 4;
        chunk.location = record.kind == RecordKind::png_chunk_after ? PNG_AFTER_IDAT : PNG_HAVE_IHDR;
        job.chunks.push_back(chunk);
    }
    run_png_write(&job);
    if (job.failed) {
        png.clear();
        return status_error(ErrorCode::write_failed, name);
    }
    return status_ok();
}

}  // namespace tilepress::detail
