// Alone in its file so that test builds can link in their own release server
// address and release key without rebuilding the rest of the updater.
#include "updater/updater.h"

#ifndef KESTRO_RELEASE_PUBKEY
#define KESTRO_RELEASE_PUBKEY ""
#endif

namespace kestro::updater {
const std::string_view releaseBaseURL = KESTRO_RELEASE_BASE_URL;
const std::string_view releasePublicKey = KESTRO_RELEASE_PUBKEY;
}  // namespace kestro::updater
