// The sandbox and the harness themselves: every other end-to-end test leans on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "harness.h"

namespace kestro::e2e::sandbox_test {
namespace {

using json = nlohmann::json;

// Most tests start the sandbox without --api-key, where a non-empty key of this form is accepted.
// A test that sets --api-key has to send its own headers instead.
const std::map<std::string, std::string> kAuth = {{"Authorization", "Bearer ks_test"}};

// Parses strictly: a reply that is empty or not JSON throws and ends the test, so check the status
// first where the answer may be something else.
json Body(const HttpReply& reply) { return json::parse(reply.body); }

// Calls the API with the test key and expects `status`; returns the decoded answer.
json Api(const Sandbox& sandbox, const std::string& method, const std::string& target,
         const json& body = nullptr, int status = 200) {
  // A null body is sent as no body at all, not as the text "null", while json::object() is sent as
  // "{}". The default argument therefore suits GET and DELETE, and passing an empty object tests
  // what the API says to missing members.
  HttpReply reply = sandbox.call(method, target, body.is_null() ? "" : body.dump(), kAuth);
  // This only records a failure and goes on, so the caller still gets the decoded answer, and an
  // error answer can be inspected by naming its status in the call.
  EXPECT_EQ(reply.status, status) << method << " " << target << ": " << reply.body;
  return reply.body.empty() ? json() : Body(reply);
}

// Keeps the order of the answer, which the paging test depends on. The list must have a "data"
// array whose items each carry a text "id": on a const json a missing member is not created, so an
// error answer must not be passed here.
std::vector<std::string> Ids(const json& list) {
  std::vector<std::string> ids;
  for (const json& item : list["data"]) ids.push_back(item["id"]);
  return ids;
}

// Release and control paths are called without an Authorization header on a sandbox that demands
// one specific key, so a success there can only mean that the key check does not cover them.
TEST(SandboxTest, AuthenticatesApiButNotReleaseOrControlPaths) {
  Sandbox sandbox({"--api-key", "ks_right", "--latest-version", "2.0.0"});
  struct Case {
    std::map<std::string, std::string> headers;
    int status;
    const char* name;
  };
  // An empty bearer key and another scheme both count as no key at all (401), even when the text
  // after "Basic" is the right key. Only a bearer key that is present but wrong gives 403. A null
  // name marks the row that must succeed and so has no error body to check.
  const Case cases[] = {
      {{}, 401, "missing_api_key"},
      {{{"Authorization", "Bearer "}}, 401, "missing_api_key"},
      {{{"Authorization", "Basic ks_right"}}, 401, "missing_api_key"},
      {{{"Authorization", "Bearer ks_wrong"}}, 403, "invalid_api_key"},
      {{{"Authorization", "Bearer ks_right"}}, 200, nullptr},
  };
  for (const Case& c : cases) {
    HttpReply reply = sandbox.call("GET", "/domains", "", c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.headers["content-type"], "application/json");
    if (c.name) {
      EXPECT_EQ(Body(reply)["statusCode"], c.status);
      EXPECT_EQ(Body(reply)["name"], c.name);
    }
  }
  EXPECT_EQ(sandbox.call("GET", "/latest-version").body, R"({"version":"2.0.0"})");
  EXPECT_EQ(sandbox.call("GET", "/_sandbox/requests").status, 200);

  Sandbox open;  // without --api-key every non-empty key is good
  EXPECT_EQ(open.call("GET", "/domains", "", {{"Authorization", "Bearer anything"}}).status, 200);
  // This sandbox was given no --latest-version, so there is no version to answer with. The 404
  // also differs from the 401 that a key check would have given.
  EXPECT_EQ(open.call("GET", "/latest-version").status, 404);
}

// One row per resource family: what create needs, and a change that update must keep.
struct Family {
  // The collection's path. Items are addressed by appending "/" and the id, so it has no slash at
  // the end.
  std::string path;
  json create;
  json update;  // null: the family has no update
  // The member as the answer spells it, which may differ from the request: a contact property is
  // changed with "fallbackValue" and read back as "fallback_value". Both stay empty when update is
  // null, since they are then not read.
  std::string changed_member, changed_value;
  // False for API keys, whose row skips the read of a single item but still goes through create,
  // list and delete.
  bool has_get = true;
};

// All families run in turn against one sandbox, and each must end with an empty list. Create is
// tried twice, first with an empty object, so the later check for exactly one id also proves that
// the refused attempt stored nothing.
TEST(SandboxTest, CrudRoundTripForEveryFamily) {
  const Family families[] = {
      {"/broadcasts",
       {{"segmentId", "s"}, {"from", "a@example.com"}, {"subject", "Hi"}},
       {{"subject", "Bye"}},
       "subject",
       "Bye"},
      {"/contact-properties",
       {{"key", "plan"}, {"type", "string"}},
       {{"fallbackValue", "free"}},
       "fallback_value",
       "free"},
      {"/segments", {{"name", "Vip"}}, nullptr, "", ""},
      {"/audiences", {{"name", "Old"}}, nullptr, "", ""},
      {"/topics",
       {{"name", "News"}, {"defaultSubscription", "opt_in"}},
       {{"description", "Weekly"}},
       "description",
       "Weekly"},
      {"/domains", {{"name", "example.com"}}, {{"tls", "enforced"}}, "tls", "enforced"},
      {"/templates",
       {{"name", "Welcome"}, {"html", "<p>Hi</p>"}},
       {{"subject", "Hello"}},
       "subject",
       "Hello"},
      {"/webhooks",
       {{"endpoint", "https://example.com/hook"}, {"events", {"email.sent"}}},
       {{"status", "disabled"}},
       "status",
       "disabled"},
      {"/api-keys", {{"name", "ci"}}, nullptr, "", "", false},
  };
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant,
  // so an id that is merely 36 characters of hex and dashes does not pass. regex_match needs the
  // whole id to fit, and the missing-id default "" fails.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  Sandbox sandbox;
  for (const Family& f : families) {
    SCOPED_TRACE(f.path);
    Api(sandbox, "POST", f.path, json::object(), 422);  // required members are checked
    json created = Api(sandbox, "POST", f.path, f.create);
    std::string id = created.value("id", "");
    EXPECT_TRUE(std::regex_match(id, uuid_v4)) << created;
    EXPECT_EQ(Ids(Api(sandbox, "GET", f.path)), std::vector<std::string>{id});
    if (f.has_get) {
      json item = Api(sandbox, "GET", f.path + "/" + id);
      EXPECT_EQ(item["id"], id);
      EXPECT_TRUE(item["created_at"].is_string());
    }
    if (!f.update.is_null()) {
      Api(sandbox, "PATCH", f.path + "/" + id, f.update);
      // Reads the item again instead of trusting the PATCH answer, so a change that was echoed but
      // not stored is caught.
      EXPECT_EQ(Api(sandbox, "GET", f.path + "/" + id)[f.changed_member], f.changed_value);
    }
    EXPECT_EQ(Api(sandbox, "DELETE", f.path + "/" + id)["deleted"], true);
    // A repeated delete must say the item is gone rather than succeed again.
    json gone = Api(sandbox, "DELETE", f.path + "/" + id, nullptr, 404);
    EXPECT_EQ(gone["statusCode"], 404);
    EXPECT_EQ(gone["name"], "not_found");
    EXPECT_TRUE(Ids(Api(sandbox, "GET", f.path)).empty());
  }
}

// A contact can be named by id or by address. The test writes through one form and reads through
// the other, so both have to resolve to the same record.
TEST(SandboxTest, ContactsByAddressWithSegmentsAndTopics) {
  Sandbox sandbox;
  std::string contact = Api(sandbox, "POST", "/contacts", {{"email", "jo+x@example.com"}})["id"];
  Api(sandbox, "POST", "/contacts", {{"email", "jo+x@example.com"}}, 409);
  const std::string by_address = "/contacts/jo%2Bx%40example.com";
  Api(sandbox, "PATCH", by_address, {{"email", "jo+x@example.com"}, {"firstName", "Jo"}});
  EXPECT_EQ(Api(sandbox, "GET", "/contacts/" + contact)["first_name"], "Jo");

  std::string segment = Api(sandbox, "POST", "/segments", {{"name", "Vip"}})["id"];
  Api(sandbox, "POST", by_address + "/segments/" + segment);
  // The same path shape as reading one contact, but with a segment's id it answers with the list
  // of that segment's contacts. The route therefore has to tell the two kinds of id apart.
  EXPECT_EQ(Ids(Api(sandbox, "GET", "/contacts/" + segment)), std::vector<std::string>{contact});
  EXPECT_EQ(Ids(Api(sandbox, "GET", "/contacts/" + contact + "/segments")),
            std::vector<std::string>{segment});
  Api(sandbox, "DELETE", "/contacts/" + contact + "/segments/" + segment);
  // Removing a membership that no longer exists is a 404, although the contact and the segment are
  // both still there.
  Api(sandbox, "DELETE", "/contacts/" + contact + "/segments/" + segment, nullptr, 404);
  EXPECT_TRUE(Ids(Api(sandbox, "GET", "/contacts/" + segment)).empty());

  // The topic is created after the contact, which has made no choice about it, so the "opt_in"
  // read next has to come from the topic's default.
  std::string topic =
      Api(sandbox, "POST", "/topics", {{"name", "News"}, {"defaultSubscription", "opt_in"}})["id"];
  EXPECT_EQ(Api(sandbox, "GET", by_address + "/topics")["data"][0]["subscription"], "opt_in");
  // The braces nest as a "topics" array holding one object with two members. Dropping one pair
  // would change the JSON that is sent.
  Api(sandbox, "PATCH", by_address + "/topics", {{"topics", {{{"id", topic}, {"subscription", "opt_out"}}}}});
  EXPECT_EQ(Api(sandbox, "GET", "/contacts/" + contact + "/topics")["data"][0]["subscription"], "opt_out");
  Api(sandbox, "PATCH", by_address + "/topics", {{"topics", {{{"id", "nope"}, {"subscription", "opt_in"}}}}},
      404);

  // The contact is picked by the email query member, and the path segment is only a filler that
  // names nobody. The read by id afterwards shows that the right contact went.
  Api(sandbox, "DELETE", "/contacts/placeholder?email=jo%2Bx%40example.com");
  Api(sandbox, "GET", "/contacts/" + contact, nullptr, 404);
}

TEST(SandboxTest, TemplatesWebhooksAndKeysKeepTheirPlatformRules) {
  Sandbox sandbox;
  std::string tpl =
      Api(sandbox, "POST", "/templates", {{"name", "W"}, {"html", "<p/>"}, {"alias", "welcome"}})["id"];
  EXPECT_EQ(Api(sandbox, "GET", "/templates/welcome")["id"], tpl);
  // Publishes through the alias and checks the status through the id, so both names must reach one
  // template.
  Api(sandbox, "POST", "/templates/welcome/publish");
  EXPECT_EQ(Api(sandbox, "GET", "/templates/" + tpl)["status"], "published");
  std::string copy = Api(sandbox, "POST", "/templates/" + tpl + "/duplicate")["id"];
  EXPECT_NE(copy, tpl);
  EXPECT_EQ(Api(sandbox, "GET", "/templates/welcome")["id"], tpl);  // the alias stays with the original

  json hook =
      Api(sandbox, "POST", "/webhooks", {{"endpoint", "https://example.com/h"}, {"events", {"email.sent"}}});
  EXPECT_TRUE(hook["signing_secret"].get<std::string>().starts_with("whsec_"));

  json key = Api(sandbox, "POST", "/api-keys", {{"name", "ci"}});
  EXPECT_TRUE(key["token"].get<std::string>().starts_with("ks_"));
  // The whole list is searched as text, so the token would be found under whatever member it
  // appeared. It is given out in the answer to the create call and must not come back in a list.
  EXPECT_EQ(Api(sandbox, "GET", "/api-keys").dump().find(key["token"].get<std::string>()), std::string::npos);
}

TEST(SandboxTest, ListsPageNewestFirstWithCursors) {
  Sandbox sandbox;
  std::vector<std::string> made;
  for (int i = 0; i < 5; ++i)
    made.push_back(Api(sandbox, "POST", "/segments", {{"name", std::to_string(i)}})["id"]);
  // The ids in creation order 0 to 4, reversed, so newest[0] is the segment created last and
  // newest[4] the first one.
  const std::vector<std::string> newest(made.rbegin(), made.rend());

  json first = Api(sandbox, "GET", "/segments?limit=2");
  EXPECT_EQ(first["object"], "list");
  EXPECT_EQ(Ids(first), (std::vector<std::string>{newest[0], newest[1]}));
  EXPECT_EQ(first["has_more"], true);
  // The cursor itself is left out: after newest[1] comes newest[2]. With a limit of 2 the five
  // items split into pages of 2, 2 and 1, and has_more turns false on the last.
  json second = Api(sandbox, "GET", "/segments?limit=2&after=" + newest[1]);
  EXPECT_EQ(Ids(second), (std::vector<std::string>{newest[2], newest[3]}));
  EXPECT_EQ(second["has_more"], true);
  json last = Api(sandbox, "GET", "/segments?limit=2&after=" + newest[3]);
  EXPECT_EQ(Ids(last), std::vector<std::string>{newest[4]});
  EXPECT_EQ(last["has_more"], false);
  // Going back gives the two items next to the cursor, 2 and 3, still newest first, and not the
  // first two of the list. has_more here speaks of the newer items 0 and 1 that remain.
  json back = Api(sandbox, "GET", "/segments?limit=2&before=" + newest[4]);
  EXPECT_EQ(Ids(back), (std::vector<std::string>{newest[2], newest[3]}));
  EXPECT_EQ(back["has_more"], true);
  EXPECT_EQ(Ids(Api(sandbox, "GET", "/segments?limit=500")), newest);  // capped, not refused

  // In order: a limit below one, a limit that is no number, a cursor that names no item, and two
  // cursors at once.
  for (const char* query : {"limit=0", "limit=abc", "after=nope", "after=x&before=y"})
    EXPECT_EQ(Api(sandbox, "GET", std::string("/segments?") + query, nullptr, 422)["name"],
              "validation_error");
}

TEST(SandboxTest, JournalKeepsRequestsAsSent) {
  Sandbox sandbox;
  const std::string body = "{\"name\":\"caf\xc3\xa9 \\u003c&\"}";
  // The answer's status does not matter here. The path holds %2F, which decoded would read as a
  // further segment, and the query holds %20, so the checks below can tell raw text from decoded
  // text.
  sandbox.call("POST", "/segments/a%2Fb?limit=1&x=%20y", body,
               {{"Authorization", "Bearer k"}, {"X-Custom", "Value"}, {"Content-Type", "application/json"}});
  sandbox.call("GET", "/latest-version");
  json journal = sandbox.journal();
  ASSERT_EQ(journal.size(), 2u) << journal;
  const json& entry = journal[0];
  EXPECT_EQ(entry["method"], "POST");
  EXPECT_EQ(entry["path"], "/segments/a%2Fb");
  EXPECT_EQ(entry["query"], "limit=1&x=%20y");
  EXPECT_EQ(entry["body"], body);
  EXPECT_EQ(entry["headers"]["X-Custom"], "Value");
  EXPECT_EQ(entry["headers"]["Authorization"], "Bearer ****");  // keys are masked
  EXPECT_EQ(entry["headers"]["Content-Length"], std::to_string(body.size()));
  // REMOTE_ADDR is no header this client sent. cpp-httplib can add such an entry to a request's
  // headers, and the journal must show only what arrived.
  EXPECT_FALSE(entry["headers"].contains("REMOTE_ADDR"));
  EXPECT_EQ(journal[1]["path"], "/latest-version");

  sandbox.clearJournal();
  EXPECT_EQ(sandbox.journal(), json::array());
}

// An application that misspells a member sees it in the answer's header and in the journal; under
// --strict the request is refused instead.
TEST(SandboxTest, UnknownMembersWarnInTheAnswerAndTheJournal) {
  // Two unknown members of different kinds: "scheduled_at" resembles a known one, so its warning
  // names the right spelling, while "tagz" gets none. The json type sorts members by name, so they
  // are sent in the order the warning lists them.
  const json email = {{"from", "a@example.com"},
                      {"to", "b@example.com"},
                      {"subject", "Hi"},
                      {"scheduled_at", "in 1 hour"},
                      {"tagz", json::array()}};
  const std::string warning = R"(unknown member "scheduled_at" (the request spells it "scheduledAt"); )"
                              R"(unknown member "tagz")";
  Sandbox sandbox;
  std::map<std::string, std::string> headers = kAuth;
  headers["Idempotency-Key"] = "k1";
  for (int i = 0; i < 2; ++i) {  // the same answer again for the same key
    HttpReply sent = sandbox.call("POST", "/emails", email.dump(), headers);
    EXPECT_EQ(sent.status, 200) << sent.body;
    // The second round is a replay for the same key, so the warning must be kept with the stored
    // answer and not only produced when the body is first handled.
    EXPECT_EQ(sent.headers["sandbox-warning"], warning);
  }
  HttpReply plain = sandbox.call("POST", "/domains", R"({"name":"a.example"})", kAuth);
  EXPECT_EQ(plain.headers.count("sandbox-warning"), 0u);
  HttpReply clock = sandbox.call("POST", "/_sandbox/clock", R"({"advance_seconds":0,"advance":5})");
  EXPECT_EQ(clock.headers["sandbox-warning"], R"(unknown member "advance")");
  json journal = sandbox.journal();
  // Two emails and one domain make three entries. The call to the sandbox's own clock route is
  // warned about in its answer but is not journalled.
  ASSERT_EQ(journal.size(), 3u) << journal;
  EXPECT_EQ(journal[0]["warning"], warning);
  EXPECT_FALSE(journal[2].contains("warning")) << journal[2];

  Sandbox strict({"--strict"});
  HttpReply refused = strict.call("POST", "/domains", R"({"name":"a.example","dkim":true})", kAuth);
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(Body(refused)["message"], "Unknown `dkim` field.");
  EXPECT_EQ(refused.headers.count("sandbox-warning"), 0u);
}

TEST(SandboxTest, ScriptedFaultsAnswerTheNextRequestsInOrder) {
  Sandbox sandbox({"--latest-version", "1.0.0"});
  sandbox.scriptFaults(json::array({
      {{"status", 429}, {"headers", {{"Retry-After", "1"}}}, {"body", "slow down"}},
      {{"drop", true}},
      {{"status", 500}, {"body", "boom"}, {"delay_ms", 10}},
  }));
  HttpReply limited = sandbox.call("GET", "/domains", "", kAuth);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.headers["retry-after"], "1");
  EXPECT_EQ(limited.body, "slow down");
  // A dropped request gets no HTTP answer, which the harness reports as an exception rather than
  // as a status.
  EXPECT_THROW(sandbox.call("GET", "/domains", "", kAuth), std::runtime_error);
  HttpReply failed = sandbox.call("GET", "/latest-version");  // the release server is scripted too
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "boom");
  EXPECT_EQ(sandbox.call("GET", "/latest-version").body, R"({"version":"1.0.0"})");  // the queue is spent
  // Three scripted answers and one ordinary one: a request met by a fault is journalled too, even
  // the one whose connection was dropped.
  EXPECT_EQ(sandbox.journal().size(), 4u);

  EXPECT_EQ(sandbox.call("POST", "/_sandbox/faults", R"([{"status":"x"}])").status, 400);
  HttpReply notJson = sandbox.call("POST", "/_sandbox/faults", "not json");
  EXPECT_EQ(notJson.status, 400);
  EXPECT_EQ(Body(notJson)["message"], "The body is not valid JSON.");
}

TEST(SandboxTest, FaultRulesAnswerWhatTheyMatchAsManyTimesAsTheySay) {
  Sandbox sandbox;
  const std::string email = R"({"from":"a@example.com","to":"b@example.com","subject":"s","text":"t"})";
  sandbox.scriptFaults(json::array({
      {{"match", {{"method", "POST"}, {"path", "/emails"}}}, {"times", 2}, {"status", 503}, {"body", "busy"}},
      {{"match", {{"path", "/domains/*"}}}, {"drop", true}},
  }));
  // POST and GET alternate, so the six statuses show the rule's two uses spent by POST requests
  // only: 503, 200, 503, 200, then the third POST passes with 200. Had GET requests used it up,
  // the second POST would already have passed.
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    statuses.push_back(sandbox.call("POST", "/emails", email, kAuth).status);
    statuses.push_back(sandbox.call("GET", "/emails", "", kAuth).status);  // another method
  }
  EXPECT_EQ(statuses, (std::vector<int>{503, 200, 503, 200, 200, 200}));
  EXPECT_EQ(sandbox.call("GET", "/domains", "", kAuth).status, 200);  // * stands for one segment
  // This rule has no "times", so it does not run out, and no method, so GET and DELETE both meet
  // it.
  EXPECT_THROW(sandbox.call("GET", "/domains/x", "", kAuth), std::runtime_error);
  EXPECT_THROW(sandbox.call("DELETE", "/domains/y", "", kAuth), std::runtime_error);
  EXPECT_EQ(sandbox.call("GET", "/_sandbox/clock").status, 200);  // the sandbox's own routes never

  json listed = Body(sandbox.call("GET", "/_sandbox/faults"));
  ASSERT_EQ(listed["data"].size(), 2u);
  // Three POST requests fitted the rule, but it stops counting once its two uses are spent. It
  // stays in the list all the same.
  EXPECT_EQ(listed["data"][0]["matched"], 2);
  EXPECT_EQ(listed["data"][0]["fired"], 2);
  EXPECT_EQ(listed["data"][0]["body"], "busy");
  EXPECT_EQ(listed["data"][1]["fired"], 2);
  EXPECT_EQ(listed["pending"], 0);

  // A queued answer goes before the rules; forgetting drops both.
  sandbox.scriptFaults(json::array({{{"status", 418}}}));
  EXPECT_EQ(sandbox.call("GET", "/domains/x", "", kAuth).status, 418);
  EXPECT_EQ(sandbox.call("DELETE", "/_sandbox/faults").status, 204);
  // With the rules gone the request reaches the real route, which knows no such domain.
  EXPECT_EQ(sandbox.call("GET", "/domains/x", "", kAuth).status, 404);
  EXPECT_EQ(Body(sandbox.call("GET", "/_sandbox/faults"))["data"].size(), 0u);

  for (const char* bad :
       {R"({"times":0,"status":500})", R"({"times":1.5,"status":500})", R"({"probability":2,"status":500})",
        R"({"seed":"x","status":500})", R"({"match":"/emails","status":500})",
        R"({"match":{"path":"emails"}})", R"({"match":{"host":"x"}})", R"({"times":1,"statsu":500})"}) {
    HttpReply refused = sandbox.call("POST", "/_sandbox/faults", bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_NE(refused.body.find("bad fault rule"), std::string::npos) << bad << ": " << refused.body;
  }
  EXPECT_EQ(Body(sandbox.call("GET", "/_sandbox/faults"))["data"].size(), 0u);  // nothing half-taken
}

// The requests a seeded rule picks, run after run: the same seed, the same answers in the same order.
TEST(SandboxTest, SeededFaultRulePicksTheSameRequestsOnEveryRun) {
  // Each run starts its own sandbox, so the rule's sequence begins afresh. Reusing one would
  // continue with requests 65 to 128 and compare different stretches.
  auto run = [](int seed) {
    Sandbox sandbox;
    sandbox.scriptFaults(json::array(
        {{{"match", {{"path", "/domains"}}}, {"probability", 0.25}, {"seed", seed}, {"status", 500}}}));
    std::string picked;
    for (int i = 0; i < 64; ++i)
      picked += sandbox.call("GET", "/domains", "", kAuth).status == 500 ? 'x' : '.';
    return picked;
  };
  const std::string first = run(7);
  EXPECT_EQ(run(7), first);
  EXPECT_NE(run(8), first);
  // A probability of 0.25 over 64 requests gives about 16. The bounds accept 5 to 31, wide enough
  // for an uneven seed yet narrow enough to catch a rule that fires almost never or for half the
  // requests.
  const auto fired = std::count(first.begin(), first.end(), 'x');
  EXPECT_GT(fired, 4) << first;  // about 16 of 64
  EXPECT_LT(fired, 32) << first;
}

TEST(SandboxTest, SendHonoursIdempotencyKeyAndBatchIsAllOrNothing) {
  Sandbox sandbox;
  const json email = {{"from", "a@example.com"}, {"to", {"b@example.com"}}, {"subject", "Hi"}};
  // Returns the raw answer, so equal text means the same email id was given again. An empty key
  // leaves the header out instead of sending it empty.
  auto send = [&](const std::string& key) {
    std::map<std::string, std::string> headers = kAuth;
    if (!key.empty()) headers["Idempotency-Key"] = key;
    HttpReply reply = sandbox.call("POST", "/emails", email.dump(), headers);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body;
  };
  std::string first = send("order-1");
  EXPECT_EQ(send("order-1"), first);
  EXPECT_NE(send("order-2"), first);
  EXPECT_NE(send(""), send(""));
  // Five sends, four emails: the repeat of order-1 adds nothing, while order-2 and the two sends
  // without a key each add one.
  EXPECT_EQ(Api(sandbox, "GET", "/emails")["data"].size(), 4u);

  json batch = Api(sandbox, "POST", "/emails/batch", {{"emails", {email, email}}});
  EXPECT_EQ(batch["data"].size(), 2u);
  // The second email lacks a recipient and a subject. The count checked next is 4 + 2 = 6, from
  // the good batch alone; 7 would mean the valid half of this one was kept.
  Api(sandbox, "POST", "/emails/batch", {{"emails", {email, {{"from", "a@example.com"}}}}}, 422);
  EXPECT_EQ(Api(sandbox, "GET", "/emails")["data"].size(), 6u);
}

// What once answered 500 with the exception's text in an EXCEPTION_WHAT header, or ended the
// process: answered in the API's error shape, and the sandbox serves on.
TEST(SandboxTest, HostileBodiesGetTheErrorShapeAndTheSandboxServesOn) {
  Sandbox sandbox;
  // 2 MB nested a million deep, where the handlers copied it: enough to overflow a thread's stack.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  const std::string email = R"({"from":"a@example.com","subject":"s","to":)" + deep + "}";
  // Bodies nested too deep are refused as unreadable with 400. Those that nest normally but hold a
  // number too large for a double, or a value of the wrong type, get 422.
  struct Case {
    std::string target, body;
    int status;
  } cases[] = {
      {"/emails", email, 400},
      {"/_sandbox/seed", R"({"domains":[{"name":"a.example","x":)" + deep + "}]}", 400},
      {"/_sandbox/inbound", email, 400},
      {"/_sandbox/faults", R"([{"body":)" + deep + "}]", 400},
      {"/emails", R"({"from":"a@example.com","to":"b@example.com","subject":1e999999})", 422},
      {"/domains", R"({"name":)" + std::string(5000, '9') + "}", 422},
      {"/domains", R"({"name":5})", 422},
      {"/domains", R"({"name":"a.example","capabilities":[]})", 422},
      {"/_sandbox/clock", "[1]", 422},
  };
  // All rows share one sandbox, so each row after the first also shows that the process survived
  // the one before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body.substr(0, 60));
    HttpReply reply = sandbox.call("POST", c.target, c.body, kAuth);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_FALSE(reply.headers.count("exception_what")) << reply.headers["exception_what"];
    EXPECT_EQ(reply.headers["content-type"], "application/json");
    EXPECT_LT(reply.body.size(), 400u) << reply.body.substr(0, 400);  // no echo of the whole number
    json body = json::parse(reply.body, nullptr, false);
    EXPECT_EQ(body.value("statusCode", 0), c.status) << reply.body;
  }
  // Neither the seed call nor the refused domain requests left a domain behind.
  EXPECT_EQ(Api(sandbox, "GET", "/domains")["data"], json::array());
  EXPECT_EQ(sandbox.call("GET", "/_sandbox/state").status, 200);
}

// A value of the wrong type kept from an earlier run (the checks now refuse it at the door) once
// ended the process in the delivery or timer thread at every start: now it fails only the
// delivery or the timer that read it, with the reason, and the sandbox goes on.
TEST(SandboxTest, KeptValuesThatBreakAWorkerFailOnlyTheirDeliveryOrTimer) {
  TempDir data;
  // A due time of 0 makes both the delivery and the timer due as soon as the sandbox starts. The
  // number in signing_secret breaks the delivery when it is to be signed, and the number in the
  // broadcast's status breaks the timer.
  json snapshot = {
      {"version", 1},
      {"items",
       {{"webhooks",
         {{{"object", "webhook"},
           {"id", "w1"},
           {"endpoint", "http://127.0.0.1:9/hook"},
           {"events", {"email.sent"}},
           {"status", "enabled"},
           {"signing_secret", 5}}}},
        // Loads as a state may; running its timer reads a status that is no text.
        {"broadcasts", {{{"object", "broadcast"}, {"id", "b1"}, {"status", 5}}}}}},
      {"members", json::object()},
      {"subscriptions", json::object()},
      {"events", json::object()},
      {"deliveries",
       {{{"object", "delivery"},
         {"id", "d1"},
         {"message_id", "msg_1"},
         {"webhook_id", "w1"},
         {"endpoint", "http://127.0.0.1:9/hook"},
         {"event", "email.sent"},
         {"status", "pending"},
         {"next_due", 0},
         {"body", "{}"},
         {"attempts", json::array()}}}},
      {"ready", {{{"id", "d1"}, {"manual", false}}}},
      {"blobs", json::object()},
      {"timers", {{{"due", 0}, {"action", {{"kind", "send_broadcast"}, {"broadcast_id", "b1"}}}}}},
      {"clock_offset_ms", 0},
      {"changes", 7}};
  data.Write("state.json", snapshot.dump());
  // The data directory outlives the loop, while each Sandbox ends with its round, so the second
  // start loads whatever the first one left there.
  for (int start = 0; start < 2; ++start) {  // and again after a restart
    SCOPED_TRACE(start);
    Sandbox sandbox({"--data-dir", data.path()});
    json delivery = json::object();
    // The delivery fails on a worker thread, so the test polls: 200 rounds of 25 ms, about 5 s
    // plus the time of the calls.
    for (int i = 0; i < 200 && delivery.value("status", "") != "failed"; ++i) {
      json deliveries = json::parse(sandbox.call("GET", "/_sandbox/deliveries").body);
      if (!deliveries["data"].empty()) delivery = deliveries["data"][0];
      if (delivery.value("status", "") != "failed")
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(delivery.value("status", ""), "failed") << delivery;
    EXPECT_NE(delivery["attempts"].back()["error"].get<std::string>().find("could not attempt"),
              std::string::npos)
        << delivery;
    json state = json::parse(sandbox.call("GET", "/_sandbox/state").body);
    // Exactly one after each start: the failed timer is neither forgotten by the restart nor
    // recorded a second time.
    EXPECT_EQ(state["failed_timers"].size(), 1u) << state;
    EXPECT_EQ(Api(sandbox, "GET", "/webhooks")["data"].size(), 1u);
  }
}

TEST(SandboxTest, ServesTheReleaseFileAndItsDigest) {
  TempDir dir;
  dir.Write("release", "abc");
  Sandbox sandbox({"--release-file", dir.Path("release")});
  // One file is served under each platform's name, so the bodies are equal and only the name in
  // the digest line differs.
  for (std::string name : {"cli-linux-x64", "cli-windows-x64.exe"}) {
    HttpReply file = sandbox.call("GET", "/" + name);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "abc");
    // The SHA-256 of "abc", then two spaces, the file's name and a newline, which is the format
    // sha256sum reads with -c.
    EXPECT_EQ(sandbox.call("GET", "/" + name + ".sha256").body,
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  " + name + "\n");
  }
  EXPECT_EQ(sandbox.call("GET", "/latest-version").status, 404);
}

TEST(SandboxTest, RejectsBadOptionsWithStatusTwo) {
  // The rows cover an unknown option, a missing value, a value given to a flag, an unknown option
  // with a value, a port above 65535, an address that is not loopback and a file that does not
  // exist. The first row spells out its type because the loop deduces the element type from it;
  // bare braces give none.
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"},
                                        {"--port"},
                                        {"--strict=yes"},
                                        {"--bogus=1"},
                                        {"--port", "70000"},
                                        {"--host", "0.0.0.0"},
                                        {"--release-file", "/nonexistent/file"}}) {
    RunResult r = e2e::Run(args, {}, {.binary = KESTRO_SANDBOX_BIN});
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "");
    // One newline means a single line of message, without a usage text after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

using HarnessTest = E2ETest;

TEST_F(HarnessTest, RunGivesACleanEnvironmentAndCollectsBothStreams) {
  RunOptions sh{.binary = "/bin/sh"};
  // Covers the three things an override can do: add a variable, remove one that the harness sets
  // itself, and set one to empty, which must stay present as "EMPTY=".
  RunResult env = Run({"-c", "env"}, {{"EXTRA", "1"}, {"CI", kUnset}, {"EMPTY", ""}}, sh);
  EXPECT_EQ(env.status, 0);
  EXPECT_NE(env.out.find("HOME=" + TestHome().path() + "\n"), std::string::npos) << env.out;
  EXPECT_NE(env.out.find("APPDATA=" + TestHome().path() + "\n"), std::string::npos);
  EXPECT_NE(env.out.find("EXTRA=1\n"), std::string::npos);
  EXPECT_NE(env.out.find("EMPTY=\n"), std::string::npos);
  EXPECT_EQ(env.out.find("CI="), std::string::npos);
  // Without the override CI is set to true, which proves that the missing CI above was the work of
  // kUnset.
  EXPECT_NE(Run({"-c", "env"}, {}, sh).out.find("CI=true\n"), std::string::npos);

  // Far more than a pipe holds, on both streams at once.
  RunResult big = Run({"-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; exit 3"}, {}, sh);
  // The shell writes all of stdout before stderr. A harness that read stderr to its end first
  // would wait forever, as the child would be stuck on a full stdout pipe.
  EXPECT_EQ(big.out.size(), 3000000u);
  EXPECT_EQ(big.err.size(), 2000000u);
  EXPECT_EQ(big.status, 3);

  sh.stdin_text = std::string(1 << 20, 'x');
  // wc prints its count only at the end of its input, so Run must close the child's stdin after
  // writing. 1 << 20 is 1048576.
  EXPECT_EQ(Run({"-c", "wc -c"}, {}, sh).out, "1048576\n");
  // The shell kills itself, and a death by signal is reported as a shell would, 128 plus the
  // signal's number: 143 for SIGTERM.
  EXPECT_EQ(Run({"-c", "kill -TERM $$"}, {}, sh).status, 128 + 15);
}

}  // namespace
}  // namespace kestro::e2e::sandbox_test
