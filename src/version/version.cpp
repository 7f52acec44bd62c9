/*
 * Stores the KESTRO_VERSION macro as a linkable string.
 */
#include "version/version.h"

namespace kestro::version {
// Const alone gives internal linkage; the header's extern makes this external.
const char* const Version = KESTRO_VERSION;
}
