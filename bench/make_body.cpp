// Writes the list body the rendering benchmarks use, the same every time:
//   make_body SIZE_MB BODY_FILE FAULT_FILE
// or, with --dense, --wide or --deep first, one of the pathological answers below.
// BODY_FILE gets a list envelope of e-mails of about SIZE_MB MiB, compact, with
// the mix a real list has (escapes, non-ASCII text, numbers, nested arrays and
// objects, members in no particular order); FAULT_FILE gets the same bytes as
// a kestro-sandbox scripted answer: [{"status":200,"body":"..."}].
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

namespace {

std::string Hex(std::uint64_t v, int digits) {
  std::string s(digits, '0');
  for (int i = digits - 1; i >= 0 && v; --i, v >>= 4) s[i] = "0123456789abcdef"[v & 15];
  return s;
}

std::string Item(std::uint64_t i, std::mt19937_64& rng) {
  static const char* const kEvents[] = {"delivered", "opened", "bounced"};
  char score[32];
  const double d = std::uniform_real_distribution<double>(0, 1000)(rng);
  *std::to_chars(score, score + sizeof score - 1, d).ptr = '\0';
  const std::string n = std::to_string(i);
  std::string s;
  s += "{\"id\": \"" + Hex(i, 8) + "-4e1c-4b8f-9d7a-" + Hex(rng() >> 16, 12) + "\", ";
  s += "\"object\": \"email\", \"to\": [\"user" + n + "@example.com\"], ";
  s += "\"from\": \"Team <team@example.com>\", ";
  s += "\"subject\": \"Welcome \\u00e9 <" + n + "> & more\", ";
  s += "\"created_at\": \"2024-01-01 12:00:00." + Hex(i % 1000000, 6) + "+00\", ";
  s += std::string("\"last_event\": \"") + kEvents[rng() % 3] + "\", ";
  s += std::string("\"score\": ") + score + ", ";
  s += "\"count\": " + std::to_string(rng() % 1000000001) + ", ";
  s += "\"tags\": [{\"name\": \"k0\", \"value\": \"v\"}, {\"name\": \"k1\", \"value\": \"v\"}, "
       "{\"name\": \"k2\", \"value\": \"v\"}], ";
  s += "\"html\": null, \"scheduled\": false}";
  return s;
}

// Answers that a naive renderer turns into far more output or memory than their size:
// "dense" is [0,0,...] of about SIZE_MB MiB (two bytes a value), "wide" one row of 20,000
// columns then 20,000 empty rows, "deep" five arrays nested 9,999 deep.
std::string Pathological(const std::string& kind, std::size_t target) {
  std::string body;
  if (kind == "dense") {
    body.reserve(target + 2);
    body = "[0";
    while (body.size() < target) body += ",0";
    body += "]";
  } else if (kind == "wide") {
    body = "[{";
    for (int i = 0; i < 20000; ++i) body += (i ? ",\"c" : "\"c") + std::to_string(i) + "\":0";
    body += "}";
    for (int i = 0; i < 20000; ++i) body += ",{}";
    body += "]";
  } else if (kind == "deep") {
    body = "[";
    for (int i = 0; i < 5; ++i) body += (i ? "," : "") + std::string(9998, '[') + std::string(9998, ']');
    body += "]";
  }
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  const bool pathological = argc == 5 && std::string(argv[1]).rfind("--", 0) == 0;
  if (argc != 4 && !pathological) {
    std::cerr << "usage: make_body [--dense|--wide|--deep] SIZE_MB BODY_FILE FAULT_FILE\n";
    return 2;
  }
  if (pathological) ++argv;
  const std::size_t target = std::strtoull(argv[1], nullptr, 10) << 20;
  std::string body;
  if (pathological) {
    body = Pathological(argv[0] + 2, target);
    if (body.empty()) {
      std::cerr << "make_body: unknown kind " << argv[0] << "\n";
      return 2;
    }
  } else {
    std::mt19937_64 rng(7);
    body = "{\"object\": \"list\", \"has_more\": false, \"data\": [";
    for (std::uint64_t i = 0; body.size() < target; ++i) {
      if (i) body += ", ";
      body += Item(i, rng);
    }
    body += "]}";
  }

  std::ofstream(argv[2], std::ios::binary) << body;
  std::string fault = "[{\"status\":200,\"body\":\"";
  fault.reserve(body.size() + body.size() / 8);
  for (char c : body) {
    if (c == '"' || c == '\\') fault += '\\';
    fault += c;
  }
  fault += "\"}]";
  std::ofstream(argv[3], std::ios::binary) << fault;
  return 0;
}
