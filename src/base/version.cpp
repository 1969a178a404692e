/*
 * Makes the build's TINDRELL_VERSION macro available through a function call.
 */
#include "base/version.hpp"

namespace tindrell::base {

const char* BuildVersion() { return TINDRELL_VERSION; }

}  // namespace tindrell::base
