/* PPM <-> JPEG-LS converter for bench/compare, compiled at run time against Debian's
   libcharls-dev (lossless, sample-interleaved, default coding parameters).
   Usage: compare_jpegls e in.ppm out.jls | compare_jpegls d in.jls out.ppm */
#include <charls/charls.h>
#include <string.h>

#include "compare_ppm.h"

/* Returns the process exit status. The pixels are used in place inside `file`, so that buffer must
   stay alive until encoding ends. */
static int encode(const unsigned char* file, size_t size, const char* out_path) {
    unsigned w, h;
    const unsigned char* rgb = ppm_pixels(file, size, &w, &h);
    if (!rgb) return 1;
    charls_jpegls_encoder* enc = charls_jpegls_encoder_create();
    charls_frame_info info = {w, h, 8, 3};
    size_t capacity = 0, written = 0;
    /* CharLS calls return zero on success, so the chain stops at the first failure. The frame info
       has to come first because the size estimate depends on it. */
    if (!enc || charls_jpegls_encoder_set_frame_info(enc, &info) ||
        charls_jpegls_encoder_set_interleave_mode(enc, CHARLS_INTERLEAVE_MODE_SAMPLE) ||
        charls_jpegls_encoder_get_estimated_destination_size(enc, &capacity))
        return 1;
    unsigned char* out = malloc(capacity);
    /* The stride of 0 lets CharLS work out the row length itself. `capacity` is only an estimate
       for the allocation; `written` is the real length to save. */
    if (!out || charls_jpegls_encoder_set_destination_buffer(enc, out, capacity) ||
        charls_jpegls_encoder_encode_from_buffer(enc, rgb, (size_t)w * h * 3, 0) ||
        charls_jpegls_encoder_get_bytes_written(enc, &written))
        return 1;
    /* The output lies in our own buffer, so it outlives the encoder. */
    charls_jpegls_encoder_destroy(enc);
    return spit(out_path, out, written) ? 0 : 1;
}

static int decode(const unsigned char* file, size_t size, const char* out_path) {
    charls_jpegls_decoder* dec = charls_jpegls_decoder_create();
    charls_frame_info info;
    size_t needed = 0;
    /* The order matters: the header can be read only once a source is set, and the frame info and
       buffer size come from that header. */
    if (!dec || charls_jpegls_decoder_set_source_buffer(dec, file, size) || charls_jpegls_decoder_read_header(dec) ||
        charls_jpegls_decoder_get_frame_info(dec, &info) || charls_jpegls_decoder_get_destination_size(dec, 0, &needed))
        return 1;
    /* The pixmap writer takes three bytes per pixel, so other layouts are refused. */
    if (info.component_count != 3 || info.bits_per_sample != 8) return 1;
    unsigned char* rgb = malloc(needed);
    if (!rgb || charls_jpegls_decoder_decode_to_buffer(dec, rgb, needed, 0)) return 1;
    charls_jpegls_decoder_destroy(dec);
    return write_ppm_file(out_path, rgb, info.width, info.height) ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    size_t size = 0;
    unsigned char* in = slurp(argv[2], &size);
    if (!in) return 1;
    /* Anything other than "e" selects decoding. */
    return strcmp(argv[1], "e") == 0 ? encode(in, size, argv[3]) : decode(in, size, argv[3]);
}
