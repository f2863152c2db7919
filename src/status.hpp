// The record in which a failure travels back to the front end: only main prints it and exits.
#pragma once

#include <string>

struct Status {
    bool ok = true;
    std::string message;  // the exact one-line message, newline included; empty when ok
};

inline Status status_ok() { return Status{}; }

// A failure whose message is the given line.
inline Status status_error(std::string message) { return Status{false, std::move(message)}; }

// A failure whose message is `format` with its single %s replaced by `path`.
inline Status status_path_error(const char* format, const std::string& path) {
    std::string message(format);
    const std::string::size_type at = message.find("%s");
    if (at != std::string::npos) message.replace(at, 2, path);
    return Status{false, std::move(message)};
}

inline Status allocation_failure() { return status_error("Unable to allocate memory\n"); }
