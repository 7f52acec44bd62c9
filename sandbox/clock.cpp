/*
 * Turns schedule texts into milliseconds since the Unix epoch and such milliseconds back into ISO
 * text. ParseSchedule tries the fixed words first, then the "in <count> <unit>" form through
 * UnitMs, and leaves the rest to ParseIso. The relative forms count from the `nowMs` the caller
 * passes, while an ISO time ignores it. Sandbox time is the state's own clock plus its offset, so
 * moving the offset moves each later reading.
 */
#include "clock.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <regex>

#include "ascii.h"
#include "state.h"

namespace kestro::sandbox {

namespace {

constexpr std::int64_t kSecond = 1000, kMinute = 60 * kSecond, kHour = 60 * kMinute, kDay = 24 * kHour;

// Reads a date with optional time and zone; without a zone it counts as UTC.
// "1970-01-02T01:00+02:00" gives 86,400,000 + 3,600,000 - 7,200,000 = 82,800,000.
std::optional<std::int64_t> ParseIso(const std::string& text) {
  static const std::regex iso(
      R"((\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?)?(Z|[+-]\d{2}:?\d{2})?)");
  std::smatch m;
  if (!std::regex_match(text, m, iso)) return std::nullopt;
  // Groups that did not match count as 0, so a bare date means midnight.
  auto num = [&](int i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
  int month = num(2), day = num(3), hour = num(4), minute = num(5), second = num(6);
  const std::chrono::year_month_day date{std::chrono::year{num(1)},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // The pattern checks only digit counts; this refuses dates such as 30 February. Second 60
  // passes, as in a leap second, and adds up to the start of the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::int64_t ms = std::chrono::sys_days(date).time_since_epoch().count() * kDay + hour * kHour +
                    minute * kMinute + second * kSecond;
  // Padded and cut to three digits: ".5" becomes 500 ms, ".123456" becomes 123 ms.
  if (m[7].matched) ms += std::stoi((m[7].str() + "00").substr(0, 3));
  if (m[8].matched && m[8].str() != "Z") {
    std::string zone = m[8].str();
    std::string digits = std::regex_replace(zone.substr(1), std::regex(":"), "");
    std::int64_t offset = std::stoi(digits.substr(0, 2)) * kHour + std::stoi(digits.substr(2)) * kMinute;
    // Local time ahead of UTC is earlier in UTC, so a plus offset is subtracted.
    ms += zone[0] == '+' ? -offset : offset;
  }
  return ms;
}

// The whole unit must match, in lower case, which ParseSchedule has already seen to.
std::optional<std::int64_t> UnitMs(const std::string& unit) {
  static const std::pair<std::regex, std::int64_t> units[] = {
      {std::regex("s|secs?|seconds?"), kSecond}, {std::regex("m|mins?|minutes?"), kMinute},
      {std::regex("h|hrs?|hours?"), kHour},      {std::regex("d|days?"), kDay},
      {std::regex("w|weeks?"), 7 * kDay},
  };
  for (const auto& [pattern, ms] : units)
    if (std::regex_match(unit, pattern)) return ms;
  return std::nullopt;
}

}  // namespace

std::int64_t RealNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t SandboxNowMs(const State& st) { return st.clock() + st.clockOffsetMs; }

std::string IsoTime(std::int64_t ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> at{milliseconds(ms)};
  // floor rounds down even before 1970, which keeps the time of day from going negative.
  const sys_days date = floor<days>(at);
  const year_month_day ymd{date};
  const hh_mm_ss<milliseconds> time{at - date};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

std::optional<std::int64_t> ParseSchedule(const std::string& text, std::int64_t nowMs) {
  std::string lower = ToLowerASCII(text);
  while (!lower.empty() && lower.back() == ' ') lower.pop_back();
  while (!lower.empty() && lower.front() == ' ') lower.erase(0, 1);
  if (lower == "now") return nowMs;
  if (lower == "tomorrow") return nowMs + kDay;
  // Six digits at most keep the product far inside 64 bits, even in weeks. "in 2 hours" adds 2 *
  // 3,600,000 = 7,200,000 ms.
  static const std::regex relative(R"(in\s+(\d{1,6}|an?)\s*([a-z]+))");
  std::smatch m;
  if (std::regex_match(lower, m, relative)) {
    auto unit = UnitMs(m[2].str());
    if (!unit) return std::nullopt;
    std::int64_t count = m[1].str()[0] == 'a' ? 1 : std::stoll(m[1].str());
    return nowMs + count * *unit;
  }
  // The original text, not the lowered one, because the ISO pattern wants a capital T and Z.
  return ParseIso(text);
}

}  // namespace kestro::sandbox
