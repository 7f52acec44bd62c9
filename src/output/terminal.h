// Text from the server shown on a terminal: control characters in it could move the cursor,
// clear the screen, set the window title or plant links. On a terminal, and only there, they are
// shown in an inert, visible form; pipes and files get the bytes unchanged.
#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace kestro::output {

// Appends `text` to `out` with every C0 control but line feed and tab, DEL and every C1 control
// (U+0080 to U+009F) written as its JSON escape ("\u001b", "\u009b"), which is visible, inert,
// and keeps indented JSON valid with its values unchanged. A byte 0x80 to 0x9F that is not part
// of well-formed UTF-8 is written as "\x9b". Everything else is copied.
//
// Unless `final`, an unfinished UTF-8 sequence at the end is left unconsumed so that a character
// split across two writes is still recognised; returns the number of bytes consumed.
std::size_t AppendTerminalSafe(std::string& out, std::string_view text, bool final = true);

// A stream that writes to `target` through AppendTerminalSafe. Flushing it flushes the target.
class TerminalSafeStream : public std::ostream {
 public:
  explicit TerminalSafeStream(std::ostream& target);
  ~TerminalSafeStream() override;
  std::ostream& target() const { return target_; }

 private:
  class Buf;
  std::ostream& target_;
  std::unique_ptr<Buf> buf_;
};

// The stream under a TerminalSafeStream, else the stream itself: for writers that must send
// their bytes unchanged (raw mode, the program's own progress line).
std::ostream& Unfiltered(std::ostream& s);

}  // namespace kestro::output
