// The domain commands: each command line and the one request it sends.
#include <gtest/gtest.h>

#include "request_table.h"

namespace kestro::e2e::domains_test {
namespace {

// Puts the caller's words after a create command that already has its required --name, so a row
// states just what it adds. Rows that need the name missing or empty write out their whole command
// instead.
std::vector<std::string> Create(std::vector<std::string> more) {
  std::vector<std::string> args = {"domains", "create", "--name", "example.com"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Expected when a create has nothing optional to send. The row with empty --sending and
// --receiving compares with it too, which shows that the whole capabilities object goes away
// rather than being sent empty.
const char* kNameOnly = R"({"name":"example.com"})";

// A row expects either a request or an error text, and the fields it leaves out keep their
// defaults. Designated initializers must follow the order in which RequestRow declares its
// members, so a new field has to be slotted in there. A switch takes its value only when joined by
// "=": "--open-tracking false" sends true and leaves "false" as a stray word, which create ignores
// but update counts as a second argument, hence "received 2".
std::vector<RequestRow> Rows() {
  // Emptiness is decided option by option: an empty --limit, --custom-return-path, --tls or
  // capability is dropped, while --name= goes out as "". A switch set to false is sent, so false
  // and absent stay different. Body keys are written in alphabetical order whatever the order of
  // the options, and an id is percent-encoded, so the slash in "d/1 x" becomes %2F and cannot
  // start a new path segment.
  return {
      {.name = "list", .args = {"domains", "list"}, .method = "GET", .path = "/domains"},
      {.name = "list ignores words", .args = {"domains", "list", "foo"}, .method = "GET", .path = "/domains"},
      {.name = "list with limit",
       .args = {"domains", "list", "--limit", "50"},
       .method = "GET",
       .path = "/domains",
       .query = "limit=50"},
      {.name = "list with empty limit",
       .args = {"domains", "list", "--limit", ""},
       .method = "GET",
       .path = "/domains"},
      {.name = "create minimal", .args = Create({}), .method = "POST", .path = "/domains", .body = kNameOnly},
      {.name = "create with empty name",
       .args = {"domains", "create", "--name="},
       .method = "POST",
       .path = "/domains",
       .body = R"({"name":""})"},
      {.name = "create everything",
       .args = Create({"--region", "eu-west-1", "--custom-return-path", "bounce", "--open-tracking",
                       "--click-tracking", "--tls", "enforced", "--sending", "enabled", "--receiving",
                       "enabled"}),
       .method = "POST",
       .path = "/domains",
       .body =
           R"({"capabilities":{"receiving":"enabled","sending":"enabled"},"clickTracking":true,)"
           R"("customReturnPath":"bounce","name":"example.com","openTracking":true,"region":"eu-west-1","tls":"enforced"})"},
      {.name = "tracking switched off is sent",
       .args = Create({"--open-tracking=false", "--click-tracking=0"}),
       .method = "POST",
       .path = "/domains",
       .body = R"({"clickTracking":false,"name":"example.com","openTracking":false})"},
      {.name = "a separate false is a stray word",
       .args = Create({"--open-tracking", "false"}),
       .method = "POST",
       .path = "/domains",
       .body = R"({"name":"example.com","openTracking":true})"},
      {.name = "empty return path is not sent",
       .args = Create({"--region", "eu-west-1", "--custom-return-path", ""}),
       .method = "POST",
       .path = "/domains",
       .body = R"({"name":"example.com","region":"eu-west-1"})"},
      {.name = "values are not checked",
       .args = Create({"--region", "mars-1", "--tls", "sometimes"}),
       .method = "POST",
       .path = "/domains",
       .body = R"({"name":"example.com","region":"mars-1","tls":"sometimes"})"},
      {.name = "sending alone",
       .args = Create({"--sending", "disabled"}),
       .method = "POST",
       .path = "/domains",
       .body = R"({"capabilities":{"sending":"disabled"},"name":"example.com"})"},
      {.name = "empty capabilities are left out",
       .args = Create({"--sending", "", "--receiving="}),
       .method = "POST",
       .path = "/domains",
       .body = kNameOnly},
      {.name = "create without name",
       .args = {"domains", "create", "--tls", "enforced"},
       .error = "required flag(s) \"name\" not set"},
      {.name = "get escapes the id",
       .args = {"domains", "get", "d/1 x"},
       .method = "GET",
       .path = "/domains/d%2F1%20x"},
      {.name = "get without id", .args = {"domains", "get"}, .error = "accepts 1 arg(s), received 0"},
      {.name = "get with two ids",
       .args = {"domains", "get", "a", "b"},
       .error = "accepts 1 arg(s), received 2"},
      {.name = "update without options sends {}",
       .args = {"domains", "update", "d1"},
       .method = "PATCH",
       .path = "/domains/d1",
       .body = "{}"},
      {.name = "update everything",
       .args = {"domains", "update", "d1", "--open-tracking", "--click-tracking=false", "--tls",
                "opportunistic", "--sending", "enabled", "--receiving", "disabled"},
       .method = "PATCH",
       .path = "/domains/d1",
       .body =
           R"({"capabilities":{"receiving":"disabled","sending":"enabled"},"clickTracking":false,"openTracking":true,)"
           R"("tls":"opportunistic"})"},
      {.name = "update receiving alone",
       .args = {"domains", "update", "d1", "--receiving", "enabled", "--tls="},
       .method = "PATCH",
       .path = "/domains/d1",
       .body = R"({"capabilities":{"receiving":"enabled"}})"},
      {.name = "update: a separate false counts as an argument",
       .args = {"domains", "update", "d1", "--open-tracking", "false"},
       .error = "accepts 1 arg(s), received 2"},
      {.name = "update has no name",
       .args = {"domains", "update", "d1", "--name", "x"},
       .error = "unknown flag: --name"},
      {.name = "delete", .args = {"domains", "delete", "d1"}, .method = "DELETE", .path = "/domains/d1"},
      {.name = "delete without id", .args = {"domains", "delete"}, .error = "accepts 1 arg(s), received 0"},
      {.name = "verify has no body",
       .args = {"domains", "verify", "d1"},
       .method = "POST",
       .path = "/domains/d1/verify"},
  };
}

TEST(DomainCommands, SendTheirRequest) {
  // The range-for keeps the temporary vector from Rows() alive until the loop ends, so the row
  // references stay valid.
  for (const RequestRow& row : Rows()) CheckRow(row);
}

// Takes one domain through create, update, verify, get and delete. The steps build on each other
// through the id and the sandbox's clock, so their order matters.
TEST(DomainCommands, LifecycleAgainstTheSandbox) {
  // With an hour's delay the domain stays pending until the test moves the clock itself, so the
  // first status check does not race with the verification.
  Sandbox sandbox({"--delivery-delay", "3600"});  // verification takes as long as a delivery
  RunResult created = sandbox.Run({"domains", "create", "--name", "example.com", "--region", "eu-west-1"});
  // Stops here on failure, because parsing output that is not JSON would throw and hide the
  // command's own message.
  ASSERT_EQ(created.status, 0) << created.err;
  std::string id = nlohmann::json::parse(created.out).at("id");

  // Name and region are left out on purpose: the checks after the get show that an update keeps
  // what it does not mention.
  RunResult updated = sandbox.Run({"domains", "update", id, "--open-tracking=false", "--tls", "enforced"});
  ASSERT_EQ(updated.status, 0) << updated.err;
  RunResult verified = sandbox.Run({"domains", "verify", id});
  ASSERT_EQ(verified.status, 0) << verified.err;
  RunResult got = sandbox.Run({"domains", "get", id});
  ASSERT_EQ(got.status, 0) << got.err;
  nlohmann::json domain = nlohmann::json::parse(got.out);
  EXPECT_EQ(domain.at("name"), "example.com");
  EXPECT_EQ(domain.at("region"), "eu-west-1");
  // The answer spells this open_tracking, while the request bodies in the table use openTracking.
  EXPECT_EQ(domain.at("open_tracking"), false);
  EXPECT_EQ(domain.at("tls"), "enforced");
  EXPECT_EQ(domain.at("status"), "pending");
  // Advances by the same 3600 seconds as the delay above, so verification falls due without an
  // hour of waiting. Change both numbers together.
  EXPECT_EQ(sandbox.call("POST", "/_sandbox/clock", R"({"advance_seconds":3600})").status, 200);
  got = sandbox.Run({"domains", "get", id});
  ASSERT_EQ(got.status, 0) << got.err;
  // The earlier object is a snapshot, so the new status shows up only after a fresh get and parse.
  domain = nlohmann::json::parse(got.out);
  EXPECT_EQ(domain.at("status"), "verified");
  // Records carry a status of their own, which has to change along with the domain's.
  for (const nlohmann::json& record : domain.at("records")) EXPECT_EQ(record.at("status"), "verified");

  ASSERT_EQ(sandbox.Run({"domains", "delete", id}).status, 0);
  // The failing get is the proof that the delete took effect.
  EXPECT_EQ(sandbox.Run({"domains", "get", id}).status, 1);
}

}  // namespace
}  // namespace kestro::e2e::domains_test
