#include "image/image_compress.hpp"

#include "image/ppm.hpp"

Status image_compress(const std::string&, const std::string& image_path) {
    Image image;
    Status status = read_ppm(image, image_path);
    if (!status.ok) return status;
    return status_error("image compression: not yet\n");
}
