// The one table of messages: each error code's line, as the command line prints it.
#include "common/status.hpp"

#include <cstring>

namespace tilepress {

// Returns a string literal, so the pointer stays valid for the whole run and must not be freed.
// Apart from ok, each line ends with a newline. A format holds at most one %s, because
// status_error fills in only the first; a second one would reach the user as it stands.
const char* error_message_format(ErrorCode code) {
    switch (code) {
        case ErrorCode::ok: return "";
        case ErrorCode::open_failed: return "Unable to open file '%s'\n";
        case ErrorCode::read_failed: return "Unable to read file '%s'\n";
        case ErrorCode::write_failed: return "Unable to write file '%s'\n";
        case ErrorCode::out_of_memory: return "Unable to allocate memory\n";
        case ErrorCode::same_file: return "'%s' is both the input and the output\n";
        case ErrorCode::image_format: return "Invalid image format (must be 'P6')\n";
        case ErrorCode::image_size: return "Invalid image size (error loading '%s')\n";
        case ErrorCode::image_component: return "Invalid rgb component (error loading '%s')\n";
        case ErrorCode::image_depth: return "'%s' does not have 8-bits components\n";
        case ErrorCode::image_damaged: return "Error loading image '%s'\n";
        case ErrorCode::image_too_large: return "Image too large (error loading '%s')\n";
        case ErrorCode::archive_damaged: return "Error loading archive '%s'\n";
        case ErrorCode::system_error: return "%s\n";
        // The placeholder need not be a file name: zstd_compress_into passes "zstd settings",
        // which gives "Invalid argument (zstd settings)".
        case ErrorCode::invalid_argument: return "Invalid argument (%s)\n";
        case ErrorCode::size_limit: return "Restored size over the limit (error loading '%s')\n";
        case ErrorCode::frame_magic: return "'%s' is not a tpz file\n";
        case ErrorCode::frame_version: return "'%s' has an unknown tpz version\n";
        case ErrorCode::frame_truncated: return "'%s' is cut short\n";
        case ErrorCode::frame_damaged: return "Damaged frame in '%s'\n";
        case ErrorCode::checksum_mismatch: return "Checksum mismatch in '%s'\n";
        case ErrorCode::coder_unavailable: return "'%s' needs zstd, which this build lacks\n";
    }
    // Reached only for a value that matches no case. With no default label, compilers that check
    // switches over enums can report a newly added code that has no line here.
    return "Unknown error\n";
}

// Short phrases with neither placeholder nor newline, usable without filling anything in. A new
// error code needs a case here as well as in error_message_format.
const char* error_reason(ErrorCode code) {
    switch (code) {
        case ErrorCode::ok: return "";
        case ErrorCode::open_failed: return "cannot open";
        case ErrorCode::read_failed: return "cannot read";
        case ErrorCode::write_failed: return "cannot write";
        case ErrorCode::out_of_memory: return "out of memory";
        case ErrorCode::same_file: return "is both the input and the output";
        case ErrorCode::image_format: return "not a picture (P6 pixmap with maximum value 255, or PNG)";
        case ErrorCode::image_size: return "invalid pixmap size";
        case ErrorCode::image_component: return "invalid pixmap maximum value";
        case ErrorCode::image_depth: return "pixmap components are not 8-bit (maximum value must be 255)";
        case ErrorCode::image_damaged: return "damaged image data";
        case ErrorCode::image_too_large: return "picture too large (65535 pixels per side at most)";
        case ErrorCode::archive_damaged: return "damaged byte archive";
        case ErrorCode::system_error: return "system error";
        case ErrorCode::invalid_argument: return "invalid argument";
        case ErrorCode::size_limit: return "restored size over the limit set";
        case ErrorCode::frame_magic: return "not a tpz file";
        case ErrorCode::frame_version: return "unknown tpz format version";
        case ErrorCode::frame_truncated: return "cut short";
        case ErrorCode::frame_damaged: return "damaged frame (frame checksum mismatch)";
        case ErrorCode::checksum_mismatch: return "restored content does not match its checksum";
        case ErrorCode::coder_unavailable: return "needs zstd, which this build lacks";
    }
    return "unknown error";
}

namespace detail {

Status status_error(ErrorCode code, const std::string& path) {
    std::string message(error_message_format(code));
    // The text is replaced, not run through printf, so percent signs in a path have no effect:
    // "a%s.tpz" with frame_truncated gives "'a%s.tpz' is cut short". Formats without a
    // placeholder, such as the one for out_of_memory, ignore the path.
    const std::string::size_type at = message.find("%s");
    if (at != std::string::npos) message.replace(at, 2, path);
    return Status{false, code, std::move(message)};
}

// Takes the error number as an argument, so the caller can save errno before other calls change
// it. Path and error text are joined first because the system_error format has a single
// placeholder: "a.tpz" with ENOENT gives "a.tpz: No such file or directory" on Linux.
Status status_system_error(const std::string& path, int error) {
    return status_error(ErrorCode::system_error, path + ": " + std::strerror(error));
}

}  // namespace detail

}  // namespace tilepress
