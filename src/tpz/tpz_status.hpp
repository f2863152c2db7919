// tpz's own failures (PNG input, output names, terminals), beside the library's: they travel in
// the same Status, with codes from 100 up, which the library never gives.
#pragma once

#include <string>

#include "tilepress/tilepress.h"

namespace tilepress::detail {

enum class TpzError : int {
    png_damaged = 100,     // "Error loading PNG '%s'\n"
    png_transparency,      // "'%s' has transparent pixels (8-bit RGB only)\n"
    png_depth,             // "'%s' has 16-bit components (8-bit RGB only)\n"
    png_animated,          // "'%s' is an animated PNG (one picture only)\n"
    output_exists,         // "'%s' already exists; use -f to overwrite\n"
    has_suffix,            // "'%s' already has the .tpz suffix\n"
    terminal_output,       // "Compressed data not written to a terminal (%s)\n"
    unknown_suffix,        // "'%s' does not end in .tpz\n"
    // Inputs skipped as gzip skips them: a warning (exit status 2 when nothing failed).
    not_regular,           // "'%s' is not a regular file\n"
    is_directory,          // "'%s' is a directory\n"
    set_user_id,           // "'%s' is set-user-ID\n"
    set_group_id,          // "'%s' is set-group-ID\n"
    // Refused as failures.
    symbolic_link,         // "'%s' is a symbolic link\n"
    output_in_dev,         // "'%s' would be created in /dev\n"
    input_changed,         // "'%s' changed before it was read\n"
    terminal_input,        // "Compressed data not read from a terminal (%s)\n"
    // Restoring.
    trailing_garbage,      // "Trailing garbage after the last frame in '%s'\n"
    size_mismatch,         // "'%s' does not restore to its original size\n"
    pixmap_header_long,    // "'%s' has a pixmap header over 64 KB\n"
    no_stem,               // "'%s' is only the .tpz suffix\n"
    png_chunk_crc,         // "damaged PNG (CRC of chunk <type>)\n": the message names the chunk
    png_not_coded,         // "'%s' is kept as it is (not a picture tpz restores exactly)\n"
    // Outputs and inputs that are not plain files of tpz's own making.
    output_not_regular,    // "'%s' is not a regular file; not overwritten\n"
    hard_links,            // "'%s' has other hard links\n" (a warning: skipped with --rm)
    png_rebuild_differs,   // "The PNG rebuilt from '%s' differs from the original\n" (the message
                           // names both zlib versions)
};

// True for the codes of inputs skipped with a warning rather than failed.
[[nodiscard]] bool is_tpz_warning(ErrorCode code);

// The code a tpz failure carries in a Status.
[[nodiscard]] constexpr ErrorCode tpz_code(TpzError error) { return static_cast<ErrorCode>(error); }

// A failure of `error` whose message is its format with the %s replaced by `path`.
[[nodiscard]] Status tpz_error(TpzError error, const std::string& path);
// The same for any code, tpz's or the library's.
[[nodiscard]] Status tpz_error(ErrorCode code, const std::string& path);

// The message format of any code, tpz's or the library's (error_message_format); never null.
[[nodiscard]] const char* tpz_message_format(ErrorCode code);

// The short reason printed after "tpz: FILE: ", for tpz's codes and the library's
// (error_reason); never null.
[[nodiscard]] const char* tpz_reason(ErrorCode code);

}  // namespace tilepress::detail
