/* PPM <-> QOI converter for bench/compare, compiled at run time against Debian's libqoi-dev.
   Usage: compare_qoi e in.ppm out.qoi | compare_qoi d in.qoi out.ppm */
#define QOI_IMPLEMENTATION
#include <qoi.h>
#include <string.h>

#include "compare_ppm.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    size_t size = 0;
    unsigned char* in = slurp(argv[2], &size);
    if (!in) return 1;
    if (strcmp(argv[1], "e") == 0) {
        unsigned w, h;
        const unsigned char* rgb = ppm_pixels(in, size, &w, &h);
        if (!rgb) return 1;
        qoi_desc desc = {w, h, 3, QOI_SRGB};
        int len = 0;
        void* out = qoi_encode(rgb, &desc, &len);
        return out && spit(argv[3], out, (size_t)len) ? 0 : 1;
    }
    qoi_desc desc;
    unsigned char* rgb = qoi_decode(in, (int)size, &desc, 3);
    return rgb && write_ppm_file(argv[3], rgb, desc.width, desc.height) ? 0 : 1;
}
