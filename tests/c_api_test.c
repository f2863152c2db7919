/* The C interface from a C99 program: pictures and bytes through memory and files, the options,
 * caller buffers, archive facts without decoding, frames, and failures as codes with the
 * command's messages, pictures row by row through callbacks. Given the tpz command too, checks that a picture framed here is the
 * frame tpz makes of its pixmap, and that tpz restores the pixmap from it.
 * Usage: tilepress_c_api_test SCRATCH_FOLDER [TPZ] */
#include <tilepress/tilepress_c.h>

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Raised by CHECK and read by main for the exit status; test_frames also compares it before and
   after a case to tell whether that case failed. */
static int failures = 0;

/* Reports a false condition with its place and text, then carries on, so one run shows all
   failures. Code that would crash after a failed check therefore needs its own NULL test. The
   do/while (0) makes the macro one statement, which lets it stand as the body of a loop without
   braces. */
#define CHECK(condition)                                                          \
    do {                                                                          \
        if (!(condition)) {                                                       \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                           \
        }                                                                         \
    } while (0)

/* A picture with smooth areas, edges and noise, so that every kind of plane can occur. Row y is
 * at y * stride; the padding after each row is filled with `pad`. */
static uint8_t* make_picture(int32_t width, int32_t height, size_t stride, uint8_t pad) {
    /* The extra byte keeps the request above zero for a picture without rows, and it holds `pad`
       as well, so a comparison that includes it shows a write just past the last row. */
    uint8_t* rgb = (uint8_t*)malloc(stride * (size_t)height + 1);
    uint32_t noise = 12345;
    int32_t x, y;
    memset(rgb, pad, stride * (size_t)height + 1);
    for (y = 0; y < height; ++y)
        for (x = 0; x < width; ++x) {
            uint8_t* p = rgb + (size_t)y * stride + 3 * (size_t)x;
            /* Unsigned arithmetic wraps, which the generator relies on. It steps once for each
               pixel, used or not, so the samples depend on width and height only and pictures made
               with different strides hold the same pixels. */
            noise = noise * 1103515245u + 12345u;
            /* A ramp that ends at 255 in the last column: with width 300, x = 299 gives 299 * 255
               / 299. A width of 1 divides by 1 instead of 0. */
            p[0] = (uint8_t)(x * 255 / (width > 1 ? width - 1 : 1));
            /* Blocks of 7 by 5 pixels alternate between 30 and 200: in row 0, x = 6 gives 30 and x
               = 7 gives 200. */
            p[1] = (uint8_t)((x / 7 + y / 5) % 2 ? 200 : 30);
            /* Noise in the upper half, a diagonal ramp in the lower one. The noise is the
               generator's top byte, because the low bits of such a generator repeat after short
               cycles; the ramp wraps at 256 through the cast. */
            p[2] = (uint8_t)(y < height / 2 ? (int32_t)(noise >> 24) : x + y);
        }
    return rgb;
}

/* Compares pixels only: each row is 3 * width bytes from its own stride, so padding may differ. A
   picture without rows counts as equal. */
static int same_rows(const uint8_t* a, size_t a_stride, const uint8_t* b, size_t b_stride, int32_t width,
                     int32_t height) {
    int32_t y;
    for (y = 0; y < height; ++y)
        if (memcmp(a + (size_t)y * a_stride, b + (size_t)y * b_stride, 3 * (size_t)width) != 0) return 0;
    return 1;
}

/* `message` is read after the call that fills it (the order of a call's arguments is not fixed). */
static void check_message(int code, char** message_slot, int expected_code, const char* expected_message) {
    /* Takes the message over from the caller: the slot is cleared at once and the text freed
       below, so the caller must not free it and can pass the same variable to the next call. */
    char* message = *message_slot;
    *message_slot = NULL;
    CHECK(code == expected_code);
    CHECK(message != NULL && strcmp(message, expected_message) == 0);
    /* CHECK prints only the condition's text, so the two messages are shown here when they differ. */
    if (message != NULL && strcmp(message, expected_message) != 0)
        fprintf(stderr, "  message: %s  expected: %s", message, expected_message);
    tilepress_free(message);
}

static void test_version(void) {
    char expected[32];
    /* Builds the text from the three numbers, so that the version string and the separate macros
       cannot drift apart unnoticed. */
    sprintf(expected, "%d.%d.%d", TILEPRESS_VERSION_MAJOR, TILEPRESS_VERSION_MINOR, TILEPRESS_VERSION_PATCH);
    CHECK(strcmp(tilepress_version(), TILEPRESS_VERSION_STRING) == 0);
    CHECK(strcmp(tilepress_version(), expected) == 0);
    CHECK(tilepress_version_number() == TILEPRESS_VERSION_NUMBER);
    /* Two decimal digits each for minor and patch: major 1, minor 2 and patch 3 would give 10203. */
    CHECK(tilepress_version_number() ==
          (uint32_t)(TILEPRESS_VERSION_MAJOR * 10000 + TILEPRESS_VERSION_MINOR * 100 + TILEPRESS_VERSION_PATCH));
}

/* The options record: its size tells the library which fields the caller has. A record from a
 * header with only the first fields keeps the later fields' defaults; a record that was never
 * initialised (size 0) is refused. The limits are checked before anything is restored. */
static void test_options_record_and_limits(void) {
    const int32_t w = 40, h = 30;
    uint8_t* rgb = make_picture(w, h, 3 * (size_t)w, 0);
    uint8_t *archive = NULL, *framed = NULL, *framed_bytes = NULL, *out = NULL;
    size_t archive_size = 0, framed_size = 0, framed_bytes_size = 0, out_size = 0;
    int32_t rw = 0, rh = 0;
    char* message = NULL;
    tilepress_options options, first, zeroed;
    static const uint8_t text[] = "a few bytes of text, framed";

    tilepress_options_init(&options);
    /* 0 in max_pixels and max_bytes means no limit, so the archives below are made without one. */
    CHECK(options.size == sizeof(tilepress_options) && options.max_pixels == 0 && options.max_bytes == 0);
    CHECK(tilepress_compress_image(rgb, w, h, 0, &options, &archive, &archive_size, NULL) == TILEPRESS_OK);
    CHECK(tilepress_wrap_image(rgb, w, h, 0, &options, &framed, &framed_size, NULL) == TILEPRESS_OK);
    CHECK(tilepress_wrap_bytes(text, sizeof text, &options, &framed_bytes, &framed_bytes_size, NULL) == TILEPRESS_OK);

    /* Exactly the picture's 40 * 30 = 1200 pixels: a limit equal to the size still lets it
       through. One less, below, is refused. */
    options.max_pixels = (uint64_t)w * (uint64_t)h;
    CHECK(tilepress_decompress_image(archive, archive_size, &options, &out, &rw, &rh, NULL) == TILEPRESS_OK);
    CHECK(out != NULL && rw == w && rh == h && same_rows(out, 3 * (size_t)w, rgb, 3 * (size_t)w, w, h));
    tilepress_free(out);
    out = NULL;
    options.max_pixels -= 1;
    /* The name appears in the failure message in place of the default "memory". */
    options.name = "pic";
    check_message(tilepress_decompress_image(archive, archive_size, &options, &out, &rw, &rh, &message), &message,
                  TILEPRESS_ERROR_SIZE_LIMIT, "Restored size over the limit (error loading 'pic')\n");
    /* A refused call also clears the size it had reported in the successful call before. */
    CHECK(out == NULL && rw == 0 && rh == 0);
    CHECK(tilepress_unwrap_image(framed, framed_size, &options, &out, &rw, &rh, NULL) == TILEPRESS_ERROR_SIZE_LIMIT);
    options.max_pixels = 0;
    /* 3 * 40 * 30 - 1 = 3599, one byte less than the pixels need. max_pixels is 0 again, so only
       the byte limit can refuse here. */
    options.max_bytes = 3 * (uint64_t)w * (uint64_t)h - 1;  /* a picture's bytes count too */
    CHECK(tilepress_unwrap_image(framed, framed_size, &options, &out, &rw, &rh, NULL) == TILEPRESS_ERROR_SIZE_LIMIT);
    /* sizeof counts the terminating zero, which was wrapped as content too: the frame restores to
       28 bytes and the limit is 27. */
    options.max_bytes = sizeof text - 1;
    CHECK(tilepress_unwrap_bytes(framed_bytes, framed_bytes_size, &options, &out, &out_size, NULL) ==
          TILEPRESS_ERROR_SIZE_LIMIT);
    CHECK(out == NULL && out_size == 0);
    options.max_bytes = sizeof text;
    CHECK(tilepress_unwrap_bytes(framed_bytes, framed_bytes_size, &options, &out, &out_size, NULL) == TILEPRESS_OK);
    CHECK(out != NULL && out_size == sizeof text && memcmp(out, text, sizeof text) == 0);
    tilepress_free(out);
    out = NULL;

    /* A caller built with the first header: size covers size, threads, effort and name only;
     * whatever lies after them in its memory is not read. */
    memset(&first, 0xFF, sizeof first);
    /* The end of the name field, computed from its offset, so it stays right when fields are added
       behind it. Those later fields still hold 0xFF bytes from the memset. */
    first.size = offsetof(tilepress_options, name) + sizeof(const char*);
    first.threads = 2;
    first.effort = 1;
    first.name = NULL;
    CHECK(tilepress_decompress_image(archive, archive_size, &first, &out, &rw, &rh, NULL) == TILEPRESS_OK);
    CHECK(out != NULL && same_rows(out, 3 * (size_t)w, rgb, 3 * (size_t)w, w, h));
    tilepress_free(out);
    out = NULL;

    /* All zero, so its size is 0, as in a record that skipped tilepress_options_init. Calls for
       pictures and for bytes must both refuse it. */
    memset(&zeroed, 0, sizeof zeroed);
    check_message(tilepress_decompress_image(archive, archive_size, &zeroed, &out, &rw, &rh, &message), &message,
                  TILEPRESS_ERROR_INVALID_ARGUMENT, "Invalid argument (options size)\n");
    CHECK(tilepress_compress_bytes(text, sizeof text, &zeroed, &out, &out_size, NULL) ==
          TILEPRESS_ERROR_INVALID_ARGUMENT);
    CHECK(out == NULL);

    tilepress_free(archive);
    tilepress_free(framed);
    tilepress_free(framed_bytes);
    free(rgb);
}

/* Pictures of several shapes, some with padded rows: the archive does not depend on the stride
 * or on the thread count, and every way of restoring gives the pixels back. */
/* Rows of a picture in memory, handed over or checked row by row; `stop_at` makes the callback
 * refuse the row band that reaches that row. */
struct row_cursor {
    /* The whole picture with packed rows: the source for give_rows and the expected result for
       take_rows. */
    uint8_t* rgb;
    /* Bytes in one packed row, 3 * width. */
    size_t row;
    /* The row the next band has to start with; each accepted band moves it to the row after its
       last. */
    uint32_t next;
    /* The row count up to which bands are accepted. The picture's height accepts everything. */
    uint32_t stop_at;
    /* Set when a band does not start at `next`, and by take_rows also when the pixels differ. */
    int out_of_order;
};

/* Fills the library's rows for compression. Source and target rows have their own distances,
   c->row and stride, so they are copied one at a time. Returning 0 stops the compression. */
static int give_rows(void* context, uint32_t first_row, uint32_t count, uint8_t* rgb, size_t stride) {
    struct row_cursor* c = (struct row_cursor*)context;
    uint32_t i;
    if (first_row != c->next) c->out_of_order = 1;
    /* The band is judged by its end: with stop_at 100, 60 rows from row 50 would reach 110 and be
       refused. `next` then stays where it was. */
    if (first_row + count > c->stop_at) return 0;
    for (i = 0; i < count; ++i) memcpy(rgb + i * stride, c->rgb + (first_row + i) * c->row, c->row);
    c->next = first_row + count;
    return 1;
}

/* Checks restored rows against the picture instead of storing them. A difference is only noted in
   out_of_order and the call still returns 1, so the restore runs to its end and the caller sees
   one flag for order and content. */
static int take_rows(void* context, uint32_t first_row, uint32_t count, const uint8_t* rgb, size_t stride) {
    struct row_cursor* c = (struct row_cursor*)context;
    uint32_t i;
    if (first_row != c->next) c->out_of_order = 1;
    if (first_row + count > c->stop_at) return 0;
    for (i = 0; i < count; ++i)
        if (memcmp(rgb + i * stride, c->rgb + (first_row + i) * c->row, c->row) != 0) c->out_of_order = 1;
    c->next = first_row + count;
    return 1;
}

static void test_picture_round_trips(void) {
    /* One pixel, a plain picture, uneven sizes with padded rows, a single row, and a picture
       without any rows, for which the checks that need pixels are left out. */
    static const struct {
        int32_t width, height;
        size_t padding;
    } cases[] = {{1, 1, 0}, {300, 200, 0}, {259, 97, 13}, {64, 1, 5}, {7, 0, 3}};
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const int32_t w = cases[i].width, h = cases[i].height;
        const size_t row = 3 * (size_t)w, stride = row + cases[i].padding;
        uint8_t* packed = make_picture(w, h, row, 0);
        /* The same pixels as `packed`, with 0xA5 in the padding; the archives can only be equal if
           the library leaves the padding out. */
        uint8_t* padded = make_picture(w, h, stride, 0xA5);
        uint8_t *archive = NULL, *archive2 = NULL, *restored = NULL, *into;
        size_t size = 0, size2 = 0;
        int32_t rw = -1, rh = -1;
        /* Not NULL on purpose: the check after the call then proves that success sets the message
           to NULL. */
        char* message = (char*)"unset";
        tilepress_options options;
        tilepress_info info;

        /* A stride of 0 stands for packed rows, here 3 * w bytes. */
        CHECK(tilepress_compress_image(packed, w, h, 0, NULL, &archive, &size, &message) == TILEPRESS_OK);
        CHECK(message == NULL && archive != NULL && size > 0);
        tilepress_options_init(&options);
        options.threads = 2;
        CHECK(tilepress_compress_image(padded, w, h, stride, &options, &archive2, &size2, NULL) == TILEPRESS_OK);
        /* One comparison for two rules: neither the padded rows nor the second thread may change a
           byte of the archive. */
        CHECK(size2 == size && memcmp(archive, archive2, size) == 0);

        CHECK(tilepress_decompress_image(archive, size, NULL, &restored, &rw, &rh, &message) == TILEPRESS_OK);
        CHECK(rw == w && rh == h && message == NULL);
        CHECK(restored != NULL && same_rows(restored, row, packed, row, w, h));

        /* Into a padded caller buffer: the rows are restored, the padding is left alone. */
        into = (uint8_t*)malloc(stride * (size_t)h + 1);
        /* The same filler as in `padded`, including the extra byte at the end. Comparing the whole
           buffers afterwards checks pixels, padding and the byte past the end at once. */
        memset(into, 0xA5, stride * (size_t)h + 1);
        CHECK(tilepress_decompress_image_into(archive, size, &options, into, stride, stride * (size_t)h, NULL) ==
              TILEPRESS_OK);
        CHECK(h == 0 || memcmp(into, padded, stride * (size_t)h + 1) == 0);

        /* Row by row: the same archive, and every row back once, in order. */
        {
            struct row_cursor in = {0}, out = {0};
            uint8_t* rows_archive = NULL;
            size_t rows_size = 0;
            in.rgb = out.rgb = packed;
            in.row = out.row = row;
            in.stop_at = out.stop_at = (uint32_t)h;
            CHECK(tilepress_compress_image_rows(w, h, give_rows, &in, &options, &rows_archive, &rows_size, NULL) ==
                  TILEPRESS_OK);
            /* give_rows has to produce the very bytes of the call that got the whole picture in
               memory, asked for in ascending order without gaps. */
            CHECK(rows_size == size && memcmp(rows_archive, archive, size) == 0 && !in.out_of_order);
            CHECK(tilepress_decompress_image_rows(archive, size, &options, take_rows, &out, NULL) == TILEPRESS_OK);
            CHECK(!out.out_of_order && out.next == (w > 0 ? (uint32_t)h : 0u));
            tilepress_free(rows_archive);
            /* Without rows there is no band that a callback could refuse. */
            if (h > 0) {
                in.next = out.next = 0;
                /* Half the height makes a band fail before the picture is complete: 200 rows stop
                   at 100, 97 at 48, and a single row at 0, so its first band is refused. */
                in.stop_at = out.stop_at = (uint32_t)h / 2;
                /* A callback that gives no rows counts as a failed read and one that takes none,
                   below, as a failed write. With no options the messages call the data "memory". */
                check_message(tilepress_compress_image_rows(w, h, give_rows, &in, NULL, &rows_archive, &rows_size, &message),
                              &message, TILEPRESS_ERROR_READ_FAILED, "Unable to read file 'memory'\n");
                /* rows_archive still held the address freed above, so NULL here shows that the
                   failing call cleared it. */
                CHECK(rows_archive == NULL && rows_size == 0);
                check_message(tilepress_decompress_image_rows(archive, size, NULL, take_rows, &out, &message), &message,
                              TILEPRESS_ERROR_WRITE_FAILED, "Unable to write file 'memory'\n");
            }
        }

        CHECK(tilepress_image_info(archive, size, NULL, &info, NULL) == TILEPRESS_OK);
        CHECK(info.width == w && info.height == h);
        if (w > 0 && h > 0) {
            CHECK(info.tile_width > 0 && info.tile_height > 0);
            /* Tiles across times tiles down, each rounded up so that a partly filled tile counts.
               With tiles 128 wide, a width of 300 would take (300 + 127) / 128 = 3 columns. */
            CHECK(info.tiles == ((uint32_t)w + info.tile_width - 1) / info.tile_width *
                                    (((uint32_t)h + info.tile_height - 1) / info.tile_height));
            CHECK(info.coded_planes + info.run_planes + info.stored_planes > 0);
            /* The two parts must be less than the whole archive, because it holds other bytes
               beside them. */
            CHECK(info.side_stream_bytes + info.payload_bytes < size);
        }
        /* Memory handed out by the library goes back through tilepress_free, and what this test
           allocated itself goes through free; the two are kept apart throughout. */
        tilepress_free(archive);
        tilepress_free(archive2);
        tilepress_free(restored);
        free(into);
        free(packed);
        free(padded);
    }
}

static void test_caller_buffer_too_small(void) {
    const int32_t w = 40, h = 30;
    uint8_t* rgb = make_picture(w, h, 3 * (size_t)w, 0);
    uint8_t* archive = NULL;
    uint8_t* buffer = (uint8_t*)malloc(3 * (size_t)w * h);
    size_t size = 0;
    char* message = NULL;
    CHECK(tilepress_compress_image(rgb, w, h, 0, NULL, &archive, &size, NULL) == TILEPRESS_OK);
    /* One byte short of the 3600 that 40 by 30 pixels need, with packed rows. */
    check_message(tilepress_decompress_image_into(archive, size, NULL, buffer, 0, 3 * (size_t)w * h - 1, &message), &message, TILEPRESS_ERROR_INVALID_ARGUMENT, "Invalid argument (buffer too small)\n");
    /* Now the buffer is large enough but the stride is 119, less than a row's 120 bytes, so rows
       would overlap. It gets the same refusal. */
    check_message(tilepress_decompress_image_into(archive, size, NULL, buffer, 3 * (size_t)w - 1, 3 * (size_t)w * h,
                                                  &message), &message, TILEPRESS_ERROR_INVALID_ARGUMENT, "Invalid argument (buffer too small)\n");
    /* Exactly 3600 bytes are enough, so the limit is not off by one on the other side. */
    CHECK(tilepress_decompress_image_into(archive, size, NULL, buffer, 0, 3 * (size_t)w * h, NULL) == TILEPRESS_OK);
    CHECK(memcmp(buffer, rgb, 3 * (size_t)w * h) == 0);
    tilepress_free(archive);
    free(buffer);
    free(rgb);
}

static void test_byte_round_trips(void) {
    /* Nothing, one byte, a short input, and 120001 bytes, which make two full records of 50000 and
       a shorter one. */
    static const size_t sizes[] = {0, 1, 1000, 120001};
    size_t i, j;
    for (i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        uint8_t* data = (uint8_t*)malloc(sizes[i] + 1);
        uint8_t *archive = NULL, *restored = NULL;
        /* restored_size starts at 1 so that the 0 expected for the empty input must come from the
           call. */
        size_t size = 0, restored_size = 1;
        /* Text of 16 characters repeated, with each value raised by 0, 1 or 2 depending on the
           stretch of 977 bytes it is in, so the input is compressible but not one plain
           repetition. */
        for (j = 0; j < sizes[i]; ++j) data[j] = (uint8_t)("tilepress bytes "[j % 16] + (j / 977) % 3);
        CHECK(tilepress_compress_bytes(data, sizes[i], NULL, &archive, &size, NULL) == TILEPRESS_OK);
        CHECK(archive != NULL);
        CHECK(tilepress_decompress_bytes(archive, size, NULL, &restored, &restored_size, NULL) == TILEPRESS_OK);
        /* Holds for the empty input as well: success gives a pointer that is not NULL even with no
           bytes behind it. */
        CHECK(restored != NULL && restored_size == sizes[i]);
        CHECK(restored != NULL && memcmp(restored, data, sizes[i]) == 0);
        tilepress_free(archive);
        tilepress_free(restored);
        free(data);
    }
}

/* The streaming calls: the archive, fed in uneven pieces at 1 and 3 threads, is the buffer call's,
 * and restores through the decoder; a cut archive fails after its complete records. */
struct collected {
    uint8_t* bytes;
    size_t size;
    /* The size of the caller's allocation; collect refuses whatever would go beyond it. */
    size_t capacity;
};

/* Output callback for encoder and decoder alike: adds each piece behind the earlier ones.
   Returning 0 when the buffer is full turns too much output into a failed call instead of a write
   past the end. */
static int collect(void* context, const uint8_t* data, size_t size) {
    struct collected* c = (struct collected*)context;
    if (c->size + size > c->capacity) return 0;
    memcpy(c->bytes + c->size, data, size);
    c->size += size;
    return 1;
}

static void test_byte_streams(void) {
    /* Four full records of 50000 bytes and a last one of 30001, which the cut at the end of the
       loop makes incomplete. */
    enum { N = 230001 };
    uint8_t* data = (uint8_t*)malloc(N);
    uint8_t* archive = NULL;
    size_t archive_size = 0, i;
    unsigned threads;
    /* Each seventh byte varies with its position and the rest spell out parts of a fixed word, so
       the data is neither constant nor pure noise. */
    for (i = 0; i < N; ++i) data[i] = i % 7 == 0 ? (uint8_t)(i * 131) : (uint8_t)"stream "[i % 7];
    CHECK(tilepress_compress_bytes(data, N, NULL, &archive, &archive_size, NULL) == TILEPRESS_OK);
    for (threads = 1; threads <= 3; threads += 2) {
        tilepress_options options;
        /* An eighth more than the input, 258751 bytes, in case the archive is larger than the
           data. */
        struct collected packed = {(uint8_t*)malloc(N + N / 8), 0, N + N / 8};
        /* Exactly N, so a decoder that restored even one byte too many would be refused. */
        struct collected back = {(uint8_t*)malloc(N), 0, N};
        tilepress_byte_encoder* encoder = NULL;
        tilepress_byte_decoder* decoder = NULL;
        char* message = NULL;
        size_t at;
        tilepress_options_init(&options);
        options.threads = threads;
        options.name = "cut.tpb";
        CHECK(tilepress_byte_encoder_new(&options, collect, &packed, &encoder, NULL) == TILEPRESS_OK);
        /* 7777 does not divide a record, so piece edges fall at changing places inside records. 29
           full pieces cover 225533 bytes and the last one brings the remaining 4468. */
        for (at = 0; at < N; at += 7777)
            CHECK(tilepress_byte_encoder_write(encoder, data + at, at + 7777 <= N ? 7777 : N - at, NULL) == TILEPRESS_OK);
        CHECK(tilepress_byte_encoder_finish(encoder, NULL) == TILEPRESS_OK);
        /* Finished: more input or a second finish is the caller's mistake, and adds nothing. */
        check_message(tilepress_byte_encoder_write(encoder, data, 10, &message), &message,
                      TILEPRESS_ERROR_INVALID_ARGUMENT, "Invalid argument (the stream is finished)\n");
        check_message(tilepress_byte_encoder_finish(encoder, &message), &message, TILEPRESS_ERROR_INVALID_ARGUMENT,
                      "Invalid argument (the stream is finished)\n");
        tilepress_byte_encoder_free(encoder);
        /* Compared after the refused calls and after the encoder is freed, so extra bytes from any
           of them would show. */
        CHECK(packed.size == archive_size && memcmp(packed.bytes, archive, archive_size) == 0);

        CHECK(tilepress_byte_decoder_new(&options, collect, &back, &decoder, NULL) == TILEPRESS_OK);
        CHECK(tilepress_byte_decoder_write(decoder, packed.bytes, packed.size, NULL) == TILEPRESS_OK);
        CHECK(tilepress_byte_decoder_finish(decoder, NULL) == TILEPRESS_OK);
        check_message(tilepress_byte_decoder_write(decoder, packed.bytes, packed.size, &message), &message,
                      TILEPRESS_ERROR_INVALID_ARGUMENT, "Invalid argument (the stream is finished)\n");
        check_message(tilepress_byte_decoder_finish(decoder, &message), &message, TILEPRESS_ERROR_INVALID_ARGUMENT,
                      "Invalid argument (the stream is finished)\n");
        tilepress_byte_decoder_free(decoder);
        CHECK(back.size == N && memcmp(back.bytes, data, N) == 0);

        /* collect appends at size, so this makes the second decode start at the front of the same
           buffer. */
        back.size = 0;
        CHECK(tilepress_byte_decoder_new(&options, collect, &back, &decoder, NULL) == TILEPRESS_OK);
        /* The write succeeds although one byte is missing, because the decoder cannot know yet
           that no more will come; finish reports it. */
        CHECK(tilepress_byte_decoder_write(decoder, packed.bytes, packed.size - 1, NULL) == TILEPRESS_OK);
        check_message(tilepress_byte_decoder_finish(decoder, &message), &message, TILEPRESS_ERROR_ARCHIVE_DAMAGED,
                      "Error loading archive 'cut.tpb'\n");
        tilepress_byte_decoder_free(decoder);
        /* The four complete records give 4 * 50000 bytes. Nothing of the fifth, cut one is handed
           on. */
        CHECK(back.size == 200000 && memcmp(back.bytes, data, 200000) == 0);
        free(packed.bytes);
        free(back.bytes);
    }
    {
        /* Any address that is not NULL will do; it is not followed. The check below then proves
           that the refused call stored NULL. */
        tilepress_byte_encoder* encoder = (tilepress_byte_encoder*)&threads;
        CHECK(tilepress_byte_encoder_new(NULL, NULL, NULL, &encoder, NULL) == TILEPRESS_ERROR_INVALID_ARGUMENT);
        CHECK(encoder == NULL);
    }
    tilepress_free(archive);
    free(data);
}

/* Damaged and cut archives: the code names the failure, the message names the data as the options
 * say, and the outputs are NULL. */
static void test_damaged_archives(void) {
    const int32_t w = 50, h = 20;
    uint8_t* rgb = make_picture(w, h, 3 * (size_t)w, 0);
    /* out, out_size, rw and rh start with values other than zero, so that the zeros checked after
       a failure must have been written by the call. */
    uint8_t *image = NULL, *bytes = NULL, *out = (uint8_t*)rgb, *wide;
    size_t image_size = 0, bytes_size = 0, out_size = 7;
    int32_t rw = 5, rh = 5;
    char* message = NULL;
    tilepress_options named;
    tilepress_info info;
    tilepress_options_init(&named);
    named.name = "upload.arc";
    CHECK(tilepress_compress_image(rgb, w, h, 0, NULL, &image, &image_size, NULL) == TILEPRESS_OK);
    CHECK(tilepress_compress_bytes(rgb, 3 * (size_t)w * h, NULL, &bytes, &bytes_size, NULL) == TILEPRESS_OK);

    /* Half an archive; the name set in `named` has to appear in the message. */
    check_message(tilepress_decompress_image(image, image_size / 2, &named, &out, &rw, &rh, &message), &message,
                  TILEPRESS_ERROR_IMAGE_DAMAGED, "Error loading image 'upload.arc'\n");
    CHECK(out == NULL && rw == 0 && rh == 0);
    /* Three bytes are too few even for reading the facts, and without options the data is called
       "memory". */
    check_message(tilepress_image_info(image, 3, NULL, &info, &message), &message, TILEPRESS_ERROR_IMAGE_DAMAGED,
                  "Error loading image 'memory'\n");
    CHECK(info.width == 0 && info.tiles == 0);
    /* Points away from NULL again, because the image call above has just cleared it. */
    out = (uint8_t*)rgb;
    check_message(tilepress_decompress_bytes(bytes, bytes_size - 1, &named, &out, &out_size, &message), &message,
                  TILEPRESS_ERROR_ARCHIVE_DAMAGED, "Error loading archive 'upload.arc'\n");
    CHECK(out == NULL && out_size == 0);
    /* A failure without a message pointer still gives its code. */
    CHECK(tilepress_decompress_bytes(bytes, bytes_size - 1, NULL, &out, &out_size, NULL) ==
          TILEPRESS_ERROR_ARCHIVE_DAMAGED);
    /* A single row keeps the memory small: it is the width of 70000 that is refused, not the
       amount of data. */
    wide = (uint8_t*)calloc(3 * 70000, 1);
    check_message(tilepress_compress_image(wide, 70000, 1, 0, NULL, &out, &out_size, &message), &message,
                  TILEPRESS_ERROR_IMAGE_TOO_LARGE, "Image too large (error loading 'memory')\n");
    free(wide);
    tilepress_free(image);
    tilepress_free(bytes);
    free(rgb);
}

/* Returns 1 only if all bytes were written and the file closed without error; buffered data may
   reach the disk only at fclose, so its result counts too. */
static int write_file(const char* path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path, "wb");
    int ok = f != NULL && fwrite(data, 1, size, f) == size;
    if (f != NULL && fclose(f) != 0) ok = 0;
    return ok;
}

/* Returns the whole file in memory that the caller releases with free, or NULL without touching
   *size when the file cannot be opened. */
static uint8_t* read_file(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    uint8_t* data;
    long length;
    if (f == NULL) return NULL;
    fseek(f, 0, SEEK_END);
    length = ftell(f);
    fseek(f, 0, SEEK_SET);
    /* One byte more than the file, so an empty file does not ask for zero bytes, which may give
       NULL. */
    data = (uint8_t*)malloc((size_t)length + 1);
    *size = fread(data, 1, (size_t)length, f);
    fclose(f);
    return data;
}

/* Files go through the same archives as memory. */
static void test_files(const char* scratch) {
    const int32_t w = 123, h = 45;
    char header[32], ppm[1024], arc[1024], back[1024], bin[1024], bin_arc[1024], bin_back[1024], missing[1024],
        expected[1200];
    uint8_t* rgb = make_picture(w, h, 3 * (size_t)w, 0);
    uint8_t *file, *archive = NULL, *from_file, *restored;
    size_t header_size, file_size, archive_size = 0, from_file_size = 0, restored_size = 0;
    char* message = NULL;
    /* The header form that tilepress itself writes, which the comparison of the restored file
       relies on. For this picture it is 14 characters, so the file has 14 + 16605 = 16619 bytes. */
    sprintf(header, "P6\n%d %d\n255\n", (int)w, (int)h);
    header_size = strlen(header);
    file = (uint8_t*)malloc(header_size + 3 * (size_t)w * h);
    memcpy(file, header, header_size);
    memcpy(file + header_size, rgb, 3 * (size_t)w * h);
    file_size = header_size + 3 * (size_t)w * h;
    sprintf(ppm, "%s/c_api.ppm", scratch);
    sprintf(arc, "%s/c_api.arc", scratch);
    sprintf(back, "%s/c_api_back.ppm", scratch);
    sprintf(bin_arc, "%s/c_api_bytes.arc", scratch);
    sprintf(bin_back, "%s/c_api_bytes.back", scratch);
    sprintf(missing, "%s/no-such-picture.ppm", scratch);
    CHECK(write_file(ppm, file, file_size));

    CHECK(tilepress_compress_image_file(arc, ppm, NULL, NULL) == TILEPRESS_OK);
    CHECK(tilepress_compress_image(rgb, w, h, 0, NULL, &archive, &archive_size, NULL) == TILEPRESS_OK);
    from_file = read_file(arc, &from_file_size);
    /* The archive holds nothing of the file's name or header form: it equals the one made from the
       bare pixels. */
    CHECK(from_file != NULL && from_file_size == archive_size && memcmp(from_file, archive, archive_size) == 0);
    free(from_file);
    CHECK(tilepress_decompress_image_file(arc, back, NULL, NULL) == TILEPRESS_OK);
    restored = read_file(back, &restored_size);
    /* Equal to the last byte, header included, not just the same pixels. */
    CHECK(restored != NULL && restored_size == file_size && memcmp(restored, file, file_size) == 0);
    free(restored);

    strcpy(bin, ppm); /* any file goes through a byte archive */
    CHECK(tilepress_compress_byte_file(bin_arc, bin, NULL, NULL) == TILEPRESS_OK);
    CHECK(tilepress_decompress_byte_file(bin_arc, bin_back, NULL, NULL) == TILEPRESS_OK);
    restored = read_file(bin_back, &restored_size);
    CHECK(restored != NULL && restored_size == file_size && memcmp(restored, file, file_size) == 0);
    free(restored);

    sprintf(expected, "Unable to open file '%s'\n", missing);
    check_message(tilepress_compress_image_file(arc, missing, NULL, &message), &message, TILEPRESS_ERROR_OPEN_FAILED,
                  expected);
    /* A missing path is the caller's mistake and has its own code, apart from a path that cannot
       be opened. */
    check_message(tilepress_compress_image_file(arc, NULL, NULL, &message), &message,
                  TILEPRESS_ERROR_INVALID_ARGUMENT, "Invalid argument (no path)\n");
    tilepress_free(archive);
    free(file);
    free(rgb);
}

/* Frames around pictures and bytes: the archive inside is the bare archive unchanged, the
 * content comes back checked, and every kind of damage is refused with its own code. */
static void test_frames(void) {
    const int32_t w = 77, h = 33;
    /* Four bytes of padding per row; the frame is made from these rows and the bare archive from
       packed ones, so their equality also covers the stride. */
    const size_t stride = 3 * (size_t)w + 4;
    uint8_t* rgb = make_picture(w, h, stride, 0x5A);
    uint8_t* packed = make_picture(w, h, 3 * (size_t)w, 0);
    uint8_t *framed = NULL, *bare = NULL, *restored = NULL, *bytes_frame = NULL, *bytes = NULL;
    size_t framed_size = 0, bare_size = 0, bytes_frame_size = 0, bytes_size = 0, archive_middle = 0, i;
    int32_t rw = 0, rh = 0;
    char* message = NULL;
    char header[32];
    tilepress_frame_info info;
    static const char text[] = "a byte frame keeps any file, this one a short line of text\n";

    CHECK(tilepress_wrap_image(rgb, w, h, stride, NULL, &framed, &framed_size, &message) == TILEPRESS_OK);
    CHECK(message == NULL);
    CHECK(tilepress_compress_image(packed, w, h, 0, NULL, &bare, &bare_size, NULL) == TILEPRESS_OK);
    CHECK(tilepress_has_frame_magic(framed, framed_size) == 1);
    CHECK(tilepress_has_frame_magic(bare, bare_size) == 0);
    CHECK(tilepress_read_frame(framed, framed_size, NULL, &info, NULL) == TILEPRESS_OK);
    sprintf(header, "P6\n%d %d\n255\n", (int)w, (int)h);
    CHECK(info.kind == TILEPRESS_FRAME_IMAGE && info.source == TILEPRESS_SOURCE_PIXMAP && info.records == 0);
    /* The original size is that of the pixmap file the picture stands for, not of the pixels
       alone: 13 header characters and 3 * 77 * 33 = 7623 bytes, together 7636. */
    CHECK(info.original_size == strlen(header) + 3 * (uint64_t)w * h);
    /* The archive is the last part of the frame, with nothing behind it. */
    CHECK(info.archive_offset + info.archive_size == framed_size);
    CHECK(info.archive_size == bare_size && memcmp(framed + info.archive_offset, bare, bare_size) == 0);
    /* Kept now because info is filled again for the byte frame below, while the damage cases still
       need a place inside this archive. */
    archive_middle = info.archive_offset + info.archive_size / 2;
    CHECK(tilepress_unwrap_image(framed, framed_size, NULL, &restored, &rw, &rh, NULL) == TILEPRESS_OK);
    CHECK(rw == w && rh == h && restored != NULL && memcmp(restored, packed, 3 * (size_t)w * h) == 0);
    CHECK(tilepress_verify_frame(framed, framed_size, NULL, NULL) == TILEPRESS_OK);

    CHECK(tilepress_wrap_bytes((const uint8_t*)text, sizeof text, NULL, &bytes_frame, &bytes_frame_size, NULL) ==
          TILEPRESS_OK);
    CHECK(tilepress_read_frame(bytes_frame, bytes_frame_size, NULL, &info, NULL) == TILEPRESS_OK);
    CHECK(info.kind == TILEPRESS_FRAME_BYTES && info.source == TILEPRESS_SOURCE_FILE &&
          info.original_size == sizeof text);
    CHECK(tilepress_unwrap_bytes(bytes_frame, bytes_frame_size, NULL, &bytes, &bytes_size, NULL) == TILEPRESS_OK);
    CHECK(bytes_size == sizeof text && bytes != NULL && memcmp(bytes, text, sizeof text) == 0);
    CHECK(tilepress_verify_frame(bytes_frame, bytes_frame_size, NULL, NULL) == TILEPRESS_OK);

    /* The wrong kind of frame for the call. */
    tilepress_free(bytes);
    /* The pointer keeps its old value after this, so the NULL checked after the next refused call
       is the library's doing. */
    tilepress_free(restored);
    check_message(tilepress_unwrap_bytes(framed, framed_size, NULL, &bytes, &bytes_size, &message), &message,
                  TILEPRESS_ERROR_INVALID_ARGUMENT, "Invalid argument (not a byte frame)\n");
    CHECK(bytes == NULL);
    check_message(tilepress_unwrap_image(bytes_frame, bytes_frame_size, NULL, &restored, &rw, &rh, &message),
                  &message, TILEPRESS_ERROR_INVALID_ARGUMENT, "Invalid argument (not an image frame)\n");
    CHECK(restored == NULL);

    /* Damage: a bare archive, a cut frame, a changed version, a changed archive byte. */
    {
        /* Each row damages a fresh copy in one way and names the code and message that both verify
           and unwrap must give for it. */
        static const struct {
            const char* what;
            size_t cut;      /* bytes left off the end */
            long flip;       /* byte changed: an offset, or -1 for the archive's middle, -2 for none */
            int code;
            const char* message;
        } cases[] = {
            {"cut", 10, -2, TILEPRESS_ERROR_FRAME_TRUNCATED, "'memory' is cut short\n"},
            {"version", 0, 4, TILEPRESS_ERROR_FRAME_VERSION, "'memory' has an unknown tpz version\n"},
            {"archive byte", 0, -1, TILEPRESS_ERROR_FRAME_DAMAGED, "Damaged frame in 'memory'\n"},
            {"magic", 0, 1, TILEPRESS_ERROR_FRAME_MAGIC, "'memory' is not a tpz file\n"},
        };
        uint8_t* copy = (uint8_t*)malloc(framed_size);
        for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
            const size_t size = framed_size - cases[i].cut;
            /* Lets the end of the round tell whether this case added failures, so its name is
               printed only then. */
            const int before = failures;
            /* Copied anew for each case, or the byte changed by one case would still be wrong in
               the next. */
            memcpy(copy, framed, framed_size);
            if (cases[i].flip == -1)
                copy[archive_middle] ^= 0x10;
            else if (cases[i].flip >= 0)
                copy[cases[i].flip] ^= 0x40;
            check_message(tilepress_verify_frame(copy, size, NULL, &message), &message, cases[i].code,
                          cases[i].message);
            /* Unwrapping must refuse with the same answer as verifying, and hand out no pixels
               from a frame it found damaged. */
            check_message(tilepress_unwrap_image(copy, size, NULL, &restored, &rw, &rh, &message), &message,
                          cases[i].code, cases[i].message);
            CHECK(restored == NULL && rw == 0 && rh == 0);
            if (failures > before) fprintf(stderr, "  in the case '%s'\n", cases[i].what);
        }
        free(copy);
    }
    tilepress_free(framed);
    tilepress_free(bare);
    tilepress_free(restored);
    tilepress_free(bytes_frame);
    tilepress_free(bytes);
    free(rgb);
    free(packed);
}

/* The frame of a picture made here and the one the tpz command makes of the same pixmap
 * (written with tilepress's header) are the same bytes, and tpz restores the pixmap from ours. */
static void test_frames_match_tpz(const char* scratch, const char* tpz) {
    const int32_t w = 150, h = 90;
    uint8_t* rgb = make_picture(w, h, 3 * (size_t)w, 0);
    uint8_t *framed = NULL, *theirs, *restored, *file;
    size_t framed_size = 0, theirs_size = 0, restored_size = 0, header_size, file_size;
    char header[32], ppm[1024], ours[1024], from_tpz[1024], back[1024], command[4096];
    sprintf(header, "P6\n%d %d\n255\n", (int)w, (int)h);
    header_size = strlen(header);
    file_size = header_size + 3 * (size_t)w * h;
    file = (uint8_t*)malloc(file_size);
    memcpy(file, header, header_size);
    memcpy(file + header_size, rgb, 3 * (size_t)w * h);
    sprintf(ppm, "%s/c_api_frame.ppm", scratch);
    sprintf(ours, "%s/c_api_frame_ours.tpz", scratch);
    sprintf(from_tpz, "%s/c_api_frame_tpz.tpz", scratch);
    sprintf(back, "%s/c_api_frame_back.ppm", scratch);
    CHECK(write_file(ppm, file, file_size));
    CHECK(tilepress_wrap_image(rgb, w, h, 0, NULL, &framed, &framed_size, NULL) == TILEPRESS_OK);
    CHECK(write_file(ours, framed, framed_size));

    /* -f lets a second run overwrite what an earlier one left in the scratch folder; the single
       quotes keep paths with spaces in one piece. */
    sprintf(command, "'%s' -q -f -o '%s' '%s'", tpz, from_tpz, ppm);
    CHECK(system(command) == 0);
    theirs = read_file(from_tpz, &theirs_size);
    /* Library and command must agree on the whole frame, not only on what it restores to. */
    CHECK(theirs != NULL && theirs_size == framed_size && memcmp(theirs, framed, framed_size) == 0);
    free(theirs);

    /* The other direction: the command reads a frame that only the library has touched. */
    sprintf(command, "'%s' -d -q -f -o '%s' '%s'", tpz, back, ours);
    CHECK(system(command) == 0);
    restored = read_file(back, &restored_size);
    CHECK(restored != NULL && restored_size == file_size && memcmp(restored, file, file_size) == 0);
    free(restored);

    /* What tpz keeps of an unusual pixmap comes out as records. */
    {
        /* A comment line and two spaces between the sizes: valid for a pixmap, but not the header
           tilepress would write, so it cannot be rebuilt from width and height alone. */
        static const char odd_header[] = "P6\n# scanned\n150  90\n255\n";
        static const char trailer[] = "TRAILER";
        /* Minus one because the terminating zeros are not part of the file. */
        const size_t odd_header_size = sizeof odd_header - 1, trailer_size = sizeof trailer - 1;
        /* 25 header bytes, 40500 bytes of pixels and 7 bytes of trailer, 40532 in all; the frame
           must report this as its original size. */
        const size_t odd_size = odd_header_size + 3 * (size_t)w * h + trailer_size;
        uint8_t* odd = (uint8_t*)malloc(odd_size);
        uint8_t *odd_frame, *record = NULL;
        size_t odd_frame_size = 0, record_size = 0;
        int kind = 0;
        char* message = NULL;
        tilepress_frame_info info;
        memcpy(odd, odd_header, odd_header_size);
        memcpy(odd + odd_header_size, rgb, 3 * (size_t)w * h);
        memcpy(odd + odd_size - trailer_size, trailer, trailer_size);
        CHECK(write_file(ppm, odd, odd_size));
        sprintf(command, "'%s' -q -f -o '%s' '%s'", tpz, from_tpz, ppm);
        CHECK(system(command) == 0);
        odd_frame = read_file(from_tpz, &odd_frame_size);
        CHECK(odd_frame != NULL);
        CHECK(tilepress_read_frame(odd_frame, odd_frame_size, NULL, &info, NULL) == TILEPRESS_OK);
        /* One record for the header and one for the bytes after the pixels, in that order. */
        CHECK(info.records == 2 && info.original_size == odd_size);
        CHECK(tilepress_frame_record(odd_frame, odd_frame_size, 0, NULL, &kind, &record, &record_size, NULL) ==
              TILEPRESS_OK);
        CHECK(kind == TILEPRESS_RECORD_PIXMAP_HEADER && record_size == odd_header_size &&
              memcmp(record, odd_header, odd_header_size) == 0);
        tilepress_free(record);
        CHECK(tilepress_frame_record(odd_frame, odd_frame_size, 1, NULL, &kind, &record, &record_size, NULL) ==
              TILEPRESS_OK);
        CHECK(kind == TILEPRESS_RECORD_TRAILING_BYTES && record_size == trailer_size &&
              memcmp(record, trailer, trailer_size) == 0);
        tilepress_free(record);
        /* Records count from 0, so with two of them index 2 is the first that does not exist. */
        check_message(tilepress_frame_record(odd_frame, odd_frame_size, 2, NULL, &kind, &record, &record_size,
                                             &message),
                      &message, TILEPRESS_ERROR_INVALID_ARGUMENT, "Invalid argument (no such record)\n");
        CHECK(record == NULL && kind == 0);
        free(odd_frame);
        free(odd);
    }
    tilepress_free(framed);
    free(file);
    free(rgb);
}

/* Content over 4 MB gets tpz's streamed frame; the in-memory calls read it as they read the
 * seekable one, and refuse it damaged or cut. */
static void test_streamed_frame_from_tpz(const char* scratch, const char* tpz) {
    /* 5242880 bytes, enough to pass the 4 MB mark. */
    const size_t n = (size_t)5 << 20;
    uint8_t* data = (uint8_t*)malloc(n);
    uint8_t *framed, *out = NULL;
    size_t framed_size = 0, out_size = 0, i;
    uint32_t noise = 99;
    char path[1024], packed[1024], command[4096];
    tilepress_frame_info info;
    for (i = 0; i < n; ++i) {
        noise = noise * 1103515245u + 12345u;
        /* Stretches of 50000 bytes take turns, noise first and then letters drawn from a
           15-character text, so the content has parts that compress and parts that do not. */
        data[i] = (i / 50000) % 2 ? (uint8_t)"streamed frame "[(noise >> 16) % 15] : (uint8_t)(noise >> 24);
    }
    sprintf(path, "%s/c_api_streamed.bin", scratch);
    sprintf(packed, "%s/c_api_streamed.tpz", scratch);
    CHECK(write_file(path, data, n));
    /* Both ends are redirected, so the command reads its standard input and writes to its standard
       output, with no file names to go by. */
    sprintf(command, "'%s' -q -c < '%s' > '%s'", tpz, path, packed);
    CHECK(system(command) == 0);
    framed = read_file(packed, &framed_size);
    /* The lowest bit of byte 7 marks the streamed layout; the size is tested first so that this
       byte exists. */
    CHECK(framed != NULL && framed_size > 8 && (framed[7] & 1) != 0); /* the streamed layout */
    if (framed != NULL && framed_size > 8) {
        CHECK(tilepress_read_frame(framed, framed_size, NULL, &info, NULL) == TILEPRESS_OK);
        /* zstd chunks at tpz's default effort */
        CHECK(info.kind == TILEPRESS_FRAME_ZSTD && info.original_size == n);
        CHECK(tilepress_verify_frame(framed, framed_size, NULL, NULL) == TILEPRESS_OK);
        /* The byte call takes this frame although its kind is not TILEPRESS_FRAME_BYTES. */
        CHECK(tilepress_unwrap_bytes(framed, framed_size, NULL, &out, &out_size, NULL) == TILEPRESS_OK);
        CHECK(out != NULL && out_size == n && memcmp(out, data, n) == 0);
        tilepress_free(out);
        out = NULL;
        framed[framed_size / 2] ^= 0x10;
        /* Only failure is asked for, not a certain code, since it depends on the content what the
           middle byte belongs to. */
        CHECK(tilepress_verify_frame(framed, framed_size, NULL, NULL) != TILEPRESS_OK);
        CHECK(tilepress_unwrap_bytes(framed, framed_size, NULL, &out, &out_size, NULL) != TILEPRESS_OK);
        CHECK(out == NULL && out_size == 0);
        /* The same change again restores the byte, so that the missing last byte is the only
           damage in the checks that follow. */
        framed[framed_size / 2] ^= 0x10;
        CHECK(tilepress_unwrap_bytes(framed, framed_size - 1, NULL, &out, &out_size, NULL) ==
              TILEPRESS_ERROR_FRAME_TRUNCATED);
        /* Even reading the facts needs the complete frame here. */
        CHECK(tilepress_read_frame(framed, framed_size - 1, NULL, &info, NULL) == TILEPRESS_ERROR_FRAME_TRUNCATED);
    }
    free(framed);
    free(data);
}

/* Grey and RGBA at 8 and 16 bits through the frame: the samples come back, the kind is told. */
static void test_picture_kinds(void) {
    const struct { uint32_t channels, depth; } kinds[] = {{1, 8}, {2, 16}, {4, 8}, {4, 16}, {1, 16}};
    for (size_t k = 0; k < sizeof kinds / sizeof kinds[0]; ++k) {
        const int32_t w = 21, h = 13;
        /* Samples times bytes per sample: two channels of 16 bits give 21 * 13 * 2 * 2 = 1092
           bytes. */
        const size_t bytes = (size_t)w * h * kinds[k].channels * (kinds[k].depth / 8);
        uint8_t* samples = malloc(bytes);
        for (size_t i = 0; i < bytes; ++i) samples[i] = (uint8_t)(i * 7 + i / 40);
        tilepress_samples picture = {samples, w, h, kinds[k].channels, kinds[k].depth, 0};
        uint8_t* framed = NULL;
        size_t framed_size = 0;
        CHECK(tilepress_wrap_samples(&picture, TILEPRESS_SOURCE_PNG, NULL, &framed, &framed_size, NULL) == TILEPRESS_OK);
        tilepress_picture_kind kind;
        CHECK(tilepress_frame_picture_kind(framed, framed_size, NULL, &kind, NULL) == TILEPRESS_OK);
        CHECK(kind.width == w && kind.height == h && kind.channels == kinds[k].channels && kind.depth == kinds[k].depth);
        uint8_t* back = NULL;
        size_t back_size = 0;
        CHECK(tilepress_unwrap_samples(framed, framed_size, NULL, &back, &back_size, &kind, NULL) == TILEPRESS_OK);
        /* Compared as bytes, so 16-bit samples must also come back in the byte order they had. */
        CHECK(back != NULL && back_size == bytes && memcmp(back, samples, bytes) == 0);
        tilepress_free(back);
        CHECK(tilepress_verify_frame(framed, framed_size, NULL, NULL) == TILEPRESS_OK);
        /* The RGB-only call refuses another kind instead of handing back part of it. */
        uint8_t* rgb = NULL;
        int32_t rw = 0, rh = 0;
        /* None of the kinds in the table is 8-bit RGB, so each of them must be refused here. */
        CHECK(tilepress_unwrap_image(framed, framed_size, NULL, &rgb, &rw, &rh, NULL) == TILEPRESS_ERROR_INVALID_ARGUMENT);
        CHECK(rgb == NULL);
        framed[framed_size - 1] ^= 1;
        {
            /* The small header's one checksum shows damage that still decodes as a mismatch. */
            const int code = tilepress_unwrap_samples(framed, framed_size, NULL, &back, &back_size, &kind, NULL);
            CHECK(code == TILEPRESS_ERROR_FRAME_DAMAGED || code == TILEPRESS_ERROR_CHECKSUM_MISMATCH);
        }
        /* back was freed above but still held its address; the failing call has to clear it along
           with the size and the kind. */
        CHECK(back == NULL && back_size == 0 && kind.width == 0);
        tilepress_free(framed);
        free(samples);
    }
    /* Five channels is no picture kind. The samples and sizes are empty too, but the message must
       name the kind. */
    tilepress_samples bad = {NULL, 0, 0, 5, 8, 0};
    uint8_t* framed = NULL;
    size_t framed_size = 0;
    char* message = NULL;
    check_message(tilepress_wrap_samples(&bad, TILEPRESS_SOURCE_PNG, NULL, &framed, &framed_size, &message), &message,
                  TILEPRESS_ERROR_INVALID_ARGUMENT, "Invalid argument (picture kind)\n");
}

/* A screen-like picture (a flat background, rules and a few glyph blocks repeated along the rows):
 * from effort 2 the library codes it in bands of rows, as tpz does, and every reader takes it. */
static void test_pictures_in_bands(void) {
    const struct { uint32_t channels, depth; } kinds[] = {{3, 8}, {4, 8}, {1, 16}};
    for (size_t k = 0; k < sizeof kinds / sizeof kinds[0]; ++k) {
        const int32_t w = 320, h = 200;
        const uint32_t n = kinds[k].channels, bps = kinds[k].depth / 8;
        const size_t bytes = (size_t)w * h * n * bps;
        uint8_t* samples = malloc(bytes);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                for (uint32_t c = 0; c < n * bps; ++c) {
                    /* Each cell of 8 by 12 pixels gets one of four glyphs from its column and row.
                       5 leaves 1 when divided by 4, so along a row of cells the glyphs run 0, 1,
                       2, 3 and repeat every 32 pixels. */
                    const uint32_t glyph = (uint32_t)((x / 8) * 5 + (y / 12) * 3) % 4;
                    /* Glyphs fill 6 by 9 pixels of their cell; the rest stays background, like the
                       gaps between letters and lines. */
                    const int ink = y % 12 < 9 && x % 8 < 6;
                    /* A rule of value 90 on each 48th row comes first, then the glyph pixels, then
                       the background of 236. A glyph's value is the top byte of a wrapping product
                       and sum, so it looks irregular but is the same wherever that glyph appears. */
                    const uint8_t v = y % 48 == 0 ? 90 : ink ? (uint8_t)((glyph * 2654435761u + (uint32_t)(x % 8) * 97u +
                                                                        (uint32_t)(y % 12) * 31u + c) >> 24)
                                                        : 236;
                    samples[((size_t)y * w + x) * n * bps + c] = v;
                }
        tilepress_samples picture = {samples, w, h, n, kinds[k].depth, 0};
        /* The same picture at both efforts: 1 gives a plain image frame and 2 one in bands, and
           the checks below ask the same of both. */
        for (int effort = 1; effort <= 2; ++effort) {
            tilepress_options options;
            tilepress_options_init(&options);
            options.effort = effort;
            uint8_t* framed = NULL;
            size_t framed_size = 0;
            CHECK(tilepress_wrap_samples(&picture, TILEPRESS_SOURCE_PIXMAP, &options, &framed, &framed_size, NULL) ==
                  TILEPRESS_OK);
            tilepress_frame_info info;
            CHECK(tilepress_read_frame(framed, framed_size, NULL, &info, NULL) == TILEPRESS_OK);
            CHECK(info.kind == (effort == 1 ? TILEPRESS_FRAME_IMAGE : TILEPRESS_FRAME_PICTURE_BANDS));
            tilepress_picture_kind kind;
            CHECK(tilepress_frame_picture_kind(framed, framed_size, NULL, &kind, NULL) == TILEPRESS_OK);
            CHECK(kind.width == w && kind.height == h && kind.channels == n && kind.depth == kinds[k].depth);
            uint8_t* back = NULL;
            size_t back_size = 0;
            CHECK(tilepress_unwrap_samples(framed, framed_size, NULL, &back, &back_size, &kind, NULL) == TILEPRESS_OK);
            CHECK(back != NULL && back_size == bytes && memcmp(back, samples, bytes) == 0);
            tilepress_free(back);
            CHECK(tilepress_verify_frame(framed, framed_size, NULL, NULL) == TILEPRESS_OK);
            /* The RGB call reads an 8-bit RGB picture in bands too, and refuses the other kinds. */
            uint8_t* rgb = NULL;
            int32_t rw = 0, rh = 0;
            const int code = tilepress_unwrap_image(framed, framed_size, NULL, &rgb, &rw, &rh, NULL);
            /* Only the first kind, {3, 8}, comes here; its samples are then exactly the RGB
               pixels, so the same buffer serves as the expected result. */
            if (n == 3 && bps == 1) {
                CHECK(code == TILEPRESS_OK && rw == w && rh == h && rgb != NULL && memcmp(rgb, samples, bytes) == 0);
            } else {
                CHECK(code == TILEPRESS_ERROR_INVALID_ARGUMENT && rgb == NULL);
            }
            tilepress_free(rgb);
            framed[framed_size / 2] ^= 0x10;
            {
                const int damaged = tilepress_unwrap_samples(framed, framed_size, NULL, &back, &back_size, &kind, NULL);
                /* Either code is right: the changed byte may be noticed in the frame itself or
                   only when the restored samples do not match their checksum. */
                CHECK(damaged == TILEPRESS_ERROR_FRAME_DAMAGED || damaged == TILEPRESS_ERROR_CHECKSUM_MISMATCH);
            }
            CHECK(back == NULL && back_size == 0);
            tilepress_free(framed);
        }
        free(samples);
    }
}

static void test_error_formats(void) {
    /* Success has an empty format, not NULL, so a caller can print the result for any of these
       codes. */
    CHECK(strcmp(tilepress_error_format(TILEPRESS_OK), "") == 0);
    CHECK(strcmp(tilepress_error_format(TILEPRESS_ERROR_IMAGE_DAMAGED), "Error loading image '%s'\n") == 0);
    CHECK(strcmp(tilepress_error_format(TILEPRESS_ERROR_CHECKSUM_MISMATCH), "Checksum mismatch in '%s'\n") == 0);
    /* Freeing NULL has to be allowed: cleanup code in these tests does it after failed calls. */
    tilepress_free(NULL);
}

int main(int argc, char** argv) {
    /* A wrong call ends with 2, apart from the 1 for failed checks. */
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: tilepress_c_api_test SCRATCH_FOLDER [TPZ]\n");
        return 2;
    }
    test_version();
    test_options_record_and_limits();
    test_picture_round_trips();
    test_caller_buffer_too_small();
    test_byte_round_trips();
    test_byte_streams();
    test_damaged_archives();
    test_files(argv[1]);
    test_frames();
    test_picture_kinds();
    test_pictures_in_bands();
    /* The tests against the command run only when its path is given, so the rest works where there
       is no tpz. */
    if (argc == 3) test_frames_match_tpz(argv[1], argv[2]);
    if (argc == 3) test_streamed_frame_from_tpz(argv[1], argv[2]);
    test_error_formats();
    if (failures == 0) printf("C interface: all checks passed\n");
    /* The count itself is not returned, because an exit status keeps only its low 8 bits on common
       systems and 256 failures would look like success. */
    return failures == 0 ? 0 : 1;
}
