// Image-mode decompression: image archive to P6 pixmap.
#pragma once

#include <string>

#include "status.hpp"

// Restores the pixmap at `image_path` from the archive at `archive_path`.
[[nodiscard]] Status image_decompress(const std::string& archive_path, const std::string& image_path);
