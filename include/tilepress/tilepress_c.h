/* tilepress for C (C99 and later, and C++): lossless compression of 24-bit RGB pictures (image
 * archives) and of any bytes (byte archives), and the tpz frame around either. Link -ltilepress
 * (pkg-config tilepress) or tilepress::tilepress (CMake).
 *
 * Every call returns an error code: TILEPRESS_OK (0) on success, one of TILEPRESS_ERROR_* on
 * failure. When `message` is not NULL, a failure stores there the exact one-line message,
 * newline included, that the tilepress command prints for it ("Unable to open file 'a.ppm'\n");
 * free it with tilepress_free. On success *message is set to NULL.
 *
 * Outputs whose size depends on the data (archives, restored pictures and bytes) are allocated
 * by the library and handed over through `uint8_t** out`: free them with tilepress_free. On
 * failure *out is NULL and its size 0. A caller who knows the size beforehand (a picture, from
 * tilepress_image_info) may decode into its own buffer instead: tilepress_decompress_image_into.
 *
 * `options` may be NULL for the defaults. Initialise a record with tilepress_options_init before
 * setting fields: it sets the record's `size`, from which the library knows which fields the
 * caller's header had, so that a program built against this header keeps working with a later
 * library whose record has grown. A record whose size is below the first record's
 * (uninitialised, or zeroed) is TILEPRESS_ERROR_INVALID_ARGUMENT.
 *
 * Thread safety: every function may be called from several threads at once; the library keeps
 * no mutable state between calls.
 */
#ifndef TILEPRESS_TILEPRESS_C_H
#define TILEPRESS_TILEPRESS_C_H

#include <stddef.h>
#include <stdint.h>

#include "tilepress/export.h"
#include "tilepress/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes, the same numbers as tilepress::ErrorCode. */
enum {
    TILEPRESS_OK = 0,
    TILEPRESS_ERROR_OPEN_FAILED = 1,        /* "Unable to open file '%s'\n" */
    TILEPRESS_ERROR_READ_FAILED = 2,        /* "Unable to read file '%s'\n" */
    TILEPRESS_ERROR_WRITE_FAILED = 3,       /* "Unable to write file '%s'\n" */
    TILEPRESS_ERROR_OUT_OF_MEMORY = 4,      /* "Unable to allocate memory\n" */
    TILEPRESS_ERROR_SAME_FILE = 5,          /* "'%s' is both the input and the output\n" */
    TILEPRESS_ERROR_IMAGE_FORMAT = 6,       /* "Invalid image format (must be 'P6')\n" */
    TILEPRESS_ERROR_IMAGE_SIZE = 7,         /* "Invalid image size (error loading '%s')\n" */
    TILEPRESS_ERROR_IMAGE_COMPONENT = 8,    /* "Invalid rgb component (error loading '%s')\n" */
    TILEPRESS_ERROR_IMAGE_DEPTH = 9,        /* "'%s' does not have 8-bits components\n" */
    TILEPRESS_ERROR_IMAGE_DAMAGED = 10,     /* "Error loading image '%s'\n" */
    TILEPRESS_ERROR_IMAGE_TOO_LARGE = 11,   /* "Image too large (error loading '%s')\n" */
    TILEPRESS_ERROR_ARCHIVE_DAMAGED = 12,   /* "Error loading archive '%s'\n" */
    TILEPRESS_ERROR_SYSTEM = 13,            /* "<path>: <the system's error text>\n" */
    TILEPRESS_ERROR_INVALID_ARGUMENT = 14,  /* "Invalid argument (%s)\n" */
    TILEPRESS_ERROR_SIZE_LIMIT = 15,        /* "Restored size over the limit (error loading '%s')\n" */
    TILEPRESS_ERROR_FRAME_MAGIC = 30,       /* "'%s' is not a tpz file\n" */
    TILEPRESS_ERROR_FRAME_VERSION = 31,     /* "'%s' has an unknown tpz version\n" */
    TILEPRESS_ERROR_FRAME_TRUNCATED = 32,   /* "'%s' is cut short\n" */
    TILEPRESS_ERROR_FRAME_DAMAGED = 33,     /* "Damaged frame in '%s'\n" */
    TILEPRESS_ERROR_CHECKSUM_MISMATCH = 34, /* "Checksum mismatch in '%s'\n" */
    TILEPRESS_ERROR_CODER_UNAVAILABLE = 35  /* "'%s' needs zstd, which this build lacks\n" */
};

/* How a call may work. The archives are the same bytes whatever `threads` is. */
typedef struct tilepress_options {
    size_t size;         /* sizeof(tilepress_options) of the caller's header (tilepress_options_init) */
    unsigned threads;    /* worker threads; 0 means the CPUs this process may use (affinity mask,
                            cgroup quota), and more are capped to them (default 1) */
    int effort;          /* encoder effort, 1 to 4; 1 is the reference encoder (default 2) */
    const char* name;    /* stands for in-memory data in messages (default NULL: "memory") */
    /* Limits on what a decoding call restores, 0 for none (the default): pixels of a picture, and
     * bytes of a picture (3 a pixel) or of a byte frame. They are checked from the archive's
     * header (a byte frame's original size) before anything is reserved or decoded; more is
     * TILEPRESS_ERROR_SIZE_LIMIT. A bare byte archive states no total: max_bytes does not apply
     * to tilepress_decompress_bytes. */
    uint64_t max_pixels;
    uint64_t max_bytes;
} tilepress_options;

/* What an image archive's header and side stream say, without decoding a plane. */
typedef struct tilepress_info {
    int32_t width;
    int32_t height;
    uint32_t tile_width;
    uint32_t tile_height;
    uint32_t tiles;          /* tiles in the grid */
    uint32_t coded_planes;   /* planes coded with the entropy coder */
    uint32_t run_planes;     /* planes of one byte value */
    uint32_t stored_planes;  /* planes stored as they are */
    uint32_t delta_channels; /* tile channels coded without a fitted predictor */
    uint64_t side_stream_bytes;
    uint64_t payload_bytes;
} tilepress_info;

/* The library's version, "MAJOR.MINOR.PATCH"; compare with TILEPRESS_VERSION_STRING to find a
 * header that does not match the library. */
TILEPRESS_API const char* tilepress_version(void);

/* The same as one number, MAJOR * 10000 + MINOR * 100 + PATCH (TILEPRESS_VERSION_NUMBER of the
 * headers the library was built with), for comparisons such as ">= 1.2.0". */
TILEPRESS_API uint32_t tilepress_version_number(void);

/* The message format of an error code (a %s stands for the file); never NULL. */
TILEPRESS_API const char* tilepress_error_format(int code);

/* Frees what the library handed over (outputs and messages); NULL is allowed. */
TILEPRESS_API void tilepress_free(void* pointer);

/* Sets the size and the defaults: one thread, effort 2, no name, no limits. A NULL
 * options pointer means the same. */
TILEPRESS_API void tilepress_options_init(tilepress_options* options);

/* ---- Checked: the tpz frame, the first choice ----------------------------------------------
 * A header with checksums around an unchanged archive (see tilepress/frame.h for its layout),
 * the bytes the tpz command writes. Restoring checks the frame's checksum (over the header,
 * records and archive) and the restored content's: any damage is a failure
 * (TILEPRESS_ERROR_FRAME_* or TILEPRESS_ERROR_CHECKSUM_MISMATCH), never wrong data. */
/* The frame's content: an image archive, a byte archive, bytes coded with zstd (a byte frame
 * too), or a picture in bands of rows, each coded by the image archive or zstd (an image frame
 * too). Restoring zstd needs a build with zstd, or fails with TILEPRESS_ERROR_CODER_UNAVAILABLE. */
enum { TILEPRESS_FRAME_IMAGE = 1, TILEPRESS_FRAME_BYTES = 2, TILEPRESS_FRAME_ZSTD = 3, TILEPRESS_FRAME_PICTURE_BANDS = 4 };
enum { TILEPRESS_SOURCE_FILE = 0, TILEPRESS_SOURCE_PIXMAP = 1, TILEPRESS_SOURCE_PNG = 2 };

typedef struct tilepress_frame_info {
    int version;               /* format version */
    int kind;                  /* TILEPRESS_FRAME_* */
    int source;                /* TILEPRESS_SOURCE_* */
    uint32_t records;          /* metadata records kept beside the archive */
    uint64_t original_size;    /* bytes of the source file */
    uint64_t content_checksum; /* XXH3-64 of the restored content */
    size_t archive_offset;     /* the bare archive: archive_size bytes at data + archive_offset (for a
                                  byte frame of the streamed layout: its chunks) */
    size_t archive_size;
} tilepress_frame_info;

/* 1 when the `size` bytes at `data` start with the frame's magic number, else 0. */
TILEPRESS_API int tilepress_has_frame_magic(const uint8_t* data, size_t size);

/* Frames a picture (laid out as for tilepress_compress_image) as a P6 pixmap with the header
 * tilepress writes ("P6\n<width> <height>\n255\n"). */
TILEPRESS_API int tilepress_wrap_image(const uint8_t* rgb, int32_t width, int32_t height, size_t stride,
                                       const tilepress_options* options, uint8_t** framed, size_t* framed_size,
                                       char** message);

/* Frames any bytes as tpz does at the options' effort: 1 a byte archive; from 2 (the default)
 * zstd, or the byte archive or the bytes as they are where smaller, in the small header. */
TILEPRESS_API int tilepress_wrap_bytes(const uint8_t* data, size_t size, const tilepress_options* options,
                                       uint8_t** framed, size_t* framed_size, char** message);

/* Checks a frame's header, records and frame checksum without decoding its archive. */
TILEPRESS_API int tilepress_read_frame(const uint8_t* framed, size_t size, const tilepress_options* options,
                                       tilepress_frame_info* info, char** message);

/* Kinds of records: the exact header of a pixmap, the bytes after its last row (or after a PNG's
 * IEND), a PNG chunk (its 4-byte type, then its data) before or after the image data, and the
 * picture's own layout and layers (see tilepress/frame.h). */
enum {
    TILEPRESS_RECORD_PIXMAP_HEADER = 1,
    TILEPRESS_RECORD_TRAILING_BYTES = 2,
    TILEPRESS_RECORD_PNG_CHUNK_BEFORE = 3,
    TILEPRESS_RECORD_PNG_CHUNK_AFTER = 4,
    TILEPRESS_RECORD_PICTURE_LAYOUT = 5, /* the picture's kind: channels, bits per sample */
    TILEPRESS_RECORD_PICTURE_LAYER = 6   /* the alpha or the low bytes: layer, coding, archive */
};

/* The metadata record `index` (0 to info.records - 1) of a frame, which is checked as by
 * tilepress_read_frame: its kind (TILEPRESS_RECORD_*) and its bytes as restored. An index past
 * the last record is TILEPRESS_ERROR_INVALID_ARGUMENT. */
TILEPRESS_API int tilepress_frame_record(const uint8_t* framed, size_t size, uint32_t index,
                                         const tilepress_options* options, int* kind, uint8_t** data,
                                         size_t* data_size, char** message);

/* Restores the picture of an 8-bit RGB image frame (3 * width * height bytes) and checks it
 * against the content checksum. A byte frame, or a picture of another kind (see
 * tilepress_unwrap_samples), is TILEPRESS_ERROR_INVALID_ARGUMENT. */
TILEPRESS_API int tilepress_unwrap_image(const uint8_t* framed, size_t size, const tilepress_options* options,
                                         uint8_t** rgb, int32_t* width, int32_t* height, char** message);

/* Restores the bytes of a byte frame (either layout: tpz streams content over 4 MB) and checks
 * them. An image frame is
 * TILEPRESS_ERROR_INVALID_ARGUMENT. */
TILEPRESS_API int tilepress_unwrap_bytes(const uint8_t* framed, size_t size, const tilepress_options* options,
                                         uint8_t** data, size_t* data_size, char** message);

/* Decodes a frame of either kind and checks its content checksum, keeping nothing. */
TILEPRESS_API int tilepress_verify_frame(const uint8_t* framed, size_t size, const tilepress_options* options,
                                         char** message);

/* ---- Unchecked: bare archives ----------------------------------------------------------------
 * The archives the four-argument tilepress command reads and writes (`tilepress c i`, `d b`...).
 * They carry no checksum. Restoring detects what does not parse or decode (a cut archive, a bad
 * header or record, coded data of the wrong size: TILEPRESS_ERROR_IMAGE_DAMAGED,
 * TILEPRESS_ERROR_ARCHIVE_DAMAGED), but damage that still decodes gives wrong data without an
 * error (most single-bit flips in a byte archive, about half in an image archive). Use them
 * where something else checks the data. */

/* Compresses the picture of `width` x `height` pixels at `rgb` (R, G, B bytes per pixel, rows
 * top to bottom, row y at rgb + y * stride; `stride` 0 means 3 * width) into an image archive. */
TILEPRESS_API int tilepress_compress_image(const uint8_t* rgb, int32_t width, int32_t height, size_t stride,
                                           const tilepress_options* options, uint8_t** archive,
                                           size_t* archive_size, char** message);

/* Restores the picture of the `size` image-archive bytes at `archive`: 3 * width * height bytes,
 * rows without padding. */
TILEPRESS_API int tilepress_decompress_image(const uint8_t* archive, size_t size, const tilepress_options* options,
                                             uint8_t** rgb, int32_t* width, int32_t* height, char** message);

/* Restores the picture into the caller's `capacity` bytes at `rgb`, row y at rgb + y * stride
 * (`stride` 0 means 3 * width). Read the size first with tilepress_image_info; a buffer too small
 * is TILEPRESS_ERROR_INVALID_ARGUMENT. Only the rows' 3 * width bytes are written. */
TILEPRESS_API int tilepress_decompress_image_into(const uint8_t* archive, size_t size,
                                                  const tilepress_options* options, uint8_t* rgb, size_t stride,
                                                  size_t capacity, char** message);

/* Pictures row by row, in bounded memory. A reader fills rows first_row to first_row + count - 1
 * (3 * width bytes each, row i at rgb + i * stride) and returns 1, or 0 to stop the call; a
 * writer takes such rows (read-only) and returns 1, or 0 to stop. Both are called on the
 * calling thread, rows top to bottom, each row once. */
typedef int (*tilepress_row_reader)(void* context, uint32_t first_row, uint32_t count, uint8_t* rgb, size_t stride);
typedef int (*tilepress_row_writer)(void* context, uint32_t first_row, uint32_t count, const uint8_t* rgb,
                                    size_t stride);

/* Compresses a `width` x `height` picture whose rows come from `read` into an image archive, the
 * same bytes as tilepress_compress_image, holding only the archive and a few rows of tiles (the
 * whole picture at effort 3 and 4, and for pictures with an extent below about 400 pixels). A
 * reader that returns 0 gives TILEPRESS_ERROR_READ_FAILED. */
TILEPRESS_API int tilepress_compress_image_rows(int32_t width, int32_t height, tilepress_row_reader read,
                                                void* context, const tilepress_options* options, uint8_t** archive,
                                                size_t* archive_size, char** message);

/* Restores the picture of an image archive row by row into `write`, from a few rows of tiles per
 * worker. The records are checked first; a plane that does not decode is found where it lies,
 * after the rows above it went to the writer (TILEPRESS_ERROR_IMAGE_DAMAGED). A writer that
 * returns 0 gives TILEPRESS_ERROR_WRITE_FAILED. */
TILEPRESS_API int tilepress_decompress_image_rows(const uint8_t* archive, size_t size, const tilepress_options* options,
                                                  tilepress_row_writer write, void* context, char** message);

/* Reads an image archive's size, tile grid and plane counts without decoding it. */
TILEPRESS_API int tilepress_image_info(const uint8_t* archive, size_t size, const tilepress_options* options,
                                       tilepress_info* info, char** message);

/* Compresses the `size` bytes at `data` into a byte archive. */
TILEPRESS_API int tilepress_compress_bytes(const uint8_t* data, size_t size, const tilepress_options* options,
                                           uint8_t** archive, size_t* archive_size, char** message);

/* Restores the bytes of a byte archive. */
TILEPRESS_API int tilepress_decompress_bytes(const uint8_t* archive, size_t size, const tilepress_options* options,
                                             uint8_t** data, size_t* data_size, char** message);

/* Byte archives as a stream: an encoder takes a file's bytes in pieces of any size and hands the
 * byte archive on through `write`; a decoder takes the archive in pieces and hands on the
 * restored bytes. The archive is the bytes tilepress_compress_bytes makes of the same data, at
 * every thread count. Memory: about 2 MB per worker thread (1 MB with one), whatever the length
 * of the stream.
 *
 * `write` is called on the caller's thread from within the _write and _finish calls, in order,
 * with the next `size` bytes of the output (valid during the call only); it returns nonzero to go
 * on, 0 to stop the stream (TILEPRESS_ERROR_WRITE_FAILED). Open, write any number of times,
 * finish once, then free (freeing alone abandons the stream); one thread at a time per stream.
 * After a failure every call returns the same code; after a finish that succeeded, writing or
 * finishing again is TILEPRESS_ERROR_INVALID_ARGUMENT and hands nothing on. A decoder fails with
 * TILEPRESS_ERROR_ARCHIVE_DAMAGED at a record that does not decode or is cut by the end, after the
 * bytes of every record before it have been handed on. */
typedef int (*tilepress_write_fn)(void* context, const uint8_t* data, size_t size);
typedef struct tilepress_byte_encoder tilepress_byte_encoder;
typedef struct tilepress_byte_decoder tilepress_byte_decoder;

TILEPRESS_API int tilepress_byte_encoder_new(const tilepress_options* options, tilepress_write_fn write,
                                             void* context, tilepress_byte_encoder** encoder, char** message);
TILEPRESS_API int tilepress_byte_encoder_write(tilepress_byte_encoder* encoder, const uint8_t* data, size_t size,
                                               char** message);
TILEPRESS_API int tilepress_byte_encoder_finish(tilepress_byte_encoder* encoder, char** message);
TILEPRESS_API void tilepress_byte_encoder_free(tilepress_byte_encoder* encoder);

TILEPRESS_API int tilepress_byte_decoder_new(const tilepress_options* options, tilepress_write_fn write,
                                             void* context, tilepress_byte_decoder** decoder, char** message);
TILEPRESS_API int tilepress_byte_decoder_write(tilepress_byte_decoder* decoder, const uint8_t* data, size_t size,
                                               char** message);
TILEPRESS_API int tilepress_byte_decoder_finish(tilepress_byte_decoder* decoder, char** message);
TILEPRESS_API void tilepress_byte_decoder_free(tilepress_byte_decoder* decoder);

/* Files, as the tilepress command does: `tilepress c i ARCHIVE IMAGE` and so on (that command's
 * archives are those of effort 1). */
TILEPRESS_API int tilepress_compress_image_file(const char* archive_path, const char* image_path,
                                                const tilepress_options* options, char** message);
TILEPRESS_API int tilepress_decompress_image_file(const char* archive_path, const char* image_path,
                                                  const tilepress_options* options, char** message);
TILEPRESS_API int tilepress_compress_byte_file(const char* archive_path, const char* file_path,
                                               const tilepress_options* options, char** message);
TILEPRESS_API int tilepress_decompress_byte_file(const char* archive_path, const char* file_path,
                                                 const tilepress_options* options, char** message);


/* Pictures of every kind: `channels` samples per pixel (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA,
 * in that order) of `depth` bits (8: one uint8_t each; 16: one uint16_t each in the host's byte
 * order), pixels left to right, rows top to bottom, row y at samples + y * stride bytes (stride 0:
 * rows without padding). Fully transparent pixels keep their colour: everything comes back. */
typedef struct tilepress_samples {
    const void* samples;
    int32_t width;
    int32_t height;
    uint32_t channels;
    uint32_t depth;
    size_t stride;
} tilepress_samples;

/* What a picture frame holds. */
typedef struct tilepress_picture_kind {
    int32_t width;
    int32_t height;
    uint32_t channels; /* 1 to 4, as in tilepress_samples */
    uint32_t depth;    /* 8 or 16 */
} tilepress_picture_kind;

/* Frames a picture of any kind as coming from `source` (TILEPRESS_SOURCE_PIXMAP or
 * TILEPRESS_SOURCE_PNG, which says what tpz restores it as), coded as tpz codes it: one image
 * archive, or from effort 2 bands of rows where they code smaller (TILEPRESS_FRAME_PICTURE_BANDS).
 * At effort 1, 8-bit RGB gives the same frame as tilepress_wrap_image; the other kinds a version 2
 * frame. Channels outside 1..4 or a depth other
 * than 8 or 16 are TILEPRESS_ERROR_INVALID_ARGUMENT. */
TILEPRESS_API int tilepress_wrap_samples(const tilepress_samples* picture, int source, const tilepress_options* options,
                                         uint8_t** framed, size_t* framed_size, char** message);

/* Restores the picture of an image frame of any kind, checked against its content checksum:
 * width x height x channels samples of depth / 8 bytes each, rows without padding; `kind` says
 * its size and kind. */
TILEPRESS_API int tilepress_unwrap_samples(const uint8_t* framed, size_t size, const tilepress_options* options,
                                           uint8_t** samples, size_t* samples_size, tilepress_picture_kind* kind,
                                           char** message);

/* The size and kind of an image frame's picture, checked as by tilepress_read_frame, without
 * decoding it. A byte frame is TILEPRESS_ERROR_INVALID_ARGUMENT. */
TILEPRESS_API int tilepress_frame_picture_kind(const uint8_t* framed, size_t size, const tilepress_options* options,
                                               tilepress_picture_kind* kind, char** message);

#ifdef __cplusplus
}
#endif

#endif /* TILEPRESS_TILEPRESS_C_H */
