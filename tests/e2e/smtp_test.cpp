// kestro-sandbox's SMTP listener, driven by clients nobody here wrote (Python's smtplib, swaks)
// and by a raw socket for what no client library sends: what a message becomes, AUTH and STARTTLS,
// the MIME shapes mail takes, and sessions that try to hurt the listener.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "harness.h"

namespace kestro::e2e::smtp_test {
namespace {

using json = nlohmann::json;

// Api sends this bearer key with every call, and it is used only on sandboxes started without
// --api-key. The per-key account test builds its own header instead, because there the key decides
// whose mail is read.
const std::map<std::string, std::string> kAuth = {{"Authorization", "Bearer ks_test"}};
// SetUp checks this path and Client runs it, so both must name the same interpreter.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kNoPython = "python3 is not installed: scripts/install-deps sandbox-test installs it";

// Port 0 leaves the choice of a free port to the system, so no test depends on a fixed one.
// Clients ask sandbox.smtpPort() for the port that was taken.
const std::vector<std::string> kSmtp = {"--smtp-port", "0"};

// The arguments are taken by value, so a caller's list, such as `keyed` or `tls` below, can be
// reused for the next sandbox without growing.
std::vector<std::string> With(std::vector<std::string> args) {
  args.insert(args.end(), kSmtp.begin(), kSmtp.end());
  return args;
}

// One plan of tests/e2e/smtp_client.py ("smtplib" or "raw"), and what it printed.
json Client(const Sandbox& sandbox, const std::string& kind, const json& plan) {
  // The listener's address travels in the environment and the plan as JSON on standard input. The
  // timeout has to cover messages of about 40 MB.
  RunResult r = e2e::Run({std::string(KESTRO_SOURCE_DIR) + "/tests/e2e/smtp_client.py", kind},
                         {{"KESTRO_SANDBOX_SMTP", "127.0.0.1:" + std::to_string(sandbox.smtpPort())}},
                         {.binary = kPython, .stdin_text = plan.dump(), .timeout = std::chrono::seconds(60)});
  EXPECT_EQ(r.status, 0) << r.err;
  // After a failed run the empty object makes Queued return an empty id. Session and Deliver need
  // a `replies` array, so there the conversion from null throws and fails the test.
  return r.status == 0 ? json::parse(r.out) : json::object();
}

// The e-mail id of a "250 2.0.0 Ok: queued as ID" reply; empty for any other.
std::string Queued(const json& answer) {
  // The match holds iterators into `reply`, which therefore has to be a named string that lives
  // until the id is copied out.
  std::smatch m;
  const std::string reply = answer.value("reply", "");
  // The client hands over the code and the text separately, so code 250 with the text "2.0.0 Ok:
  // queued as abc" gives "abc". A missing code counts as 0 and gives an empty id.
  return answer.value("code", 0) == 250 && std::regex_search(reply, m, std::regex("queued as (\\S+)"))
             ? m[1].str()
             : "";
}

// A null body, the default, sends none. Any status but 200 is recorded as a failure and gives
// null, so a caller that goes on reading sees empty values next to the failure already reported.
json Api(const Sandbox& sandbox, const std::string& method, const std::string& target,
         const json& body = nullptr) {
  HttpReply reply = sandbox.call(method, target, body.is_null() ? "" : body.dump(), kAuth);
  EXPECT_EQ(reply.status, 200) << method << " " << target << ": " << reply.body;
  return reply.status == 200 ? json::parse(reply.body) : json();
}

// This counts one page, so the result stops at 100. The before and after comparisons hold because
// each test stores far fewer e-mails than that.
size_t EmailCount(const Sandbox& sandbox) { return Api(sandbox, "GET", "/emails?limit=100")["data"].size(); }

// The replies of a raw session that sends `lines` (each with CRLF) at once.
std::vector<std::string> Session(const Sandbox& sandbox, const std::vector<std::string>& lines) {
  // The lines are joined into one string and sent as the single element of `send`: {"EHLO x",
  // "QUIT"} becomes "EHLO x\r\nQUIT\r\n". No command waits for the reply to the one before it.
  std::string all;
  for (const std::string& line : lines) all += line + "\r\n";
  return Client(sandbox, "raw", {{"send", {all}}})["replies"].get<std::vector<std::string>>();
}

// The bare session a message takes, pipelined: EHLO, MAIL, RCPT, DATA, the message, QUIT.
std::vector<std::string> Deliver(const Sandbox& sandbox, const std::string& message,
                                 const std::string& to = "bob@example.com") {
  // The message is passed without its last line end, since the "\r\n.\r\n" added here closes the
  // last line and the data. Nothing doubles a leading dot, so a caller who wants a line to start
  // with one after delivery must write two.
  return Client(sandbox, "raw",
                {{"send",
                  {"EHLO client.example\r\nMAIL FROM:<ada@example.com>\r\nRCPT TO:<" + to + ">\r\nDATA\r\n" +
                   message + "\r\n.\r\nQUIT\r\n"}}})["replies"]
      .get<std::vector<std::string>>();
}

// The reply to the message's DATA: the one before the 221 of QUIT.
std::string DataReply(const std::vector<std::string>& replies) {
  // Counting from the end makes the number of reply lines to EHLO irrelevant, but it holds only
  // for sessions whose last reply answers QUIT. Fewer than two replies give an empty string, which
  // fails every check made on it.
  return replies.size() >= 2 ? replies[replies.size() - 2] : "";
}

// Unlike Queued, this takes a raw reply line with the code still in front, and the whole line must
// match. "250 2.0.0 Ok: queued as abc" gives "abc"; any refusal gives an empty string.
std::string QueuedId(const std::string& reply) {
  std::smatch m;
  return std::regex_search(reply, m, std::regex("^250 2\\.0\\.0 Ok: queued as (\\S+)$")) ? m[1].str() : "";
}

// A skip in SetUp keeps the test body from running. It applies to every test on this fixture, so
// without Python the swaks and exec tests are skipped too, although they never call Client.
class SmtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kPython)) GTEST_SKIP() << kNoPython;
  }
};

// The envelope names bob@, carol@ and dave@, while the headers name bob@ and never@ in To and
// carol@ in Cc. The sandbox has to combine the two lists, and the checks below follow each address
// to where it ends up.
TEST_F(SmtpTest, SmtplibMessageBecomesTheEmailThePostWouldMake) {
  Sandbox sandbox(kSmtp);
  json answer =
      Client(sandbox, "smtplib",
             {{"login", {"app", "anything"}},
              {"sender", "bounces@example.com"},
              {"recipients", {"bob@example.com", "carol@example.com", "dave@example.com"}},
              {"message",
               {{"headers",
                 {{"From", "Ada Lovelace <ada@example.com>"},
                  {"To", "Bob <bob@example.com>, never@example.com"},
                  {"Cc", "carol@example.com"},
                  {"Reply-To", "replies@example.com"},
                  {"Subject", "Report \u2713 for J\u00f6rg"}}},
                {"text", "Plain body"},
                {"html", "<p>HTML body</p>"},
                {"attachments",
                 {{{"filename", "report.pdf"}, {"type", "application/pdf"}, {"content", "%PDF-1.4 x"}}}}}}});
  const std::string id = Queued(answer);
  // Everything after this looks the message up by its id, so the test stops here if there is none.
  ASSERT_NE(id, "") << answer;

  // Through the CLI, as an application's test would look at it.
  json email = sandbox.Json({"emails", "get", id});
  EXPECT_EQ(email["source"], "smtp");
  EXPECT_EQ(email["from"], "Ada Lovelace <ada@example.com>");
  // Who gets it is the envelope's: never@ is in the To header only, dave@ in the envelope only.
  EXPECT_EQ(email["to"], json::array({"Bob <bob@example.com>"}));
  // carol@ is in the envelope and in the Cc header, so she is a cc. dave@ is in the envelope but
  // in no header, which is what a blind copy looks like on the wire.
  EXPECT_EQ(email["cc"], json::array({"carol@example.com"}));
  EXPECT_EQ(email["bcc"], json::array({"dave@example.com"}));
  EXPECT_EQ(email["reply_to"], json::array({"replies@example.com"}));
  EXPECT_EQ(email["subject"], "Report \u2713 for J\u00f6rg");
  // The expected text ends in a line feed that the plan did not have: the body's last line end is
  // kept, and CRLF is stored as LF.
  EXPECT_EQ(email["text"], "Plain body\n");
  EXPECT_EQ(email["html"], "<p>HTML body</p>\n");
  ASSERT_EQ(email["attachments"].size(), 1u);
  const json& pdf = email["attachments"][0];
  EXPECT_EQ(pdf["filename"], "report.pdf");
  EXPECT_EQ(pdf["content_type"], "application/pdf");
  // `download_url` is absolute while call takes a path, so the sandbox's own address is cut off
  // the front. No key is sent: the download works without one.
  HttpReply bytes = sandbox.call("GET", pdf["download_url"].get<std::string>().substr(sandbox.url().size()));
  EXPECT_EQ(bytes.body, "%PDF-1.4 x");

  // The same e-mail sent through the API has the same members, but for the door it came by.
  json posted = Api(sandbox, "GET",
                    "/emails/" + Api(sandbox, "POST", "/emails",
                                     {{"from", "Ada Lovelace <ada@example.com>"},
                                      {"to", {"Bob <bob@example.com>"}},
                                      {"cc", {"carol@example.com"}},
                                      {"bcc", {"dave@example.com"}},
                                      {"replyTo", {"replies@example.com"}},
                                      {"subject", "Report"},
                                      {"text", "Plain body"},
                                      {"html", "<p>HTML body</p>"},
                                      {"attachments", {{{"filename", "r.pdf"}, {"content", "eA=="}}}}})["id"]
                                     .get<std::string>());
  // Only the names of the top-level members are compared, so the two e-mails may differ in subject
  // and attachment. A member added to one way in and not to the other makes the sets differ.
  std::set<std::string> apiMembers, smtpMembers;
  for (auto& [name, value] : posted.items()) apiMembers.insert(name);
  // This is read through the same API route as `posted`, not taken from the CLI's answer, so both
  // sets come from one source. It also needs a name, because items() refers to the object it was
  // called on.
  const json viaSmtp = Api(sandbox, "GET", "/emails/" + id);
  for (auto& [name, value] : viaSmtp.items())
    if (name != "source" && name != "raw") smtpMembers.insert(name);
  EXPECT_EQ(smtpMembers, apiMembers);

  // The message itself, as a download, and waited for like any e-mail.
  HttpReply raw =
      sandbox.call("GET", email["raw"]["download_url"].get<std::string>().substr(sandbox.url().size()));
  EXPECT_EQ(raw.headers["content-type"], "message/rfc822");
  EXPECT_EQ(raw.headers["content-disposition"], "attachment");
  // The download keeps the header as it was sent, with the check mark as =E2=9C=93 and spaces as
  // underscores, while the e-mail's `subject` above is the decoded text.
  EXPECT_NE(raw.body.find("Subject: Report =?utf-8?q?=E2=9C=93_for_J=C3=B6rg?="), std::string::npos)
      << raw.body.substr(0, 400);
  EXPECT_EQ(raw.body.size(), email["raw"]["size"]);
  // The inbox offers the same download, and shows the header fields the message came with.
  json inbox = json::parse(sandbox.call("GET", "/_sandbox/emails/" + id).body);
  // The inbox gives a path without a host and the API a full address, so the sandbox's address is
  // put in front before they are compared.
  EXPECT_EQ(sandbox.url() + inbox["raw"]["href"].get<std::string>(), email["raw"]["download_url"]);
  // The header fields are a list of [name, value] pairs with the values still encoded. A list can
  // hold a repeated field name and keep the order, and the search does not depend on the position.
  EXPECT_NE(std::find(inbox["raw"]["headers"].begin(), inbox["raw"]["headers"].end(),
                      json::array({"Subject", "Report =?utf-8?q?=E2=9C=93_for_J=C3=B6rg?="})),
            inbox["raw"]["headers"].end())
      << inbox["raw"]["headers"];
  HttpReply waited = sandbox.call("GET", "/_sandbox/wait?to=bob%40example.com&subject=Report&timeout=5");
  EXPECT_EQ(waited.status, 200) << waited.body;

  // Its lifecycle is the API's: sent, then delivered once the sandbox's clock moves on.
  sandbox.call("POST", "/_sandbox/clock", R"({"advance_seconds": 5})");
  std::vector<std::string> types;
  const json events = json::parse(sandbox.call("GET", "/_sandbox/emails/" + id + "/events").body);
  for (const json& event : events["data"]) types.push_back(event["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"email.sent", "email.delivered"}));
}

// Two messages at the edges of what the listener accepts: one with raw UTF-8 in addresses, headers
// and body, and one whose size comes from a large attachment.
TEST_F(SmtpTest, SmtputfEightBitAndAThirtyMegabyteMessage) {
  Sandbox sandbox(kSmtp);
  // SMTPUTF8: an address and headers in UTF-8, unencoded, as RFC 6532 lets them be.
  std::string utf8 =
      Queued(Client(sandbox, "smtplib",
                    {{"sender", "\u00e1d\u00e1m@example.com"},
                     {"recipients", {"zo\u00eb@example.com"}},
                     {"smtputf8", true},
                     {"raw",
                      "From: \u00c1d\u00e1m <\u00e1d\u00e1m@example.com>\r\nTo: zo\u00eb@example.com\r\n"
                      "Subject: Gr\u00fc\u00dfe \u65e5\u672c\r\nContent-Type: text/plain; "
                      "charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\nsch\u00f6n\r\n"}}));
  ASSERT_NE(utf8, "");
  json email = Api(sandbox, "GET", "/emails/" + utf8);
  EXPECT_EQ(email["from"], "\u00c1d\u00e1m <\u00e1d\u00e1m@example.com>");
  EXPECT_EQ(email["to"], json::array({"zo\u00eb@example.com"}));
  EXPECT_EQ(email["subject"], "Gr\u00fc\u00dfe \u65e5\u672c");
  // This raw message already ends in CRLF, so exactly one line feed is expected and no second one
  // for the end of the data.
  EXPECT_EQ(email["text"], "sch\u00f6n\n");

  // 22 MB of attachment is 30 MB of base64 on the wire, under the 40 MB SIZE.
  std::string big = Queued(
      Client(sandbox, "smtplib",
             {{"sender", "ada@example.com"},
              {"recipients", {"bob@example.com"}},
              {"message",
               {{"headers", {{"From", "ada@example.com"}, {"To", "bob@example.com"}, {"Subject", "Big"}}},
                {"text", "see attached"},
                {"attachments",
                 {{{"filename", "big.bin"},
                   {"type", "application/octet-stream"},
                   {"content", "0123456789abcdef"},
                   {"repeat", 22 << 16}}}}}}}));
  ASSERT_NE(big, "");
  json attachment = Api(sandbox, "GET", "/emails/" + big)["attachments"][0];
  // The plan repeats 16 bytes 22 << 16 = 1,441,792 times, which is 23,068,672 bytes or 22 << 20.
  // The size is that of the decoded attachment, not of its base64 form.
  EXPECT_EQ(attachment["size"], 22 << 20);
  // Base64 turns the attachment into 30,758,232 characters, still below 30 << 20 = 31,457,280. The
  // CRLF after every 76 characters adds about 809,000 more and takes the message over it, so the
  // size must count the octets as sent, line ends included.
  EXPECT_GT(Api(sandbox, "GET", "/emails/" + big)["raw"]["size"].get<size_t>(), size_t{30} << 20);
}

// A throwaway certificate for 127.0.0.1, its own issuer, which the client then trusts alone.
void MakeCertificate(const std::string& certPath, const std::string& keyPath) {
  // A new key for each call means that no private key has to be kept with the tests.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The stored number is one less than the version, so 2 means X.509 v3, the version that allows
  // the extension added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // The validity starts a minute in the past, so a small clock difference does not make the
  // certificate not yet valid, and it ends after an hour.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX context;
  // The context is an uninitialized struct on the stack. Its configuration database has to be
  // cleared before the extension code looks at it.
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  // TLS clients compare an IP address with the IP entries of the subject alternative name, so the
  // common name alone would not let a client that checks the host accept 127.0.0.1.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  // X509_add_ext stored a copy, so the extension is still owned here and has to be freed.
  X509_EXTENSION_free(san);
  // The signature covers everything set so far, so signing has to come last; a field changed
  // afterwards would make the certificate invalid.
  X509_sign(cert, key, EVP_sha256());
  FILE* out = std::fopen(certPath.c_str(), "w");
  PEM_write_X509(out, cert);
  std::fclose(out);
  out = std::fopen(keyPath.c_str(), "w");
  // No cipher and no passphrase are given, so the key is written unencrypted and the listener can
  // load it without asking.
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  // The certificate holds its own reference to the public key, so both objects are released here,
  // in either order.
  X509_free(cert);
  EVP_PKEY_free(key);
}

// Who may send: any password without --api-key, only the key with it, and with a certificate
// only inside STARTTLS.
TEST_F(SmtpTest, AuthTakesTheApiKeyAndWaitsForStarttls) {
  TempDir dir;
  MakeCertificate(dir.Path("cert.pem"), dir.Path("key.pem"));
  const std::vector<std::string> keyed = {"--api-key", "ks_smtp"};
  const std::vector<std::string> tls = {"--api-key",          "ks_smtp",   "--tls-cert",
                                        dir.Path("cert.pem"), "--tls-key", dir.Path("key.pem")};
  const json message = {
      {"headers", {{"From", "ada@example.com"}, {"To", "bob@example.com"}, {"Subject", "Hi"}}},
      {"text", "hi"}};
  // Each row gives the listener's options, what the client does and the code it ends with: 250 for
  // a queued message, 530 where a login is required first and 535 where the login was refused.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    json login;  // null: no AUTH
    bool starttls;
    int code;
  } cases[] = {
      {"no key: mail without AUTH", {}, nullptr, false, 250},
      {"no key: any password", {}, {"app", "whatever"}, false, 250},
      {"key: mail without AUTH", keyed, nullptr, false, 530},
      {"key: another password", keyed, {"app", "ks_other"}, false, 535},
      {"key: the key", keyed, {"any-user", "ks_smtp"}, false, 250},
      {"tls: the key inside STARTTLS", tls, {"app", "ks_smtp"}, true, 250},
      {"tls: a wrong key inside STARTTLS", tls, {"app", "nope"}, true, 535},
      {"tls: no AUTH inside STARTTLS", tls, nullptr, true, 530},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key and the certificate are start options, so every row needs a sandbox of its own.
    Sandbox sandbox(With(c.args));
    json plan = {{"sender", "ada@example.com"}, {"recipients", {"bob@example.com"}}, {"message", message}};
    // Leaving `login` out of the plan is what makes the client send no AUTH; a null member is
    // never passed on.
    if (!c.login.is_null()) plan["login"] = c.login;
    // The value is the certificate's path, not a flag: the client needs it to trust an issuer that
    // no system store knows.
    if (c.starttls) plan["starttls"] = dir.Path("cert.pem");
    json answer = Client(sandbox, "smtplib", plan);
    EXPECT_EQ(answer["code"], c.code) << answer;
  }

  // On the plain connection of a listener with a certificate, AUTH is neither offered nor taken.
  Sandbox sandbox(With(tls));
  std::vector<std::string> replies = Session(
      sandbox,
      {"EHLO x", "AUTH PLAIN " + std::string("AGFwcABrc19zbXRw"), "MAIL FROM:<a@example.com>", "QUIT"});
  std::string all;
  for (const std::string& r : replies) all += r + "\n";
  // A line feed was put after every reply, so this finds STARTTLS as the end of an EHLO line,
  // whether it is the last line of the answer or not.
  EXPECT_NE(all.find("STARTTLS\n"), std::string::npos) << all;
  // EHLO marks every line but its last with "250-" and the last with "250 ", so AUTH has to be
  // ruled out in both forms.
  EXPECT_EQ(all.find("250-AUTH"), std::string::npos) << all;
  EXPECT_EQ(all.find("250 AUTH"), std::string::npos) << all;
  // A command sent in the clear behind STARTTLS is never answered inside TLS as if sent there.
  json injected = Client(sandbox, "injection", {{"cafile", dir.Path("cert.pem")}});
  EXPECT_EQ(injected["starttls"], "220 2.0.0 Ready to start TLS");
  // The list is compared as a whole: a third reply would show that text received before the
  // handshake had been carried into the encrypted session.
  EXPECT_EQ(injected["replies"], json::array({"250 2.0.0 Ok", "221 2.0.0 Bye"}));
  // These two look at the plain session above, not at the injected one. The leading line feed ties
  // the code to the start of a reply: 538 refuses AUTH without encryption, and 530 refuses MAIL
  // without a login.
  EXPECT_NE(all.find("\n538 5.7.11"), std::string::npos) << all;
  EXPECT_NE(all.find("\n530 5.7.0"), std::string::npos) << all;
}

// One message per MIME shape, sent as a mail program would, and what the e-mail holds.
TEST_F(SmtpTest, MimeShapesMapOntoTheEmail) {
  // A single-part body keeps the line end that Deliver puts before the final dot, so
  // "Hello\r\nthere" is expected as "Hello\nthere\n". In a multipart, the line end before a
  // boundary belongs to the boundary, so a part reads "plain" with nothing after it, and "x,y" has
  // size 3.
  struct Case {
    std::string name, message;
    // Members left out are not checked. Attachment sizes count decoded bytes: b.zip is eight
    // base64 characters with two padding signs, so 6 - 2 = 4, and the inline image is twelve with
    // one, so 9 - 1 = 8.
    json expected;  // members the e-mail must have; {"refused": text} for a 554 naming text
  } cases[] = {
      {"plain text",
       "From: ada@example.com\r\nTo: bob@example.com\r\nSubject: plain\r\n\r\nHello\r\nthere",
       {{"subject", "plain"}, {"text", "Hello\nthere\n"}, {"attachments", json::array()}}},
      {"html only",
       "From: ada@example.com\r\nTo: bob@example.com\r\nSubject: html\r\nContent-Type: "
       "text/html\r\n\r\n<p>Hi</p>",
       {{"html", "<p>Hi</p>\n"}, {"text", "Hi"}}},
      {"alternative",
       "From: ada@example.com\r\nTo: bob@example.com\r\nSubject: alt\r\nMIME-Version: 1.0\r\n"
       "Content-Type: multipart/alternative; boundary=b1\r\n\r\n--b1\r\nContent-Type: "
       "text/plain\r\n\r\nplain\r\n"
       "--b1\r\nContent-Type: text/html\r\n\r\n<b>rich</b>\r\n--b1--",
       {{"text", "plain"}, {"html", "<b>rich</b>"}}},
      {"alternative inside mixed, with attachments",
       "From: ada@example.com\r\nTo: bob@example.com\r\nSubject: mixed\r\nMIME-Version: 1.0\r\n"
       "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\n"
       "Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\nContent-Type: "
       "text/plain\r\n\r\nplain\r\n"
       "--a\r\nContent-Type: text/html\r\n\r\n<i>rich</i>\r\n--a--\r\n"
       "--m\r\nContent-Type: text/csv; name=a.csv\r\nContent-Disposition: attachment; "
       "filename=a.csv\r\n\r\nx,y\r\n"
       "--m\r\nContent-Type: application/zip\r\nContent-Disposition: attachment; filename=\"b.zip\"\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\nUEsFBg==\r\n--m--",
       {{"text", "plain"},
        {"html", "<i>rich</i>"},
        {"attachments",
         {{{"filename", "a.csv"}, {"content_type", "text/csv"}, {"size", 3}},
          {{"filename", "b.zip"}, {"content_type", "application/zip"}, {"size", 4}}}}}},
      {"inline image",
       "From: ada@example.com\r\nTo: bob@example.com\r\nSubject: inline\r\nMIME-Version: 1.0\r\n"
       "Content-Type: multipart/related; boundary=r\r\n\r\n--r\r\nContent-Type: text/html\r\n\r\n"
       "<img src=\"cid:logo@x\">\r\n--r\r\nContent-Type: image/png\r\nContent-ID: <logo@x>\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--r--",
       {{"html", "<img src=\"cid:logo@x\">"},
        {"attachments",
         {{{"content_type", "image/png"},
           {"content_id", "logo@x"},
           {"content_disposition", "inline"},
           {"size", 8}}}}}},
      {"quoted-printable",
       "From: ada@example.com\r\nTo: bob@example.com\r\nSubject: qp\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=C3=A9 and a soft=\r\n break",
       {{"text", "caf\u00e9 and a soft break\n"}}},
      {"base64",
       "From: ada@example.com\r\nTo: bob@example.com\r\nSubject: b64\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\nwqFIb2xhIQ==",
       {{"text", "\u00a1Hola!"}}},
      {"ISO-8859-1",
       "From: =?ISO-8859-1?Q?J=F6rg?= <jorg@example.com>\r\nTo: bob@example.com\r\n"
       "Subject: =?ISO-8859-1?Q?Gr=FC=DFe?=\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=E9",
       {{"from", "J\u00f6rg <jorg@example.com>"}, {"subject", "Gr\u00fc\u00dfe"}, {"text", "caf\u00e9\n"}}},
      {"Shift_JIS",
       "From: ada@example.com\r\nTo: bob@example.com\r\nSubject: =?Shift_JIS?B?k/qWe4zq?=\r\n\r\nx",
       {{"subject", "\u65e5\u672c\u8a9e"}}},
      {"broken boundary",
       "From: ada@example.com\r\nTo: bob@example.com\r\nSubject: broken\r\nMIME-Version: 1.0\r\n"
       "Content-Type: multipart/mixed; boundary=expected\r\n\r\n--other\r\nContent-Type: "
       "text/plain\r\n\r\nx\r\n--other--",
       {{"refused", "boundary"}}},
  };
  Sandbox sandbox(kSmtp);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one sandbox and the accepted ones add up, so the count is taken again before
    // each.
    const size_t before = EmailCount(sandbox);
    const std::string reply = DataReply(Deliver(sandbox, c.message));
    if (c.expected.contains("refused")) {
      // A refused message must be named as such and leave no e-mail behind. With the broken
      // boundary, the header promises "expected" but the body only has "other", so no part can be
      // found.
      EXPECT_TRUE(reply.starts_with("554 5.6.0 ")) << reply;
      EXPECT_NE(reply.find(c.expected["refused"].get<std::string>()), std::string::npos) << reply;
      EXPECT_EQ(EmailCount(sandbox), before);
      continue;
    }
    const std::string id = QueuedId(reply);
    ASSERT_NE(id, "") << reply;
    json email = Api(sandbox, "GET", "/emails/" + id);
    for (auto& [name, value] : c.expected.items()) {
      if (name != "attachments") {
        EXPECT_EQ(email[name], value) << name;
        continue;
      }
      // The counts have to agree before the loop indexes both lists. Attachments are compared by
      // position, so they must come in the order of their parts.
      ASSERT_EQ(email[name].size(), value.size()) << email[name];
      for (size_t i = 0; i < value.size(); ++i)
        for (auto& [member, wanted] : value[i].items()) EXPECT_EQ(email[name][i][member], wanted) << member;
    }
  }
}

// Sessions that misbehave get the refusal a mail server gives, and change nothing.
TEST_F(SmtpTest, HostileSessionsAreRefusedAndBounded) {
  Sandbox sandbox(kSmtp);
  // The count is compared only once, at the end, so every refusal in between is covered by that
  // one check.
  const size_t before = EmailCount(sandbox);
  // For sessions where only the presence of a reply matters, not its place among the others.
  auto contains = [](const std::vector<std::string>& replies, const std::string& start) {
    return std::any_of(replies.begin(), replies.end(),
                       [&](const std::string& r) { return r.starts_with(start); });
  };

  // Commands before EHLO.
  EXPECT_EQ(
      Session(sandbox, {"MAIL FROM:<a@example.com>", "RCPT TO:<b@example.com>", "DATA", "QUIT"}),
      (std::vector<std::string>{"220 kestro-sandbox ESMTP ready", "503 5.5.1 Error: send HELO/EHLO first",
                                "503 5.5.1 Error: send HELO/EHLO first",
                                "503 5.5.1 Error: send HELO/EHLO first", "221 2.0.0 Bye"}));

  // 10,000 recipients, pipelined: 50 are taken, the rest refused, and past a thousand more the
  // session counts them as errors and is closed.
  std::vector<std::string> lines = {"EHLO x", "MAIL FROM:<a@example.com>"};
  for (int i = 0; i < 10000; ++i) lines.push_back("RCPT TO:<r" + std::to_string(i) + "@example.com>");
  // There is no QUIT: the listener has to end this session by itself, which the last reply shows.
  std::vector<std::string> replies = Session(sandbox, lines);
  EXPECT_EQ(std::count_if(replies.begin(), replies.end(), [](auto& r) { return r == "250 2.1.5 Ok"; }), 50);
  EXPECT_GE(std::count_if(replies.begin(), replies.end(), [](auto& r) { return r.starts_with("452 4.5.3"); }),
            1000);
  // back() on an empty vector is undefined, so the test stops here if nothing was answered.
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back(), "421 4.7.0 Error: too many errors");
  // 50 accepted recipients, about 1,000 refusals and a few replies around them stay below 1,100.
  // Answering every command would give more than 10,000.
  EXPECT_LT(replies.size(), 1100u);

  // A message larger than SIZE, announced and not.
  EXPECT_TRUE(
      contains(Session(sandbox, {"EHLO x", "MAIL FROM:<a@example.com> SIZE=41943041", "QUIT"}), "552 5.3.4"));
  // The limit is 40 << 20 = 41,943,040 octets, so the SIZE announced above was one octet too many.
  // This message announces nothing and has to be caught while it arrives.
  std::string huge = "Subject: big\r\n\r\n";
  // Lines of 900 octets stay under the limit of 998, so it is the size that gets the message
  // refused and not the length of a line.
  const std::string line(900, 'x');
  while (huge.size() <= (size_t{40} << 20)) huge += line + "\r\n";
  // The refusal is the last reply but one, so the listener has to read the oversized data to its
  // end and still answer QUIT.
  EXPECT_TRUE(DataReply(Deliver(sandbox, huge)).starts_with("552 5.3.4"));

  // Lines past their limits: a message line over 998 octets, a command over 4 KB.
  EXPECT_EQ(DataReply(Deliver(sandbox, "Subject: long\r\n\r\n" + std::string(999, 'y'))),
            "500 5.5.2 Error: message line too long (at most 998 octets a line, RFC 5322)");
  // One octet less than the refused line is accepted. This is the first of the two e-mails the
  // final count expects.
  EXPECT_TRUE(
      DataReply(Deliver(sandbox, "Subject: fits\r\n\r\n" + std::string(998, 'y'))).starts_with("250 "));
  EXPECT_TRUE(contains(Session(sandbox, {"EHLO " + std::string(5000, 'h'), "QUIT"}),
                       "500 5.5.2 Error: command line too long"));

  // A NUL in a header.
  const char nul[] = "Subject: a\0b\r\nFrom: ada@example.com\r\n\r\nx";
  // The string is built from the array and its size, since a constructor that takes only a pointer
  // would stop at the NUL. The subtracted one is the literal's own terminator.
  EXPECT_EQ(DataReply(Deliver(sandbox, std::string(nul, sizeof nul - 1))),
            "554 5.6.0 Error: message refused: the header section holds a NUL octet");

  // A bare LF never ends the data (another server would read a second message there); a dot
  // that starts a line is taken off.
  std::string smuggled = DataReply(Deliver(sandbox,
                                           "From: ada@example.com\r\nTo: bob@example.com\r\nSubject: "
                                           "one\r\n\r\nfirst\n.\nMAIL FROM:<x@example.com>\r\n..dot"));
  ASSERT_NE(QueuedId(smuggled), "") << smuggled;
  // The dot alone between two bare LFs is removed like any leading dot, which leaves an empty
  // line. The MAIL FROM line stays part of the text, and "..dot" becomes ".dot".
  EXPECT_EQ(Api(sandbox, "GET", "/emails/" + QueuedId(smuggled))["text"],
            "first\n\nMAIL FROM:<x@example.com>\n.dot\n");
  EXPECT_EQ(EmailCount(sandbox), before + 2);  // the one that fits 998 octets, and this one
}

TEST_F(SmtpTest, SilentClientsAndTooManyConnectionsAre421) {
  // The tests' short idle time; the listener's own is 60 s.
  setenv("KESTRO_SANDBOX_SMTP_IDLE_MS", "300", 1);
  // The variable is set only around this constructor, so the second sandbox below starts with the
  // usual idle time.
  Sandbox sandbox(kSmtp);
  unsetenv("KESTRO_SANDBOX_SMTP_IDLE_MS");
  // The session stops after MAIL without QUIT, so the last reply is what the listener says when
  // nothing more comes.
  EXPECT_EQ(Client(sandbox, "raw", {{"send", {"EHLO x\r\nMAIL FROM:<a@example.com>\r\n"}}})["replies"].back(),
            "421 4.4.2 Idle for too long, closing connection");
  // In the middle of a message too.
  EXPECT_EQ(Client(sandbox, "raw",
                   {{"send",
                     {"EHLO x\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.com>\r\n"
                      "DATA\r\nSubject: slow\r\n"}}})["replies"]
                .back(),
            "421 4.4.2 Idle for too long, closing connection");

  // A second sandbox with the long idle time: its connections stay silent while the others are
  // opened and must not be closed for that.
  Sandbox busy(kSmtp);
  auto openConnection = [&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(busy.smtpPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Without a limit on receiving, a reply that never comes would hang the test. After 10 seconds
    // recv fails and greeting returns an empty string.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
  };
  // One recv is enough for the short single lines expected here. A closed connection, an error and
  // a timeout all give an empty string, which matches none of the expected replies.
  auto greeting = [](int fd) {
    char buffer[256];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  };
  std::vector<int> open;
  // Each greeting is read before the next connection is opened. This proves that the session was
  // admitted, and leaves nothing unread, so the next text on the socket is the shutdown notice.
  for (int i = 0; i < 32; ++i) {
    open.push_back(openConnection());
    EXPECT_EQ(greeting(open.back()), "220 kestro-sandbox ESMTP ready\r\n");
  }
  // With 32 sessions open, the 33rd connection is still accepted but gets a refusal in place of
  // the greeting.
  int extra = openConnection();
  EXPECT_EQ(greeting(extra), "421 4.7.0 Too many connections, try again later\r\n");
  close(extra);
  // A stop answers every open session before the sandbox ends.
  EXPECT_EQ(busy.Terminate(), 0);
  // The sandbox has already exited, but what it sent waits in the receive buffers of these
  // sockets, so it can still be read.
  for (int fd : open) {
    EXPECT_EQ(greeting(fd), "421 4.3.2 Service shutting down, closing connection\r\n");
    close(fd);
  }
}

// Deliver's envelope sender is at example.com, and only the From header has the unverified domain.
// The refusal names the header's domain and comes as the reply to the data, when the headers have
// been read.
TEST_F(SmtpTest, StrictRefusesAnUnverifiedSenderDomain) {
  Sandbox sandbox(With({"--strict"}));
  EXPECT_EQ(DataReply(Deliver(sandbox,
                              "From: ada@unverified.example\r\nTo: bob@example.com\r\nSubject: s\r\n\r\nx")),
            "550 5.7.1 Error: The unverified.example domain is not verified. Add and verify it with `kestro "
            "domains`, or in the sandbox with POST /_sandbox/domains/{id}/verify.");
}

// With an account per key, the AUTH password is a key: the mail goes to its account, and
// without AUTH to the default one.
TEST_F(SmtpTest, TheAuthPasswordPicksTheKeysAccount) {
  Sandbox sandbox(With({"--accounts", "per-key"}));
  const json plan = {{"sender", "ada@example.com"},
                     {"recipients", {"bob@example.com"}},
                     {"message", {{"headers", {{"From", "ada@example.com"}, {"To", "bob@example.com"},
                                               {"Subject", "for alpha"}}},
                                  {"text", "hi"}}}};
  // Both messages start as copies of one plan. This one differs by its login, the other by its
  // subject and by having none.
  json alpha = plan;
  alpha["login"] = {"app", "alpha"};
  const std::string sent = Queued(Client(sandbox, "smtplib", alpha));
  ASSERT_FALSE(sent.empty());
  json anonymous = plan;
  anonymous["message"]["headers"]["Subject"] = "for nobody";
  ASSERT_FALSE(Queued(Client(sandbox, "smtplib", anonymous)).empty());

  // Api would send the fixed test key and so read a different account. Here the bearer key is the
  // account whose mail is listed.
  auto subjects = [&](const std::string& key) {
    HttpReply r = sandbox.call("GET", "/emails?limit=100", "", {{"Authorization", "Bearer " + key}});
    const json list = json::parse(r.body);
    std::vector<std::string> out;
    for (const json& e : list["data"]) out.push_back(e.value("subject", ""));
    return out;
  };
  // The whole list is compared, so it also shows that the mail sent without AUTH did not reach
  // this account.
  EXPECT_EQ(subjects("alpha"), std::vector<std::string>{"for alpha"});
  // Its message downloads without a key, as the inbox fetches it.
  HttpReply email = sandbox.call("GET", "/emails/" + sent, "", {{"Authorization", "Bearer alpha"}});
  // Only the path from "/_sandbox/" on is used, since call adds the sandbox's address itself.
  const std::string url = json::parse(email.body)["raw"]["download_url"];
  HttpReply raw = sandbox.call("GET", url.substr(url.find("/_sandbox/")));
  EXPECT_EQ(raw.status, 200) << url;
  EXPECT_NE(raw.body.find("Subject: for alpha"), std::string::npos) << raw.body;
  // A key that has sent nothing has an empty account and is not refused.
  EXPECT_TRUE(subjects("beta").empty());
  // The default account, which the sandbox's own routes reach without a key.
  HttpReply mine = sandbox.call("GET", "/_sandbox/wait?box=sent&subject=for%20nobody&timeout=1");
  EXPECT_EQ(mine.status, 200) << mine.body;
  // The message for alpha was stored long before this, so the 408 after one second means that the
  // default account does not hold it, not that it was late.
  HttpReply theirs = sandbox.call("GET", "/_sandbox/wait?box=sent&subject=for%20alpha&timeout=1");
  EXPECT_EQ(theirs.status, 408) << theirs.body;
}

TEST_F(SmtpTest, SwaksSendsWithAuthAndAnAttachment) {
  if (!std::filesystem::exists("/usr/bin/swaks"))
    GTEST_SKIP() << "swaks is not installed: scripts/install-deps sandbox-test installs it";
  Sandbox sandbox(kSmtp);
  TempDir dir;
  dir.Write("notes.txt", "swaks was here\n");
  // The listener has no --api-key, so any password will do. The attachment's type and name have to
  // come before --attach, as they apply to the one that follows, and "@" makes swaks read the
  // content from the file.
  RunResult r = e2e::Run({"-4",
                          "--server",
                          "127.0.0.1",
                          "--port",
                          std::to_string(sandbox.smtpPort()),
                          "--auth",
                          "LOGIN",
                          "--auth-user",
                          "app",
                          "--auth-password",
                          "secret",
                          "--from",
                          "ada@example.com",
                          "--to",
                          "bob@example.com",
                          "--header",
                          "Subject: from swaks",
                          "--body",
                          "the body",
                          "--attach-type",
                          "text/plain",
                          "--attach-name",
                          "notes.txt",
                          "--attach",
                          "@" + dir.Path("notes.txt")},
                         {}, {.binary = "/usr/bin/swaks"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::smatch m;
  // swaks prints the whole SMTP dialogue on standard output, so the id is taken from the server's
  // reply in it.
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("queued as (\\S+)"))) << r.out;
  json email = sandbox.Json({"emails", "get", m[1].str()});
  EXPECT_EQ(email["subject"], "from swaks");
  EXPECT_EQ(email["text"], "the body");
  ASSERT_EQ(email["attachments"].size(), 1u);
  EXPECT_EQ(email["attachments"][0]["filename"], "notes.txt");
  // "swaks was here" is 14 characters, and the line feed makes 15: the file arrives with its last
  // line end.
  EXPECT_EQ(email["attachments"][0]["size"], 15);
}

// The message is kept in the data folder with the e-mail (every change read back, as the
// harness's sandboxes verify), and downloads the same after a restart.
TEST_F(SmtpTest, TheMessageSurvivesARestart) {
  TempDir dir;
  // Both are declared outside the block, because they have to outlive the first sandbox.
  std::string id, before;
  {
    // The block makes sure that the first sandbox is gone before the second one opens the same
    // folder.
    Sandbox sandbox(With({"--data-dir", dir.Path("data")}));
    id = QueuedId(DataReply(
        Deliver(sandbox, "From: ada@example.com\r\nTo: bob@example.com\r\nSubject: kept\r\n\r\nx")));
    ASSERT_NE(id, "");
    before = sandbox
                 .call("GET", "/_sandbox/attachments/emails/" + id + "/" +
                                  Api(sandbox, "GET", "/emails/" + id)["raw"]["id"].get<std::string>())
                 .body;
    EXPECT_EQ(sandbox.Terminate(), 0);
  }
  // This sandbox is started without --smtp-port: mail that came by SMTP has to be readable when no
  // listener runs.
  Sandbox again({"--data-dir", dir.Path("data")});
  json email = Api(again, "GET", "/emails/" + id);
  EXPECT_EQ(email["source"], "smtp");
  EXPECT_EQ(
      again.call("GET", "/_sandbox/attachments/emails/" + id + "/" + email["raw"]["id"].get<std::string>())
          .body,
      before);
  // Two equal error pages would also pass the comparison above, so this checks that the download
  // was the message.
  EXPECT_NE(before.find("Subject: kept"), std::string::npos);
}

TEST_F(SmtpTest, ExecTellsTheCommandWhereTheListenerIs) {
  // The shell started by exec expands the variable, not the test, so the output shows what the
  // command's environment holds.
  RunResult r = e2e::Run({"exec", "--smtp-port", "0", "--", "/bin/sh", "-c", "echo \"$KESTRO_SANDBOX_SMTP\""},
                         {}, {.binary = KESTRO_SANDBOX_BIN});
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole output has to match, so nothing of the sandbox's own may be mixed into the command's
  // standard output.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("127\\.0\\.0\\.1:[0-9]+\n"))) << r.out;
}

}  // namespace
}  // namespace kestro::e2e::smtp_test
