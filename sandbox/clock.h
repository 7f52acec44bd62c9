// Sandbox time: real time plus an offset that only grows, so a test can jump through a day of
// deliveries, retries and scheduled sends in one call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestro::sandbox {

struct State;

// Milliseconds since the Unix epoch, real and sandbox. Sandbox time counts from the state's
// clock (State::clock), which is RealNowMs unless a test sets its own.
std::int64_t RealNowMs();
std::int64_t SandboxNowMs(const State& st);

// "2026-01-02T03:04:05.678Z"
std::string IsoTime(std::int64_t ms);

// The schedule forms the commands' help texts show: ISO 8601 ("2024-08-05T11:52:01.858Z",
// an offset instead of Z, or a bare date) and natural language ("in 1 min", "in 2 hours", "now",
// "tomorrow"). Nullopt when the text is none of them.
std::optional<std::int64_t> ParseSchedule(const std::string& text, std::int64_t nowMs);

}  // namespace kestro::sandbox
