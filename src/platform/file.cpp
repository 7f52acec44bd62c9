// The parts of File that are the same on every system: ownership of the handle.
#include <utility>

#include "platform/platform.h"

namespace kestro::platform {

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

File::~File() { (void)Close(); }

}  // namespace kestro::platform
