// tpz's option parser: short options combinable (-dc, -T4, -T 4), long ones with = or a
// separate value, "--" ending the options, "-" meaning standard input.
#include "tpz/options.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tilepress::detail {

namespace {

// Upper limit for -T; a larger count is refused, not lowered to fit.
constexpr unsigned MAX_THREADS = 4096;
constexpr unsigned MAX_LEVEL = 19;  // zstd's highest level without --ultra

// Reads a plain decimal number from 0 to limit. Signs, spaces and an empty text are refused,
// leading zeros are accepted, and value is written on success only.
bool parse_count(const std::string& text, unsigned limit, unsigned& value) {
    // Nine digits reach at most 999,999,999, which fits a 32-bit unsigned, so the sum below cannot
    // wrap before it is compared with the limit.
    if (text.empty() || text.size() > 9) return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > limit) return false;
    value = v;
    return true;
}

// gzip's and zstd's levels onto the effort levels: -1 to -4 are efforts 1 to 4, every higher
// level (gzip's -9, zstd's -19) the highest effort.
int effort_of_level(unsigned level) {
    // No lower bound is needed here because the parser refuses level 0 before calling. Level 3
    // stays 3, and level 19 becomes TPZ_MAX_EFFORT.
    return static_cast<int>(std::min<unsigned>(level, static_cast<unsigned>(TPZ_MAX_EFFORT)));
}

// Applies an option that takes a value; false with `error` set when the value is bad.
bool take_value(char name, const std::string& value, TpzOptions& options, std::string& error) {
    // The letters o, S and T are tested in turn and whatever is left is handled as e. A new option
    // with a value needs its own branch ahead of that last part, or its value would be read as an
    // effort.
    if (name == 'o') {
        if (value.empty()) {
            error = "option -o needs a file name";
            return false;
        }
        options.output = value;
        return true;
    }
    if (name == 'S') {
        // A slash would make the suffix part of a path and move the output out of the input's
        // folder. A leading dot is not required, so "-S x" is accepted as it stands.
        if (value.empty() || value.find('/') != std::string::npos) {
            error = "invalid suffix '" + value + "' (not empty, without '/')";
            return false;
        }
        options.suffix = value;
        return true;
    }
    // Shared by the thread count and the effort; each stores it in options after its range check,
    // so a refused value leaves the earlier setting alone.
    unsigned n = 0;
    if (name == 'T') {
        if (!parse_count(value, MAX_THREADS, n)) {
            error = "invalid thread count '" + value + "' (0 to " + std::to_string(MAX_THREADS) + ")";
            return false;
        }
        options.threads = n;
        return true;
    }
    // name == 'e'
    if (!parse_count(value, 1000, n) || n < 1 || n > static_cast<unsigned>(TPZ_MAX_EFFORT)) {
        error = "invalid effort level '" + value + "' (1 to " + std::to_string(TPZ_MAX_EFFORT) + ")";
        return false;
    }
    options.effort = static_cast<int>(n);
    return true;
}

// The long options; those with a value map to the short letter that takes it.
struct LongOption {
    const char* name;
    // The letter handed to take_value, so that -T 4 and --threads=4 go through the same checks.
    char value_letter;  // 0: a flag
};
// A flag listed here also needs a branch in set_flag, which ignores names it does not know:
// without one the option would be accepted and do nothing.
const LongOption LONG_OPTIONS[] = {
    {"decompress", 0}, {"uncompress", 0}, {"stdout", 0}, {"to-stdout", 0}, {"output", 'o'}, {"keep", 0},
    {"rm", 0},         {"force", 0},      {"test", 0},   {"list", 0},      {"threads", 'T'}, {"effort", 'e'},
    {"verbose", 0},    {"quiet", 0},      {"raw", 0},    {"image", 0},     {"bytes", 0},    {"strip", 0},
    {"help", 0},       {"version", 0},    {"recursive", 0}, {"suffix", 'S'}, {"fast", 0},
    {"best", 0},
};

// Applies one flag by its long name. Flags overwrite what came before, so the last of -k and --rm
// wins, -v and -q switch each other off, and "--best -e 2" ends at effort 2. The mode is
// overwritten too, which is why the parser counts modes separately.
void set_flag(const std::string& name, TpzOptions& o) {
    if (name == "decompress" || name == "uncompress") o.mode = TpzMode::decompress;
    else if (name == "stdout" || name == "to-stdout") o.to_stdout = true;
    else if (name == "keep") o.remove_input = false;
    else if (name == "rm") o.remove_input = true;
    else if (name == "force") o.force = true;
    else if (name == "test") o.mode = TpzMode::test;
    else if (name == "list") o.mode = TpzMode::list;
    else if (name == "verbose") o.verbose = true, o.quiet = false;
    else if (name == "quiet") o.quiet = true, o.verbose = false;
    else if (name == "raw") o.raw = true;
    else if (name == "image") o.raw_kind = RawKind::image;
    else if (name == "bytes") o.raw_kind = RawKind::bytes, o.force_bytes = true;
    else if (name == "strip") o.strip = true;
    else if (name == "recursive") o.recursive = true;
    else if (name == "help") o.help = true;
    else if (name == "version") o.version = true;
    else if (name == "fast") o.effort = 1;
    else if (name == "best") o.effort = TPZ_MAX_EFFORT;
}

// Turns a short letter into the long name that set_flag takes, so both spellings share one effect.
// Null means the letter is no flag; letters that take a value and digits are handled by the parser
// before it asks here.
const char* flag_of_letter(char c) {
    switch (c) {
        case 'd': return "decompress";
        case 'c': return "stdout";
        case 'k': return "keep";
        case 'f': return "force";
        case 't': return "test";
        case 'l': return "list";
        case 'v': return "verbose";
        case 'q': return "quiet";
        case 'h': return "help";
        case 'V': return "version";
        case 'r': return "recursive";
        default: return nullptr;
    }
}

}  // namespace

// Fills options from scratch and returns true when the run can go ahead. On false, error holds one
// message without a newline and options keeps whatever was read up to that point, so it should not
// be used.
bool parse_tpz_options(int argc, char** argv, TpzOptions& options, std::string& error) {
    options = TpzOptions{};
    // -d, -t and -l each choose what is done; two different ones are a usage error.
    int modes_named = 0;
    // The last mode seen by note_mode. Compress is the starting value and has no flag of its own,
    // so it is not counted.
    TpzMode named = TpzMode::compress;
    // Runs after each flag, related to the mode or not, and counts just the changes: "-d -v -d"
    // gives 1, "-d -t" gives 2.
    auto note_mode = [&](const TpzOptions& o) {
        if (o.mode != TpzMode::compress && o.mode != named) {
            ++modes_named;
            named = o.mode;
        }
    };
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // File names and options may be mixed in any order. A lone "-" is kept as a file name, and
        // so is an empty argument, which the size test catches before arg[0] is compared.
        if (options_ended || arg == "-" || arg.size() < 2 || arg[0] != '-') {
            options.files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        if (arg[1] == '-') {
            // The first = splits name from value, so "--output=a=b" names the file "a=b". Both
            // leading dashes come before it, so eq - 2 cannot go below zero.
            const std::string::size_type eq = arg.find('=');
            const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const LongOption* found = nullptr;
            // Names must match in full; a shortened one such as "--decomp" is unknown.
            for (const LongOption& o : LONG_OPTIONS)
                if (name == o.name) found = &o;
            if (found == nullptr) {
                error = "unknown option '--" + name + "' (see tpz --help)";
                return false;
            }
            if (found->value_letter == 0) {
                // An = is refused even with nothing after it, so "--keep=" is an error too.
                if (eq != std::string::npos) {
                    error = "option '--" + name + "' takes no value";
                    return false;
                }
                set_flag(name, options);
                note_mode(options);
                continue;
            }
            std::string value;
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
            } else if (i + 1 < argc) {
                // The next argument is taken as the value whatever it looks like, even with a
                // leading dash, and advancing i keeps it from being read again as an option or
                // file.
                value = argv[++i];
            } else {
                error = "option '--" + name + "' needs a value";
                return false;
            }
            if (!take_value(found->value_letter, value, options, error)) return false;
            continue;
        }
        // A group of short options: letters, the last of which may take a value.
        for (size_t j = 1; j < arg.size(); ++j) {
            const char c = arg[j];
            // The rest of the group is the value, or the next argument when the letter is last.
            // "-dcT4" sets two flags and 4 threads, while "-Td" is a bad thread count and does not
            // turn on -d.
            if (c == 'o' || c == 'T' || c == 'e' || c == 'S') {
                std::string value;
                if (j + 1 < arg.size()) {
                    value = arg.substr(j + 1);
                } else if (i + 1 < argc) {
                    value = argv[++i];
                } else {
                    error = std::string("option -") + c + " needs a value";
                    return false;
                }
                if (!take_value(c, value, options, error)) return false;
                // The value used up the rest of the group, so its characters must not be read as
                // further letters.
                break;
            }
            // A level as zstd users type it, -1 to -19 (the digits run as one number).
            if (c >= '0' && c <= '9') {
                size_t end = j;
                while (end < arg.size() && arg[end] >= '0' && arg[end] <= '9') ++end;
                const std::string digits = arg.substr(j, end - j);
                unsigned level = 0;
                // Both "-0" and "-20" are refused here, with the digits repeated in the message.
                if (!parse_count(digits, MAX_LEVEL, level) || level < 1) {
                    error = "invalid compression level '-" + digits + "' (-1 to -" + std::to_string(MAX_LEVEL) + ")";
                    return false;
                }
                options.effort = effort_of_level(level);
                // The loop adds one to j, so it stops on the last digit. In "-19v" the digits end
                // at 3, j becomes 2, and the next round reads the v.
                j = end - 1;
                continue;
            }
            const char* flag = flag_of_letter(c);
            if (flag == nullptr) {
                error = std::string("unknown option '-") + c + "' (see tpz --help)";
                return false;
            }
            set_flag(flag, options);
            note_mode(options);
        }
    }
    // Help and version skip the checks on combinations, so "tpz -d -t --help" still succeeds. A
    // malformed or unknown option has already returned false above, even beside --help.
    if (options.help || options.version) return true;
    // The combinations are checked after the loop because options may come in any order and a
    // later one can undo an earlier one, as -k does with --rm.
    if (modes_named > 1) {
        error = "-d, -t and -l cannot be combined";
        return false;
    }
    if (!options.output.empty() && options.to_stdout) {
        error = "-o and -c cannot be combined";
        return false;
    }
    // Neither mode leaves a named output file behind to replace the input, so removing it could
    // lose the data.
    if (options.remove_input && (options.to_stdout || options.mode == TpzMode::test)) {
        error = std::string("--rm cannot be combined with ") + (options.to_stdout ? "-c" : "-t");
        return false;
    }
    if (!options.output.empty() && options.recursive) {
        error = "-o and -r cannot be combined";
        return false;
    }
    // Several inputs would all go to the same output name. No input at all passes, as -o also
    // works with standard input.
    if (!options.output.empty() && options.files.size() > 1) {
        error = "-o takes one input file only";
        return false;
    }
    // A bare archive has no frame to tell its kind, so testing, listing and restoring must be
    // told. Compressing is exempt.
    if (options.raw && options.mode != TpzMode::compress && options.raw_kind == RawKind::unset) {
        error = "--raw needs --image or --bytes to say what the archive holds";
        return false;
    }
    if (options.mode == TpzMode::compress && options.raw_kind == RawKind::image && options.force_bytes) {
        error = "--image and --bytes cannot be combined";
        return false;
    }
    return true;
}

// One string literal that lives as long as the program, so the caller does not free it. The effort
// range, level mapping and defaults are written out by hand and must be changed together with
// TPZ_MAX_EFFORT, MAX_LEVEL and the option table.
const char* tpz_help_text() {
    // Every line within 80 columns, as gzip's and zstd's are.
    return "Usage: tpz [OPTIONS] [FILE...]          compress each FILE to FILE.tpz\n"
           "       tpz -d [OPTIONS] [FILE.tpz...]   restore each FILE.tpz to FILE\n"
           "Pictures (PNG, P5/P6/P7 pixmaps) are compressed as images, kept as they are\n"
           "when that is smaller; other files as bytes. With no FILE, or when FILE is -,\n"
           "read standard input and write standard output.\n"
           "\n"
           "  -d, --decompress   restore\n"
           "  -c, --stdout       write to standard output; keep the inputs\n"
           "  -o, --output FILE  write to FILE (one input only)\n"
           "  -k, --keep         keep the inputs (the default)\n"
           "      --rm           remove each input once its output is complete (not -c, -t)\n"
           "  -f, --force        overwrite outputs; compressed data to or from a terminal;\n"
           "                     read links, devices, fifos and set-user/group-ID files\n"
           "  -r, --recursive    the files in named folders and below (links not followed)\n"
           "  -S, --suffix SUF   the compressed files' suffix (default .tpz)\n"
           "  -t, --test         decode fully and check the checksums; write nothing\n"
           "  -l, --list         one line per archive: kind, size, ratio, what it keeps\n"
           "  -T, --threads N    worker threads (0, the default: the CPUs it may use)\n"
           "  -e, --effort N     encoder effort, 1 to 4 (default 2); 1: the reference coder\n"
           "  -1 ... -19         levels as in zstd: -1 to -4 are -e 1 to -e 4, -5 up -e 4\n"
           "      --fast, --best the same as -e 1, -e 4\n"
           "  -v, --verbose      one summary line per file\n"
           "  -q, --quiet        no notices, no warnings of skipped files, no progress\n"
           "      --bytes        compress as bytes even a picture\n"
           "      --strip        keep no metadata (colour profile, EXIF, text, comments)\n"
           "      --raw          read or write the bare archive of the tilepress command,\n"
           "                     without the frame; restoring one needs --image or --bytes\n"
           "      --image        code a picture even when keeping the file is smaller;\n"
           "                     with --raw: the archive is an image archive\n"
           "  -h, --help         this text\n"
           "  -V, --version      the version\n"
           "\n"
           "Only regular files are taken unless -c or -f says otherwise (a folder only\n"
           "with -r). An input that already ends in the suffix is skipped with a warning.\n"
           "\n"
           "Exit status: 0 when every file succeeded, 1 when any failed, 2 for a usage\n"
           "error or when files were skipped (folders, devices, set-user-ID files, files\n"
           "with the suffix) and none failed.\n";
}

}  // namespace tilepress::detail
