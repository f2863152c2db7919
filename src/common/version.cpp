// The library's version, fixed when it is built.
#include "tilepress/tilepress.h"

namespace tilepress {

const char* version() { return TILEPRESS_VERSION_STRING; }

uint32_t version_number() { return TILEPRESS_VERSION_NUMBER; }

}  // namespace tilepress
