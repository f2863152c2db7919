// The messages of tpz's own failures; every other code's come from the library.
#include "tpz/tpz_status.hpp"

#include "common/status.hpp"

namespace tilepress::detail {

namespace {

// Both wordings for one failure sit in one row, so a single lookup by code serves the full message
// and the short reason alike. Codes without a row here fall through to the library's own texts.
struct TpzText {
    // Holds one %s for the path and ends in a newline.
    const char* format;
    // Has no placeholder and no newline, so the file's name has to come from whoever prints it.
    const char* reason;
};

// Null for a code that is not tpz's.
const TpzText* tpz_text(ErrorCode code) {
    // Rows are found by position alone: they must follow the order of TpzError from png_damaged
    // on, without gaps. A row added or removed in the middle shifts the text of every later code.
    // Static storage keeps the returned pointer valid after the call.
    static const TpzText TEXTS[] = {
        {"Error loading PNG '%s'\n", "damaged or unreadable PNG"},
        {"'%s' has transparent pixels (8-bit RGB only)\n", "has transparent pixels; tilepress stores 8-bit RGB only"},
        {"'%s' has 16-bit components (8-bit RGB only)\n", "has 16-bit components; tilepress stores 8-bit RGB only"},
        {"'%s' is an animated PNG (one picture only)\n",
         "is an animated PNG; tilepress stores one picture (--bytes keeps the file)"},
        {"'%s' already exists; use -f to overwrite\n", "already exists; use -f to overwrite"},
        {"'%s' already has the .tpz suffix\n", "already has .tpz suffix -- unchanged"},
        {"Compressed data not written to a terminal (%s)\n",
         "compressed data not written to a terminal; use -f to force"},
        {"'%s' does not end in .tpz\n", "does not end in .tpz; use -o or -c to name the output"},
        {"'%s' is not a regular file\n", "not a regular file -- ignored"},
        {"'%s' is a directory\n", "is a directory -- ignored"},
        {"'%s' is set-user-ID\n", "is set-user-ID on execution -- ignored (use -f to compress it)"},
        {"'%s' is set-group-ID\n", "is set-group-ID on execution -- ignored (use -f to compress it)"},
        {"'%s' is a symbolic link\n", "is a symbolic link -- not followed without -f"},
        {"'%s' would be created in /dev\n", "no file is created in /dev; use -c or -o"},
        {"'%s' changed before it was read\n", "changed between its check and its opening; not read"},
        {"Compressed data not read from a terminal (%s)\n",
         "compressed data not read from a terminal; use -f to force"},
        {"Trailing garbage after the last frame in '%s'\n", "trailing garbage after the last frame"},
        {"'%s' does not restore to its original size\n", "restored size differs from the original size"},
        {"'%s' has a pixmap header over 64 KB\n",
         "unsupported pixmap header (over 64 KB with its comments); --bytes keeps the file"},
        {"'%s' is only the .tpz suffix\n", "no name before the .tpz suffix; use -o or -c to name the output"},
        {"Damaged PNG '%s' (CRC of a chunk)\n", "damaged PNG (CRC of a chunk)"},
        {"'%s' is kept as it is (not a picture tpz restores exactly)\n", "kept as it is"},
        {"'%s' is not a regular file; not overwritten\n",
         "exists and is not a regular file; not overwritten (use -c to write into it)"},
        {"'%s' has other hard links\n", "has other hard links -- ignored with --rm (use -f to remove this name)"},
        {"The PNG rebuilt from '%s' differs from the original\n",
         "the rebuilt PNG differs from the original; its pixels restore with -o NAME.ppm"},
    };
    // png_damaged gives 0, the first row; a code 4 above it gives the "already exists" row.
    const int at = static_cast<int>(code) - static_cast<int>(TpzError::png_damaged);
    // The signed type lets a code below png_damaged come out negative and be turned away here,
    // instead of indexing before the table.
    if (at < 0 || at >= static_cast<int>(sizeof TEXTS / sizeof TEXTS[0])) return nullptr;
    return &TEXTS[at];
}

}  // namespace

// Builds a failed Status whose message already contains the path.
Status tpz_error(ErrorCode code, const std::string& path) {
    std::string message(tpz_message_format(code));
    // Plain text replacement, not printf: a path that itself contains "%s" goes in unchanged, and
    // only the first placeholder is filled. A format without one is kept as it is, without the
    // path.
    const std::string::size_type at = message.find("%s");
    if (at != std::string::npos) message.replace(at, 2, path);
    return Status{false, code, std::move(message)};
}

Status tpz_error(TpzError error, const std::string& path) { return tpz_error(tpz_code(error), path); }

const char* tpz_message_format(ErrorCode code) {
    const TpzText* text = tpz_text(code);
    return text != nullptr ? text->format : error_message_format(code);
}

// Decided by the code alone; the word "ignored" in a reason plays no part, so a new warning has to
// be added here as well as to the table.
bool is_tpz_warning(ErrorCode code) {
    return code == tpz_code(TpzError::not_regular) || code == tpz_code(TpzError::is_directory) ||
           code == tpz_code(TpzError::set_user_id) || code == tpz_code(TpzError::set_group_id) ||
           code == tpz_code(TpzError::hard_links) || code == tpz_code(TpzError::has_suffix);
}

// Takes the same route as tpz_message_format, table first and library second, but yields the short
// wording.
const char* tpz_reason(ErrorCode code) {
    const TpzText* text = tpz_text(code);
    return text != nullptr ? text->reason : error_reason(code);
}

}  // namespace tilepress::detail
