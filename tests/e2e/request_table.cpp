/*
 * Runs one table row through an in-process recorder and compares the outcome with the row. A
 * non-empty error selects the failure checks and ends there; otherwise the one recorded request is
 * taken apart and matched piece by piece.
 */
#include "request_table.h"

#include <gtest/gtest.h>

#include "cmd/recording.h"

namespace kestro::e2e {

void CheckRow(const RequestRow& row) {
  SCOPED_TRACE(row.name);
  const std::string base = "http://127.0.0.1:9";  // never contacted: the transport records
  cmd::Recording run;
  std::vector<std::string> args = row.args;
  args.insert(args.end(), {"--api-key", "ks_test_key", "--base-url", base});
  int status = run.Run(args);

  if (!row.error.empty()) {
    EXPECT_EQ(status, 1);
    EXPECT_EQ(run.out.str(), "");
    EXPECT_EQ(run.err.str(), "Error: " + row.error + "\n");
    EXPECT_EQ(run.requests.size(), 0u);
    return;
  }
  EXPECT_EQ(status, 0) << run.err.str();
  EXPECT_EQ(run.err.str(), "");
  EXPECT_EQ(run.out.str(), "object  test\n");
  ASSERT_EQ(run.requests.size(), 1u);
  const client::HttpRequest& got = run.requests[0];
  EXPECT_EQ(got.method, row.method);
  // Fatal, because the substr below cuts base off by length alone.
  ASSERT_EQ(got.url.rfind(base, 0), 0u) << got.url;
  std::string target = got.url.substr(base.size());
  // Without a "?", mark is npos, so the whole target is the path and the query counts as empty;
  // "/a?b=1" splits into "/a" and "b=1".
  size_t mark = target.find('?');
  EXPECT_EQ(target.substr(0, mark), row.path);
  EXPECT_EQ(mark == std::string::npos ? "" : target.substr(mark + 1), row.query);
  // Lower-cases only the recorded name, so callers must ask in lower case; the first match wins.
  auto header = [&](const std::string& name) -> std::optional<std::string> {
    for (const auto& [key, value] : got.headers) {
      std::string lower = key;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == name) return value;
    }
    return std::nullopt;
  };
  EXPECT_EQ(header("authorization"), "Bearer ks_test_key");
  EXPECT_EQ(header("user-agent"), "kestro-cli");
  EXPECT_EQ(got.body, row.body);
  EXPECT_EQ(header("content-type"), row.body ? std::optional<std::string>("application/json") : std::nullopt);
  for (const auto& [name, value] : row.headers) EXPECT_EQ(header(name), value) << name;
}

}  // namespace kestro::e2e
