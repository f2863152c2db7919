// tpz's command line: options in the gzip and zstd manner, parsed into one record.
#pragma once

#include <string>
#include <vector>

#include "tilepress/tilepress.h"

namespace tilepress::detail {

// The effort levels the library offers; -e above this is a usage error.
constexpr int TPZ_MAX_EFFORT = ::tilepress::MAX_EFFORT;

enum class TpzMode { compress, decompress, test, list };
enum class RawKind { unset, image, bytes };

struct TpzOptions {
    TpzMode mode = TpzMode::compress;
    bool to_stdout = false;      // -c
    std::string output;          // -o FILE
    bool remove_input = false;   // --rm (-k, the default, keeps)
    bool force = false;          // -f
    unsigned threads = 0;        // -T; 0 = every CPU this process may use
    int effort = ::tilepress::Options{}.effort;  // -e N; -1 ... -19, --fast, --best
    bool verbose = false;        // -v
    bool quiet = false;          // -q
    bool raw = false;            // --raw
    bool force_bytes = false;    // --bytes
    RawKind raw_kind = RawKind::unset;  // --image / --bytes, what a raw archive is
    bool strip = false;          // --strip: keep no metadata
    bool recursive = false;      // -r: the files in named folders, and in their folders
    std::string suffix = ".tpz"; // -S: the compressed files' suffix
    bool help = false;           // -h
    bool version = false;        // -V
    std::vector<std::string> files;  // empty: standard input
};

// Parses argv[1..argc-1]. On a usage error returns false with `error` set to the one-line
// message (without "tpz: " and the newline).
[[nodiscard]] bool parse_tpz_options(int argc, char** argv, TpzOptions& options, std::string& error);

// The --help text.
[[nodiscard]] const char* tpz_help_text();

}  // namespace tilepress::detail
