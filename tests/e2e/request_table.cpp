#include "request_table.h"

#include <gtest/gtest.h>

namespace kestro::e2e {

void CheckRow(const Sandbox& sandbox, const RequestRow& row) {
  SCOPED_TRACE(row.name);
  sandbox.clearJournal();
  sandbox.call("DELETE", "/_sandbox/faults");
  bool sends = row.error.empty();
  if (sends)
    sandbox.scriptFaults(nlohmann::json::array({{{"status", 200}, {"body", "{\"object\":\"test\"}"}}}));

  std::vector<std::string> args = row.args;
  args.insert(args.end(), {"--api-key", "ks_test_key", "--base-url", sandbox.url()});
  RunResult r = Run(args);
  nlohmann::json journal = sandbox.journal();

  if (!sends) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + row.error + "\n");
    EXPECT_EQ(journal.size(), 0u) << journal.dump();
    return;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "object  test\n");
  ASSERT_EQ(journal.size(), 1u) << journal.dump();
  const nlohmann::json& got = journal[0];
  EXPECT_EQ(got["method"], row.method);
  EXPECT_EQ(got["path"], row.path);
  EXPECT_EQ(got["query"], row.query);
  const nlohmann::json& headers = got["headers"];
  auto header = [&](const std::string& name) -> std::optional<std::string> {
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      std::string key = it.key();
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == name) return it.value().get<std::string>();
    }
    return std::nullopt;
  };
  EXPECT_EQ(header("authorization"), "Bearer ks_test_key");
  EXPECT_EQ(header("user-agent"), "kestro-cli");
  if (row.body) {
    EXPECT_EQ(got["body"], *row.body);
    EXPECT_EQ(header("content-type"), "application/json");
  } else {
    EXPECT_EQ(got["body"], "");
    EXPECT_EQ(header("content-type"), std::nullopt);
  }
  for (const auto& [name, value] : row.headers) EXPECT_EQ(header(name), value) << name;
}

}  // namespace kestro::e2e
