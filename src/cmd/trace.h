// The debug trace that KESTRO_DEBUG turns on: every attempt of a request, as it went out and
// as it came back, on standard error. Off, nothing about a run changes.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "client/transport.h"

namespace kestro::cmd {

struct Env;

// Whether the value of KESTRO_DEBUG asks for the trace: "api", "1" or "true" (any case).
bool TraceWanted(const std::optional<std::string>& value);

// A sink that writes the trace to `err`, a line per fact, each line starting with "* " (what
// happened), "> " (sent) or "< " (received) so that it can be filtered. The API key is masked
// wherever it appears, as `configure --show` masks it. `err` is the command's error stream,
// which on a terminal is the terminal-safe one, so nothing a server sends can act on it.
client::TraceSink NewTrace(std::ostream& err, std::string apiKey);

// The trace of the update check and of self-update, when KESTRO_DEBUG asks for one: those
// requests go to the release server and carry no key.
client::TraceSink UpdaterTrace(cli::Command& c, const Env& env);

// One line of the trace as it is written: the key masked wherever it appears.
std::string TraceLine(std::string_view line, std::string_view apiKey);

}  // namespace kestro::cmd
