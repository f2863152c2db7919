// Image-mode compression: P6 pixmap to image archive.
#pragma once

#include <string>

#include "status.hpp"

// Compresses the pixmap at `image_path` into the archive at `archive_path`.
[[nodiscard]] Status image_compress(const std::string& archive_path, const std::string& image_path);
