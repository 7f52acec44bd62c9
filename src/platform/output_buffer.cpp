/*
 * Flushes std::cout before reading the kept failure, so an error in still-buffered bytes counts
 * too.
 */
#include "platform/output_buffer.h"

#include <iostream>

namespace kestro::platform {

std::optional<OutputFailure> StandardOutputFailure() {
  std::cout.flush();
  return internal::standardOutput ? internal::standardOutput->failure : std::nullopt;
}

}  // namespace kestro::platform
