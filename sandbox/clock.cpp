#include "clock.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>

#include "state.h"

namespace kestro::sandbox {

namespace {

constexpr std::int64_t kSecond = 1000, kMinute = 60 * kSecond, kHour = 60 * kMinute, kDay = 24 * kHour;

// Days from 1970-01-01 to a civil date (proleptic Gregorian), without the C library's time zone.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::int64_t> ParseIso(const std::string& text) {
  static const std::regex iso(
      R"((\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?)?(Z|[+-]\d{2}:?\d{2})?)");
  std::smatch m;
  if (!std::regex_match(text, m, iso)) return std::nullopt;
  auto num = [&](int i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
  int month = num(2), day = num(3), hour = num(4), minute = num(5), second = num(6);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  std::int64_t ms =
      DaysFromCivil(num(1), month, day) * kDay + hour * kHour + minute * kMinute + second * kSecond;
  if (m[7].matched) ms += std::stoi((m[7].str() + "00").substr(0, 3));
  if (m[8].matched && m[8].str() != "Z") {
    std::string zone = m[8].str();
    std::string digits = std::regex_replace(zone.substr(1), std::regex(":"), "");
    std::int64_t offset = std::stoi(digits.substr(0, 2)) * kHour + std::stoi(digits.substr(2)) * kMinute;
    ms += zone[0] == '+' ? -offset : offset;
  }
  return ms;
}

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

std::int64_t SandboxNowMs(const State& st) { return RealNowMs() + st.clockOffsetMs; }

std::string IsoTime(std::int64_t ms) {
  std::int64_t days = ms / kDay - (ms % kDay < 0);
  std::int64_t rest = ms - days * kDay;
  // Civil date from days since the epoch (the inverse of DaysFromCivil).
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(y), m, d,
                static_cast<int>(rest / kHour), static_cast<int>(rest / kMinute % 60),
                static_cast<int>(rest / kSecond % 60), static_cast<int>(rest % kSecond));
  return text;
}

std::optional<std::int64_t> ParseSchedule(const std::string& text, std::int64_t nowMs) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!lower.empty() && lower.back() == ' ') lower.pop_back();
  while (!lower.empty() && lower.front() == ' ') lower.erase(0, 1);
  if (lower == "now") return nowMs;
  if (lower == "tomorrow") return nowMs + kDay;
  static const std::regex relative(R"(in\s+(\d{1,6}|an?)\s*([a-z]+))");
  std::smatch m;
  if (std::regex_match(lower, m, relative)) {
    auto unit = UnitMs(m[2].str());
    if (!unit) return std::nullopt;
    std::int64_t count = m[1].str()[0] == 'a' ? 1 : std::stoll(m[1].str());
    return nowMs + count * *unit;
  }
  return ParseIso(text);
}

}  // namespace kestro::sandbox
