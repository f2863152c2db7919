/* Uses the installed tilepress library from C: a picture in memory is compressed and restored,
 * its archive's facts are read without decoding, a pixmap file goes through an archive file and
 * back, and a failure comes back as a code and a message.
 * Usage: tilepress_example_c picture.ppm scratch-folder */
#include <tilepress/tilepress_c.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int check(int condition, const char* what, const char* message) {
    printf("%s %s%s%s", condition ? "ok  " : "FAIL", what, message ? ": " : "\n", message ? message : "");
    return condition;
}

int main(int argc, char** argv) {
    const int32_t width = 321, height = 123;
    uint8_t* rgb;
    uint8_t *archive = NULL, *restored = NULL;
    size_t archive_size = 0;
    int32_t w = 0, h = 0, x, y;
    char *message = NULL, arc[4096], back[4096], missing[4096];
    tilepress_options options;
    tilepress_info info;
    int all = 1, code;

    if (argc != 3) {
        fprintf(stderr, "usage: tilepress_example_c picture.ppm scratch-folder\n");
        return 2;
    }
    printf("tilepress %s (headers %s)\n", tilepress_version(), TILEPRESS_VERSION_STRING);
    all &= check(strcmp(tilepress_version(), TILEPRESS_VERSION_STRING) == 0, "library matches headers", NULL);

    /* A colour gradient with stripes, compressed with two threads. */
    rgb = (uint8_t*)malloc(3 * (size_t)width * height);
    for (y = 0; y < height; ++y)
        for (x = 0; x < width; ++x) {
            uint8_t* p = rgb + 3 * ((size_t)y * width + x);
            const int stripe = (x + 2 * y) % 41 < 3;
            p[0] = (uint8_t)(stripe ? 255 : x * 255 / width);
            p[1] = (uint8_t)(stripe ? 255 : y * 255 / height);
            p[2] = (uint8_t)(stripe ? 0 : (x + y) / 2);
        }
    tilepress_options_init(&options);
    options.threads = 2;
    code = tilepress_compress_image(rgb, width, height, 0, &options, &archive, &archive_size, &message);
    if (code == TILEPRESS_OK) code = tilepress_image_info(archive, archive_size, NULL, &info, &message);
    if (code == TILEPRESS_OK) code = tilepress_decompress_image(archive, archive_size, &options, &restored, &w, &h, &message);
    all &= check(code == TILEPRESS_OK && info.width == width && info.height == height && w == width && h == height &&
                     memcmp(restored, rgb, 3 * (size_t)width * height) == 0,
                 "picture in memory restored exactly", message);
    if (code == TILEPRESS_OK)
        printf("     %zu bytes -> %zu, tiles of %ux%u, %u tiles\n", 3 * (size_t)width * height, archive_size,
               (unsigned)info.tile_width, (unsigned)info.tile_height, (unsigned)info.tiles);
    tilepress_free(message);
    tilepress_free(archive);
    tilepress_free(restored);
    free(rgb);

    /* A pixmap file through an archive file. */
    snprintf(arc, sizeof arc, "%s/example_c.arc", argv[2]);
    snprintf(back, sizeof back, "%s/example_c.ppm", argv[2]);
    code = tilepress_compress_image_file(arc, argv[1], NULL, &message);
    if (code == TILEPRESS_OK) code = tilepress_decompress_image_file(arc, back, NULL, &message);
    all &= check(code == TILEPRESS_OK, "pixmap file through an archive file", message);
    tilepress_free(message);

    /* A failure: the code and the command's message; the program goes on. */
    snprintf(missing, sizeof missing, "%s/no-such-picture.ppm", argv[2]);
    code = tilepress_compress_image_file(arc, missing, NULL, &message);
    all &= check(code == TILEPRESS_ERROR_OPEN_FAILED && message != NULL, "missing pixmap reported", message);
    tilepress_free(message);
    return all ? 0 : 1;
}
