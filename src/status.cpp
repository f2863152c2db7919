// The one table of messages: each error code's line, as the command line prints it.
#include "status.hpp"

#include <cstring>

namespace tilepress {

// Looks up the message template for a code. A template holds at most one %s, which status_error
// fills in, and ends with its own newline, except for ok, whose line is empty. The switch has no
// default branch, so a value outside the listed codes drops to the last return.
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
        case ErrorCode::invalid_argument: return "Invalid argument (%s)\n";
    }
    return "Unknown error\n";
}

namespace detail {

// Fills the template by plain text replacement, so a percent sign inside `path` stays as it is:
// open_failed with a.ppm gives "Unable to open file 'a.ppm'". A template without %s, such as
// out_of_memory's, leaves `path` unused.
Status status_error(ErrorCode code, const std::string& path) {
    std::string message(error_message_format(code));
    const std::string::size_type at = message.find("%s");
    if (at != std::string::npos) message.replace(at, 2, path);
    return Status{false, code, std::move(message)};
}

// `error` is an errno value taken by the caller, so later calls cannot change it before strerror
// turns it into text.
Status status_system_error(const std::string& path, int error) {
    return status_error(ErrorCode::system_error, path + ": " + std::strerror(error));
}

}  // namespace detail

}  // namespace tilepress
