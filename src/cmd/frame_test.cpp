// The command rows against the tree they build: every request a row makes can be built, with
// every option given, and names only what the command declares.
#include "cmd/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cmd/env.h"
#include "cmd/root.h"

namespace kestro::cmd::frame_test {
namespace {

// A value each option accepts: the JSON-valued ones need JSON of their kind, --tag a name=value
// pair, and a number fallback a number.
std::string ValueFor(const cli::Option& o) {
  static const std::map<std::string, std::string, std::less<>> kValues = {
      {"data", "[]"},      {"properties", "{}"}, {"template-vars", "{}"}, {"topics", "[]"},
      {"variables", "[]"}, {"tag", "a=b"},       {"type", "number"},      {"fallback-value", "1"}};
  if (auto it = kValues.find(o.name); it != kValues.end()) return it->second;
  return o.kind == cli::OptionKind::kBool ? "true" : "x@example.com";
}

void CollectRows(cli::Command& c, std::vector<std::pair<cli::Command*, const Row*>>& out) {
  if (const auto* h = c.run.target<FrameHandler>()) out.emplace_back(&c, h->row);
  for (const auto& child : c.children()) CollectRows(*child, out);
}

TEST(RowsTest, EveryRowBuildsItsRequestFromDeclaredOptionsOnly) {
  const Env env;
  auto root = NewRoot(env);
  std::vector<std::pair<cli::Command*, const Row*>> rows;
  CollectRows(*root, rows);
  ASSERT_FALSE(rows.empty());
  for (auto [c, row] : rows) {
    SCOPED_TRACE(c->CommandPath());
    EXPECT_FALSE(row->method.empty());
    for (std::string_view p : row->params) {
      EXPECT_NE(row->path.find(":" + std::string(p)), std::string_view::npos) << p;
    }
    for (std::string_view q : row->query) EXPECT_NE(c->FindOption(q), nullptr) << q;
    for (cli::Option* o : c->LocalOptions()) {
      if (o->name != "help") {
        ASSERT_TRUE(o->Set(ValueFor(*o)));
      }
    }
    std::vector<std::string> args(std::max<size_t>(row->params.size(), 1), "x@example.com");
    client::ApiRequest call;
    Status s = BuildCall(*c, args, *row, call);
    EXPECT_TRUE(s) << s.message();
    EXPECT_EQ(call.method, row->method);
    c->ResetOptions();
  }
}

// Help lists a group without building it, on the word of Later: every group, once built, must
// hold a command help can list.
void ExpectListedAsBuilt(const cli::Command& c) {
  SCOPED_TRACE(c.CommandPath());
  bool promised = c.HasAvailableSubCommands();
  const auto& built = c.children();
  EXPECT_EQ(promised,
            std::any_of(built.begin(), built.end(), [](const auto& k) { return k->IsAvailable(); }));
  for (const auto& child : built) ExpectListedAsBuilt(*child);
}

TEST(RowsTest, GroupsListedInHelpHoldListedCommands) {
  const Env env;
  ExpectListedAsBuilt(*NewRoot(env));
}

// A body that names an option its command lacks fails the request instead of leaving the member
// out, in a nested object too.
TEST(RowsTest, AnUndeclaredOptionInABodyIsAnInternalError) {
  struct Case {
    const char* name;
    BodyBuilder body;
  };
  const Case cases[] = {
      {"member",
       [](Body& b, const std::vector<std::string>&) {
         b.opt("name", "name", Send::kAlways).opt("nmae", "nmae", Send::kNonEmpty);
         return Status::Ok();
       }},
      {"json",
       [](Body& b, const std::vector<std::string>&) {
         return b.json("items", "itmes", JsonKind::kArray, Send::kNonEmpty);
       }},
      {"nested",
       [](Body& b, const std::vector<std::string>&) {
         Body inner(b.command());
         inner.opt("name", "nmae", Send::kAlways);
         b.object("inner", std::move(inner));
         return Status::Ok();
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cli::Command c("create", "Create");
    c.AddString("name", "Name");
    c.AddString("items", "Items");
    Row row{.method = "POST", .path = "/things", .body = k.body};
    client::ApiRequest call;
    Status s = BuildCall(c, {}, row, call);
    EXPECT_FALSE(s);
    EXPECT_EQ(s.message().rfind("internal error: option --", 0), 0u) << s.message();
    EXPECT_FALSE(call.body.has_value());
  }
}

}  // namespace
}  // namespace kestro::cmd::frame_test
