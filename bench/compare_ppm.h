/* Minimal P6 (maxval 255) reader and writer shared by the comparison helpers that bench/compare
   compiles at run time. Not part of tilepress. */
#ifndef COMPARE_PPM_H
#define COMPARE_PPM_H

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

/* Reads the whole file; returns a malloc'ed buffer and its size, or NULL. */
static unsigned char* slurp(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    size_t cap = 1 << 20, n = 0;
    unsigned char* buf = malloc(cap);
    for (;;) {
        if (n == cap) buf = realloc(buf, cap *= 2);
        size_t got = fread(buf + n, 1, cap - n, f);
        if (got == 0) break;
        n += got;
    }
    fclose(f);
    *size = n;
    return buf;
}

static int spit(const char* path, const void* data, size_t size) {
    FILE* f = fopen(path, "wb");
    if (!f) return 0;
    int ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

/* Skips white space and '#' comments, then reads a decimal number. */
static long ppm_number(const unsigned char* p, size_t size, size_t* at) {
    while (*at < size) {
        if (p[*at] == '#') {
            while (*at < size && p[*at] != '\n') ++*at;
        } else if (isspace(p[*at])) {
            ++*at;
        } else {
            break;
        }
    }
    long v = -1;
    while (*at < size && isdigit(p[*at])) v = (v < 0 ? 0 : v * 10) + (p[(*at)++] - '0');
    return v;
}

/* Returns a pointer to the pixels of a P6 pixmap with maxval 255 in `file`, or NULL. */
static const unsigned char* ppm_pixels(const unsigned char* file, size_t size, unsigned* w, unsigned* h) {
    if (size < 2 || file[0] != 'P' || file[1] != '6') return NULL;
    size_t at = 2;
    long width = ppm_number(file, size, &at), height = ppm_number(file, size, &at);
    long maxval = ppm_number(file, size, &at);
    if (width <= 0 || height <= 0 || maxval != 255 || at >= size) return NULL;
    ++at; /* the single white-space byte before the pixels */
    if ((size - at) / 3 / (size_t)width < (size_t)height) return NULL;
    *w = (unsigned)width;
    *h = (unsigned)height;
    return file + at;
}

static int write_ppm_file(const char* path, const unsigned char* rgb, unsigned w, unsigned h) {
    FILE* f = fopen(path, "wb");
    if (!f) return 0;
    fprintf(f, "P6\n%u %u\n255\n", w, h);
    int ok = fwrite(rgb, 3, (size_t)w * h, f) == (size_t)w * h;
    return fclose(f) == 0 && ok;
}

#endif
