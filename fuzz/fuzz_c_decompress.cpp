// The C interface's decoding calls on arbitrary bytes, against the C++ calls they wrap: every call
// gives the same result code and content as its C++ twin, a failure hands over no output and the
// exact message, and a caller's buffer is written only where the rows go (a buffer one byte too
// small is refused before anything is written). The input is taken as an image archive, as a
// byte archive and, with its frame checksum made right, as a tpz frame with its records.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tilepress/frame.h"
#include "tilepress/tilepress.h"
#include "tilepress/tilepress_c.h"

using namespace tilepress;

namespace {

const char* const NAME = "fuzz.bin";

tilepress_options c_options(unsigned threads) {
    tilepress_options options;
    tilepress_options_init(&options);
    options.threads = threads;
    options.name = NAME;
    return options;
}

Options cpp_options(unsigned threads) {
    Options options;
    options.threads = threads;
    return options;
}

// A C call's code and message against the C++ call's status; frees the message.
void expect_same_result(int code, char* message, const Status& status) {
    if (code != static_cast<int>(status.code)) std::abort();
    if (status.ok ? message != nullptr : (message == nullptr || status.message != message)) std::abort();
    tilepress_free(message);
}

void check_image(const uint8_t* data, size_t size) {
    Picture picture;
    const Status status = decompress_image(data, size, picture, NAME, cpp_options(1));
    const tilepress_options options = c_options(2);
    uint8_t* rgb = reinterpret_cast<uint8_t*>(1);  // a failure must set it to NULL
    int32_t width = -1;
    int32_t height = -1;
    char* message = nullptr;
    int code = tilepress_decompress_image(data, size, &options, &rgb, &width, &height, &message);
    expect_same_result(code, message, status);
    if (!status.ok) {
        if (rgb != nullptr || width != 0 || height != 0) std::abort();
        return;
    }
    if (width != picture.width || height != picture.height) std::abort();
    if (!picture.rgb.empty() && (rgb == nullptr || std::memcmp(rgb, picture.rgb.data(), picture.rgb.size()) != 0))
        std::abort();
    tilepress_free(rgb);

    tilepress_info info;
    message = nullptr;
    code = tilepress_image_info(data, size, &options, &info, &message);
    if (code != TILEPRESS_OK || message != nullptr || info.width != width || info.height != height) std::abort();

    // Into the caller's buffer: an exact one is filled, one a byte short is refused untouched.
    const size_t bytes = picture.rgb.size();
    if (bytes == 0) return;
    std::vector<uint8_t> exact(bytes, 0x5a);
    code = tilepress_decompress_image_into(data, size, &options, exact.data(), 0, bytes, &message);
    if (code != TILEPRESS_OK || message != nullptr || exact != picture.rgb) std::abort();
    std::vector<uint8_t> short_by_one(bytes - 1, 0x5a);
    code = tilepress_decompress_image_into(data, size, &options, short_by_one.data(), 0, bytes - 1, &message);
    if (code != TILEPRESS_ERROR_INVALID_ARGUMENT || message == nullptr) std::abort();
    tilepress_free(message);
    for (uint8_t b : short_by_one)
        if (b != 0x5a) std::abort();
}

void check_bytes(const uint8_t* data, size_t size) {
    std::vector<uint8_t> restored;
    const Status status = decompress_bytes(data, size, restored, NAME, cpp_options(1));
    const tilepress_options options = c_options(2);
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    size_t out_size = 1;
    char* message = nullptr;
    const int code = tilepress_decompress_bytes(data, size, &options, &out, &out_size, &message);
    expect_same_result(code, message, status);
    if (!status.ok) {
        if (out != nullptr || out_size != 0) std::abort();
        return;
    }
    if (out_size != restored.size() || (out_size > 0 && std::memcmp(out, restored.data(), out_size) != 0)) std::abort();
    tilepress_free(out);
}

void check_frame(const uint8_t* data, size_t size) {
    const tilepress_options options = c_options(2);
    FrameInfo info;
    const Status read = read_frame(data, size, info, NAME);
    tilepress_frame_info c_info;
    char* message = nullptr;
    int code = tilepress_read_frame(data, size, &options, &c_info, &message);
    expect_same_result(code, message, read);
    if (tilepress_has_frame_magic(data, size) != (has_frame_magic(data, size) ? 1 : 0)) std::abort();
    if (!read.ok) return;
    if (c_info.kind != static_cast<int>(info.kind) || c_info.source != static_cast<int>(info.source) ||
        c_info.records != info.records.size() || c_info.original_size != info.original_size ||
        c_info.content_checksum != info.content_checksum || c_info.archive_offset != info.archive_offset ||
        c_info.archive_size != info.archive_size)
        std::abort();
    // Each record as restored, and none past the last.
    for (uint32_t i = 0; i <= info.records.size(); ++i) {
        int kind = -1;
        uint8_t* bytes = reinterpret_cast<uint8_t*>(1);
        size_t bytes_size = 1;
        code = tilepress_frame_record(data, size, i, &options, &kind, &bytes, &bytes_size, &message);
        if (i == info.records.size()) {
            if (code != TILEPRESS_ERROR_INVALID_ARGUMENT || bytes != nullptr || bytes_size != 0) std::abort();
        } else {
            const FrameRecord& record = info.records[i];
            if (code != TILEPRESS_OK || message != nullptr || kind != static_cast<int>(record.kind) ||
                bytes_size != record.data.size() ||
                (bytes_size > 0 && std::memcmp(bytes, record.data.data(), bytes_size) != 0))
                std::abort();
        }
        tilepress_free(bytes);
        tilepress_free(message);
        message = nullptr;
    }

    Status restored;
    if (!is_byte_kind(info.kind)) {
        // 8-bit RGB through the RGB call (any other kind is its invalid argument, in both)...
        Picture picture;
        std::vector<FrameRecord> records;
        FrameInfo again;
        const Status rgb_status = decompress_framed_picture(data, size, picture, records, again, NAME, cpp_options(1));
        uint8_t* rgb = nullptr;
        int32_t width = 0;
        int32_t height = 0;
        code = tilepress_unwrap_image(data, size, &options, &rgb, &width, &height, &message);
        expect_same_result(code, message, rgb_status);
        if (rgb_status.ok && (width != picture.width || height != picture.height ||
                              (!picture.rgb.empty() && std::memcmp(rgb, picture.rgb.data(), picture.rgb.size()) != 0)))
            std::abort();
        if (!rgb_status.ok && rgb != nullptr) std::abort();
        tilepress_free(rgb);
        // ... and every kind through the samples call, which is what verifying restores.
        SamplePicture samples;
        restored = decompress_framed_samples(data, size, samples, records, again, NAME, cpp_options(1));
        uint8_t* out = reinterpret_cast<uint8_t*>(1);
        size_t out_size = 1;
        tilepress_picture_kind kind{-1, -1, 0, 0};
        code = tilepress_unwrap_samples(data, size, &options, &out, &out_size, &kind, &message);
        expect_same_result(code, message, restored);
        if (restored.ok) {
            if (kind.width != samples.width || kind.height != samples.height || kind.channels != samples.channels ||
                kind.depth != samples.depth || out_size != samples.samples.size() ||
                (out_size > 0 && std::memcmp(out, samples.samples.data(), out_size) != 0))
                std::abort();
            tilepress_picture_kind told{};
            code = tilepress_frame_picture_kind(data, size, &options, &told, &message);
            if (info.kind == FrameKind::image &&
                (code != TILEPRESS_OK || message != nullptr || told.width != kind.width ||
                 told.height != kind.height || told.channels != kind.channels || told.depth != kind.depth))
                std::abort();
            tilepress_free(message);
            message = nullptr;
        } else if (out != nullptr || out_size != 0) {
            std::abort();
        }
        tilepress_free(out);
    } else {
        std::vector<uint8_t> bytes;
        FrameInfo again;
        restored = decompress_framed_bytes(data, size, bytes, again, NAME, cpp_options(1));
        uint8_t* out = nullptr;
        size_t out_size = 0;
        code = tilepress_unwrap_bytes(data, size, &options, &out, &out_size, &message);
        expect_same_result(code, message, restored);
        if (restored.ok && (out_size != bytes.size() || (out_size > 0 && std::memcmp(out, bytes.data(), out_size) != 0)))
            std::abort();
        if (!restored.ok && out != nullptr) std::abort();
        tilepress_free(out);
    }
    code = tilepress_verify_frame(data, size, &options, &message);
    expect_same_result(code, message, restored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_image(data, size);
    check_bytes(data, size);
    check_frame(data, size);
    if (size >= FRAME_HEADER_SIZE && has_frame_magic(data, size)) {
        // The frame checksum covers the header's first 36 bytes and everything after the header.
        std::vector<uint8_t> frame(data, data + size);
        std::vector<uint8_t> covered(frame.begin(), frame.begin() + 36);
        covered.insert(covered.end(), frame.begin() + FRAME_HEADER_SIZE, frame.end());
        const uint64_t checksum = checksum_bytes(covered.data(), covered.size());
        for (int i = 0; i < 8; ++i) frame[36 + i] = static_cast<uint8_t>(checksum >> (8 * i));
        check_frame(frame.data(), frame.size());
    }
    return 0;
}
