// The sandbox's web inbox as HTTP: the page and its policies, each e-mail's HTML under a policy
// that runs none of its scripts, the refusal of cross-site changes, the JSON list the page pages through, and
// the stream of changes. How the page behaves in a browser is tested in a browser.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "harness.h"

namespace kestro::e2e::inbox_test {
namespace {

using json = nlohmann::json;

const std::map<std::string, std::string> kAuth = {{"Authorization", "Bearer ks_test"}};

const std::string kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

json Api(const Sandbox& sandbox, const std::string& method, const std::string& target, const json& body) {
  HttpReply reply = sandbox.call(method, target, body.dump(), kAuth);
  EXPECT_EQ(reply.status, 200) << method << " " << target << ": " << reply.body;
  return json::parse(reply.body);
}

json Post(const Sandbox& sandbox, const std::string& target, int status) {
  HttpReply reply = sandbox.call("POST", target, "{}", {{"Content-Type", "application/json"}});
  EXPECT_EQ(reply.status, status) << target << ": " << reply.body;
  return json::parse(reply.body);
}

json Get(const Sandbox& sandbox, const std::string& target, int status = 200) {
  HttpReply reply = sandbox.call("GET", target);
  EXPECT_EQ(reply.status, status) << target << ": " << reply.body;
  return json::parse(reply.body);
}

std::vector<std::string> Subjects(const json& list) {
  std::vector<std::string> subjects;
  for (const json& row : list["data"]) subjects.push_back(row["subject"]);
  return subjects;
}

TEST(InboxTest, PageAndItsFilesCarryThePagePolicy) {
  Sandbox sandbox;
  struct Case {
    const char* target;
    const char* type;
  };
  const Case cases[] = {{"/_sandbox/", "text/html; charset=utf-8"},
                        {"/_sandbox/ui/app.js", "text/javascript; charset=utf-8"},
                        {"/_sandbox/ui/app.css", "text/css; charset=utf-8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpReply reply = sandbox.call("GET", c.target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers["content-type"], c.type);
    EXPECT_EQ(reply.headers["content-security-policy"], kPagePolicy);
    EXPECT_EQ(reply.headers["x-frame-options"], "DENY");
    EXPECT_EQ(reply.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(reply.headers["cache-control"], "no-store");
    EXPECT_FALSE(reply.body.empty());
  }
  // The policy forbids inline code: the page must hold none, or it would not run at all.
  std::string page = sandbox.call("GET", "/_sandbox/").body;
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(<script(?![^>]*\ssrc=)[^>]*>)"))) << "inline script";
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(<style|\sstyle=|\son[a-z]+=)")))
      << "inline style or handler";
  EXPECT_NE(page.find(R"(src="/_sandbox/ui/app.js")"), std::string::npos);

  HttpReply bare = sandbox.call("GET", "/_sandbox");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.headers["location"], "/_sandbox/");
  EXPECT_EQ(sandbox.call("GET", "/_sandbox/ui/missing.js").status, 404);
}

// The served document without the inbox's sizing script, which comes first; empty when it is missing.
std::string WithoutSizingScript(const std::string& body, size_t at = 0) {
  const size_t end = body.find("</script>", at);
  if (body.compare(at, 8, "<script>") != 0 || end == std::string::npos) return "";
  return body.substr(0, at) + body.substr(end + 9);
}

TEST(InboxTest, EmailHtmlIsServedUnderAPolicyWithoutItsScriptsFormsOrRemoteLoads) {
  Sandbox sandbox;
  const std::string html = R"(<script>parent.document.title="owned"</script><form action="http://x"></form>)"
                           R"(<img src="https://example.com/pixel.png">)";
  std::string rich =
      Api(sandbox, "POST", "/emails",
          {{"from", "a@example.com"}, {"to", "b@example.com"}, {"subject", "s"}, {"html", html}})["id"];
  std::string plain =
      Api(sandbox, "POST", "/emails",
          {{"from", "a@example.com"}, {"to", "b@example.com"}, {"subject", "s"}, {"text", "<b>x</b>"}})["id"];

  struct Case {
    std::string target;
    bool remoteImages;
  };
  const Case cases[] = {{"/_sandbox/emails/" + rich + "/html", false},
                        {"/_sandbox/emails/" + rich + "/html?images=1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpReply reply = sandbox.call("GET", c.target);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(reply.headers["x-content-type-options"], "nosniff");
    const std::string policy = reply.headers["content-security-policy"];
    EXPECT_TRUE(policy.starts_with("default-src 'none';")) << policy;
    // One script runs, the inbox's own, named by its hash: no 'unsafe-inline', no other source.
    EXPECT_TRUE(std::regex_search(policy, std::regex(R"(; script-src 'sha256-[A-Za-z0-9+/]{43}='(;|$))")))
        << policy;
    EXPECT_NE(policy.find("form-action 'none'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("; sandbox allow-scripts;"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("same-origin"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("http:") != std::string::npos, c.remoteImages) << policy;
    EXPECT_EQ(WithoutSizingScript(reply.body), html);
  }
  // Without an HTML part the text is shown, as text.
  std::string shown = sandbox.call("GET", "/_sandbox/emails/" + plain + "/html").body;
  EXPECT_NE(shown.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos) << shown;
  // Resource hints and nested frames make the browser connect before any policy is checked, and a
  // refresh navigates the frame; a client without scripts shows what <noscript> holds.
  std::string hinted =
      Api(sandbox, "POST", "/emails",
          {{"from", "a@example.com"},
           {"to", "b@example.com"},
           {"subject", "s"},
           {"html",
            "<LINK rel=preconnect href=//x><iframe/src=//x></iframe><linked><embed\nsrc=//x>"
            "<Meta http-equiv=refresh content=0;url=//x><metal><noscript>x</noscript>"}})["id"];
  EXPECT_EQ(WithoutSizingScript(sandbox.call("GET", "/_sandbox/emails/" + hinted + "/html").body),
            "<x-LINK rel=preconnect href=//x><x-iframe/src=//x></iframe><linked><x-embed\nsrc=//x>"
            "<x-Meta http-equiv=refresh content=0;url=//x><metal><x-noscript>x</noscript>");
  // The sizing script comes after a doctype, which must stay first, and before all else.
  const std::string typed = "\xEF\xBB\xBF \n<!doctype html><!-- <script>x</script>";
  std::string doctype =
      Api(sandbox, "POST", "/emails",
          {{"from", "a@example.com"}, {"to", "b@example.com"}, {"subject", "s"}, {"html", typed}})["id"];
  EXPECT_EQ(WithoutSizingScript(sandbox.call("GET", "/_sandbox/emails/" + doctype + "/html").body,
                                typed.find("<!--")),
            typed);
  EXPECT_EQ(sandbox.call("GET", "/_sandbox/emails/nope/html").status, 404);
}

TEST(InboxTest, AttachmentsDownloadWithoutRunningAsPagesOfTheSandbox) {
  Sandbox sandbox;
  json email = {
      {"from", "a@example.com"},
      {"to", "b@example.com"},
      {"subject", "s"},
      {"text", "t"},
      {"attachments",
       {{{"filename", "x.html"}, {"content_type", "text/html"}, {"content", "PHNjcmlwdD48L3NjcmlwdD4="}}}}};
  std::string id = Api(sandbox, "POST", "/emails", email)["id"];
  json one = Get(sandbox, "/_sandbox/emails/" + id);
  ASSERT_EQ(one["attachments"].size(), 1u);
  HttpReply file = sandbox.call("GET", one["attachments"][0]["href"]);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "<script></script>");
  EXPECT_EQ(file.headers["content-disposition"], "attachment");
  EXPECT_EQ(file.headers["content-security-policy"], "default-src 'none'; sandbox");
  EXPECT_EQ(file.headers["x-content-type-options"], "nosniff");
}

TEST(InboxTest, StateChangesFromAnotherSiteOrAsAFormAreRefused) {
  Sandbox sandbox;
  std::string id = Api(sandbox, "POST", "/emails",
                       {{"from", "a@example.com"},
                        {"to", "deliver@simulator.kestro.test"},
                        {"subject", "s"},
                        {"text", "t"}})["id"];
  const std::string own = "http://127.0.0.1:" + std::to_string(sandbox.port());
  const std::string foreign = "http://127.0.0.1:" + std::to_string(sandbox.port() + 1);
  const std::string json_type = "application/json";
  struct Case {
    std::map<std::string, std::string> headers;
    int status;
  };
  const Case cases[] = {
      {{}, 200},                                // kestro, curl, scripts: no Origin
      {{{"Content-Type", "text/plain"}}, 200},  // ... whatever their body type
      {{{"Origin", own}, {"Content-Type", json_type}}, 200},
      {{{"Origin", own}, {"Content-Type", "Application/JSON; charset=utf-8"}}, 200},
      {{{"Origin", foreign}, {"Content-Type", json_type}}, 403},
      {{{"Origin", "http://localhost:" + std::to_string(sandbox.port())}, {"Content-Type", json_type}}, 403},
      {{{"Origin", "null"}, {"Content-Type", json_type}}, 403},
      {{{"Origin", own}, {"Content-Type", "text/plain"}}, 403},
      {{{"Origin", own}, {"Content-Type", "application/x-www-form-urlencoded"}}, 403},
      {{{"Origin", own}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Content-Type", json_type}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}, {"Content-Type", json_type}}, 403},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Content-Type", "text/plain"}}, 403},
  };
  size_t accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.headers));
    HttpReply reply =
        sandbox.call("POST", "/_sandbox/emails/" + id + "/events", R"({"type":"email.opened"})", c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 403) {
      EXPECT_EQ(json::parse(reply.body)["name"], "cross_origin_refused");
    } else {
      ++accepted;
    }
  }
  EXPECT_EQ(Get(sandbox, "/_sandbox/emails/" + id + "/events")["data"].size(),
            2 + accepted);  // sent, delivered

  // Every changing route is covered, the server's own ones too; reading stays open.
  const std::map<std::string, std::string> attack = {{"Origin", foreign}, {"Content-Type", "text/plain"}};
  EXPECT_EQ(sandbox.call("DELETE", "/_sandbox/state", "", attack).status, 403);
  EXPECT_EQ(sandbox.call("POST", "/_sandbox/faults", R"({"status":500})", attack).status, 403);
  EXPECT_EQ(sandbox.call("DELETE", "/_sandbox/requests", "", attack).status, 403);
  EXPECT_EQ(sandbox.call("GET", "/_sandbox/state", "", attack).status, 200);
  EXPECT_EQ(Get(sandbox, "/_sandbox/emails?box=sent")["total"], 1);
}

TEST(InboxTest, ListsNewestFirstFilteredAndPagedByCursor) {
  Sandbox sandbox({"--delivery-delay", "3600"});
  json batch = json::array();
  for (int i = 0; i < 7; ++i)
    batch.push_back({{"from", "app@example.com"},
                     {"to", i % 2 ? "Odd <odd@example.com>" : "even@example.com"},
                     {"subject", "Order " + std::to_string(i)},
                     {"text", "t"}});
  Api(sandbox, "POST", "/emails/batch", {{"emails", batch}});

  json first = Get(sandbox, "/_sandbox/emails?limit=3");
  EXPECT_EQ(Subjects(first), (std::vector<std::string>{"Order 6", "Order 5", "Order 4"}));
  EXPECT_EQ(first["total"], 7);
  EXPECT_EQ(first["has_more"], true);
  json next = Get(sandbox, "/_sandbox/emails?limit=3&after=" + first["data"][2]["id"].get<std::string>());
  EXPECT_EQ(Subjects(next), (std::vector<std::string>{"Order 3", "Order 2", "Order 1"}));
  json last = Get(sandbox, "/_sandbox/emails?limit=3&after=" + next["data"][2]["id"].get<std::string>());
  EXPECT_EQ(Subjects(last), (std::vector<std::string>{"Order 0"}));
  EXPECT_EQ(last["has_more"], false);
  EXPECT_EQ(first["data"][0]["last_event"], "sent");

  struct Case {
    std::string query;
    std::vector<std::string> subjects;
  };
  const Case filters[] = {
      {"q=ODD", {"Order 5", "Order 3", "Order 1"}},  // a recipient, any case
      {"q=order%204", {"Order 4"}},                  // the subject
      {"q=nobody", {}},
      {"q=4%0Aapp", {}},  // the end of a subject and the start of a sender: no one member
  };
  for (const Case& c : filters) {
    json page = Get(sandbox, "/_sandbox/emails?" + c.query);
    EXPECT_EQ(Subjects(page), c.subjects) << c.query;
    EXPECT_EQ(page["total"], c.subjects.size()) << c.query;
  }
  json odd = Get(sandbox, "/_sandbox/emails?q=odd&limit=1");
  EXPECT_EQ(Subjects(Get(sandbox, "/_sandbox/emails?q=odd&after=" + odd["data"][0]["id"].get<std::string>())),
            (std::vector<std::string>{"Order 3", "Order 1"}));

  EXPECT_EQ(Subjects(Get(sandbox, "/_sandbox/emails?box=received")),
            (std::vector<std::string>{"Welcome to the sandbox"}));
  for (const char* bad : {"limit=0", "limit=1001", "limit=x", "after=nope", "box=spam"})
    EXPECT_EQ(Get(sandbox, std::string("/_sandbox/emails?") + bad, 422)["name"], "validation_error") << bad;
}

// Polls the deliveries of the e-mail until its delivery has `status`, for at most five seconds:
// deliveries run on a thread of their own.
json DeliveryOnceIt(const Sandbox& sandbox, const std::string& emailId, const std::string& status) {
  json one;
  for (int i = 0; i < 500; ++i) {
    one = Get(sandbox, "/_sandbox/emails/" + emailId);
    if (one["deliveries"].size() == 1 && one["deliveries"][0]["status"] == status) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(one["deliveries"][0]["status"], status) << one.dump();
  return one;
}

TEST(InboxTest, WebhooksShowFailedDeliveriesFirstAndNoSecrets) {
  Sandbox sandbox;
  std::string quiet = Api(sandbox, "POST", "/webhooks",
                          {{"endpoint", "http://127.0.0.1:1/quiet"}, {"events", {"email.opened"}}})["id"];
  std::string dead = Api(sandbox, "POST", "/webhooks",
                         {{"endpoint", "http://127.0.0.1:1/dead"}, {"events", {"email.delivered"}}})["id"];
  auto send = [&] {
    return Api(sandbox, "POST", "/emails",
               {{"from", "a@example.com"},
                {"to", "deliver@simulator.kestro.test"},
                {"subject", "s"},
                {"text", "t"}})["id"]
        .get<std::string>();
  };
  std::string older = send();
  DeliveryOnceIt(sandbox, older, "retrying");
  Api(sandbox, "POST", "/_sandbox/clock", {{"advance_seconds", 200000}});  // past every retry
  DeliveryOnceIt(sandbox, older, "failed");
  std::string newer = send();
  json one = DeliveryOnceIt(sandbox, newer, "retrying");
  EXPECT_EQ(one["box"], "sent");
  EXPECT_EQ(one["events"].back()["type"], "email.delivered");
  EXPECT_FALSE(one["deliveries"][0]["attempts"][0].contains("status_code"));  // no answer at all

  json hooks = Get(sandbox, "/_sandbox/webhooks")["data"];
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(hooks[0]["id"], dead);  // created second, shown first: it has failures
  EXPECT_EQ(hooks[1]["id"], quiet);
  std::vector<std::string> statuses, emails;
  for (const json& d : hooks[0]["deliveries"]) {
    statuses.push_back(d["status"]);
    emails.push_back(d["email_id"]);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"failed", "retrying"}));
  EXPECT_EQ(emails, (std::vector<std::string>{older, newer}));
  EXPECT_EQ(hooks[0]["counts"]["failed"], 1);
  EXPECT_EQ(hooks[0]["counts"]["retrying"], 1);
  EXPECT_EQ(hooks[0]["deliveries"][0]["email"], json({{"subject", "s"}, {"to", {"deliver@simulator.kestro.test"}}}));
  EXPECT_FALSE(hooks[0]["deliveries"][0].contains("next_attempt_at"));  // failed: no more retries
  EXPECT_TRUE(hooks[0]["deliveries"][1]["next_attempt_at"].is_string()) << hooks[0]["deliveries"][1];
  const std::string text = hooks.dump();
  EXPECT_EQ(text.find("whsec_"), std::string::npos) << "a signing secret is shown";

  // Paged in the same order, by the last webhook of the page before.
  json first = Get(sandbox, "/_sandbox/webhooks?limit=1");
  EXPECT_EQ(first["total"], 2);
  EXPECT_EQ(first["has_more"], true);
  ASSERT_EQ(first["data"].size(), 1u);
  EXPECT_EQ(first["data"][0]["id"], dead);
  json second = Get(sandbox, "/_sandbox/webhooks?limit=1&after=" + dead);
  EXPECT_EQ(second["has_more"], false);
  ASSERT_EQ(second["data"].size(), 1u);
  EXPECT_EQ(second["data"][0]["id"], quiet);
  EXPECT_EQ(second["data"][0]["total"], 0);
  json fewer = Get(sandbox, "/_sandbox/webhooks?deliveries=1")["data"][0];
  EXPECT_EQ(fewer["total"], 2);
  ASSERT_EQ(fewer["deliveries"].size(), 1u);
  EXPECT_EQ(fewer["deliveries"][0]["status"], "failed");
  for (const char* query : {"?after=nothing", "?limit=0", "?limit=x", "?deliveries=51", "?deliveries=-1"})
    EXPECT_EQ(Get(sandbox, std::string("/_sandbox/webhooks") + query, 422)["name"], "validation_error") << query;

  // One delivery whole, with the request its last attempt made.
  const std::string failedId = hooks[0]["deliveries"][0]["id"];
  json whole = Get(sandbox, "/_sandbox/deliveries/" + failedId);
  EXPECT_EQ(whole["request"]["method"], "POST");
  EXPECT_EQ(whole["request"]["url"], "http://127.0.0.1:1/dead");
  EXPECT_EQ(whole["request"]["headers"]["webhook-id"], whole["message_id"]);
  EXPECT_EQ(whole["request"]["headers"]["webhook-timestamp"],
            std::to_string(whole["attempts"].back()["timestamp"].get<std::int64_t>()));
  EXPECT_TRUE(whole["request"]["headers"]["webhook-signature"].get<std::string>().starts_with("v1,"));
  EXPECT_EQ(json::parse(whole["request"]["body"].get<std::string>())["type"], "email.delivered");
  EXPECT_EQ(Get(sandbox, "/_sandbox/deliveries/nothing", 404)["name"], "not_found");

  // The tab's buttons: the failed deliveries retried at once, the webhook disabled and enabled.
  EXPECT_EQ(Post(sandbox, "/_sandbox/webhooks/" + dead + "/retry", 202)["queued"], 1);
  EXPECT_EQ(Post(sandbox, "/_sandbox/webhooks/" + quiet + "/retry", 202)["queued"], 0);
  EXPECT_EQ(Post(sandbox, "/_sandbox/webhooks/" + dead + "/disable", 200)["status"], "disabled");
  EXPECT_EQ(json::parse(sandbox.call("GET", "/webhooks/" + dead, "", kAuth).body)["status"], "disabled");
  EXPECT_EQ(Post(sandbox, "/_sandbox/webhooks/" + dead + "/enable", 200)["status"], "enabled");
  for (const char* action : {"retry", "disable", "enable"})
    EXPECT_EQ(Post(sandbox, std::string("/_sandbox/webhooks/nothing/") + action, 404)["name"], "not_found");
}

// A client of the event stream on a bare socket: reads as the events come, never past a deadline.
class StreamReader {
 public:
  explicit StreamReader(int port, const std::string& headers = "",
                        const std::string& target = "/_sandbox/events/stream") {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "connect";
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAccept: text/event-stream\r\n" + headers + "\r\n";
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      ADD_FAILURE() << "send";
  }
  ~StreamReader() { close(fd_); }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Reads until the text so far contains `count` matches of `pattern`, for at most five seconds;
  // returns everything read.
  std::string ReadUntil(const std::regex& pattern, size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Matches(pattern) < count) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      text_.append(buffer, static_cast<size_t>(n));
    }
    return text_;
  }

 private:
  size_t Matches(const std::regex& pattern) const {
    return static_cast<size_t>(
        std::distance(std::sregex_iterator(text_.begin(), text_.end(), pattern), std::sregex_iterator()));
  }
  int fd_ = -1;
  std::string text_;
};

TEST(InboxTest, StreamTellsOfEachChangeAndNeverHoldsUpAStop) {
  Sandbox sandbox;
  const std::regex event(R"(data: \{"changes":(\d+)\}\n\n)");
  StreamReader reader(sandbox.port());
  std::string head = reader.ReadUntil(event, 1);
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  const std::uint64_t before = Get(sandbox, "/_sandbox/state")["changes"];

  Api(sandbox, "POST", "/emails",
      {{"from", "a@example.com"}, {"to", "b@example.com"}, {"subject", "s"}, {"text", "t"}});
  std::string text = reader.ReadUntil(event, 2);
  std::smatch last;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), event); it != std::sregex_iterator(); ++it)
    last = *it;
  ASSERT_FALSE(last.empty()) << text;
  EXPECT_GT(std::stoull(last[1]), before) << text;

  // Streams hold worker threads: past a few, the page is told to poll instead, and the API answers.
  // Readers that a browser does not mark as the inbox's own page get all places but the last.
  std::vector<std::unique_ptr<StreamReader>> more;
  for (int i = 0; i < 2; ++i) {
    more.push_back(std::make_unique<StreamReader>(sandbox.port()));
    more.back()->ReadUntil(event, 1);
  }
  // Read on bare sockets too: a stream let through would never end.
  const std::regex full("too_many_streams");
  StreamReader unmarked(sandbox.port());
  EXPECT_EQ(unmarked.ReadUntil(full, 1).rfind("HTTP/1.1 503", 0), 0u);
  const std::string page = "Sec-Fetch-Site: same-origin\r\n";
  more.push_back(std::make_unique<StreamReader>(sandbox.port(), page));
  EXPECT_NE(more.back()->ReadUntil(event, 1).find("HTTP/1.1 200"), std::string::npos) << "the page's place";
  StreamReader secondPage(sandbox.port(), page);
  EXPECT_EQ(secondPage.ReadUntil(full, 1).rfind("HTTP/1.1 503", 0), 0u);
  EXPECT_EQ(sandbox.call("GET", "/domains", "", kAuth).status, 200);
  // The sandbox goes with every stream still open: its destructor fails the test if SIGTERM does not stop it.
}

// A page of another site could otherwise hold every place of the stream and leave the inbox
// polling: a browser's read of the stream from another origin is refused at once.
TEST(InboxTest, StreamIsRefusedToOtherOrigins) {
  Sandbox sandbox;
  const std::string own = "http://127.0.0.1:" + std::to_string(sandbox.port());
  const std::string foreign = "http://127.0.0.1:" + std::to_string(sandbox.port() + 1);
  // Read on bare sockets: were a stream let through, a plain request would wait for its end.
  const std::string refused[] = {
      "Origin: " + foreign + "\r\n",  // an EventSource of another origin
      "Origin: null\r\n",
      "Origin: " + foreign + "\r\nSec-Fetch-Site: same-site\r\n",
      "Sec-Fetch-Site: same-site\r\n",  // no-cors loads: <img>, <script>, fetch(..., {mode: 'no-cors'})
      "Sec-Fetch-Site: cross-site\r\n",
  };
  for (const std::string& headers : refused) {
    for (const char* target : {"/_sandbox/events/stream", "/_sandbox/events/stream?x=1"}) {
      SCOPED_TRACE(headers + target);
      StreamReader reader(sandbox.port(), headers, target);
      std::string text = reader.ReadUntil(std::regex("cross_origin_refused"), 1);
      EXPECT_EQ(text.rfind("HTTP/1.1 403", 0), 0u) << text;
      EXPECT_NE(text.find("cross_origin_refused"), std::string::npos) << text;
    }
  }
  // All four places are still free: the refused ones took none.
  const std::regex event(R"(data: \{"changes":(\d+)\}\n\n)");
  const std::string marks[] = {"", "", "", "Origin: " + own + "\r\nSec-Fetch-Site: same-origin\r\n"};
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (const std::string& headers : marks) {
    readers.push_back(std::make_unique<StreamReader>(sandbox.port(), headers));
    EXPECT_NE(readers.back()->ReadUntil(event, 1).find("HTTP/1.1 200"), std::string::npos) << headers;
  }
}

}  // namespace
}  // namespace kestro::e2e::inbox_test
