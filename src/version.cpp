// The library's version, fixed when it is built.
#include "tilepress/tilepress.h"

namespace tilepress {

const char* version() { return TILEPRESS_VERSION_STRING; }

}  // namespace tilepress
