// Alone in its file so that test builds can link in their own release server
// address without rebuilding the rest of the updater.
#include "updater/updater.h"

namespace kestro::updater {
const std::string_view releaseBaseURL = KESTRO_RELEASE_BASE_URL;
}
