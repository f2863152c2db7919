/* Marks the functions and types that the shared library exports; everything else in it is
 * hidden (it is built with -fvisibility=hidden). Harmless in the static library. */
#ifndef TILEPRESS_EXPORT_H
#define TILEPRESS_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define TILEPRESS_API __attribute__((visibility("default")))
#else
#define TILEPRESS_API
#endif

#endif /* TILEPRESS_EXPORT_H */
