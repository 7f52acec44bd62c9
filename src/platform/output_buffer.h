// The buffer under standard output on every system: whole chunks go to the system's Write, a
// large write goes straight through, and the first failure is kept (a script that saves the
// output must learn that the disk was full); everything after it is dropped.
#pragma once

#include <optional>
#include <streambuf>
#include <string_view>

#include "platform/platform.h"

namespace kestro::platform::internal {

class OutputBuffer : public std::streambuf {
 public:
  OutputBuffer() { setp(buffer_, buffer_ + sizeof buffer_); }
  std::optional<OutputFailure> failure;

 protected:
  // Writes all of `data`; on failure sets `failure` and returns false.
  virtual bool Write(std::string_view data) = 0;

  int_type overflow(int_type ch) override {
    if (Flush() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n < static_cast<std::streamsize>(sizeof buffer_ / 2)) return std::streambuf::xsputn(s, n);
    if (Flush() != 0 || failure || !Write(std::string_view(s, static_cast<std::size_t>(n)))) return 0;
    return n;
  }
  int sync() override { return Flush(); }

 private:
  int Flush() {
    std::string_view data(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(buffer_, buffer_ + sizeof buffer_);
    if (data.empty()) return 0;
    if (failure) return -1;
    return Write(data) ? 0 : -1;
  }

  char buffer_[65536];
};

// The buffer Arguments puts under std::cout; StandardOutputFailure reads its failure.
inline OutputBuffer* standardOutput = nullptr;

}  // namespace kestro::platform::internal
