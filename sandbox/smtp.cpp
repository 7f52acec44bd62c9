/*
 * Runs an SMTP listener: one thread takes connections, and each one it admits gets a detached
 * thread that holds the conversation to its end. Bytes enter through Fill, ReadLine cuts them into
 * lines, Command picks the handler, and answers gather in a buffer that is sent before the next
 * wait for input. A message needs a greeting, MAIL, RCPT and DATA in that order; Deliver then
 * parses it and stores it through an account's Api. The session count and the two stop flags
 * connect these threads with Stop. Bind comes before Start, since the acceptor polls the socket
 * Bind opened.
 */
#include "smtp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ascii.h"
#include "base64.h"
#include "mime.h"
#include "net.h"
#include "routes.h"

namespace kestro::sandbox {

namespace {

using Clock = net::Clock;

// The longest a thread waits before it looks at the stop flags again; it also bounds the write
// that turns away a surplus connection.
constexpr auto kSlice = std::chrono::milliseconds(100);
constexpr auto kTlsHandshake = std::chrono::seconds(10);
// Past this many recipients beyond the limit, each more one counts as an error.
constexpr size_t kRecipientOvershoot = 1000;
// Errors a session may make before it is closed: a client that goes on after them is broken or hostile.
constexpr int kMaxErrors = 20;
constexpr const char* kName = "kestro-sandbox";

// The cast to unsigned char is needed because toupper is undefined for negative values, which
// bytes above 127 would be where char is signed.
std::string UpperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// `word` must be given in upper case, since only the line is raised: "mail from:<a@b>" matches
// "MAIL FROM:". A true result also promises that the line is at least as long as the word, which
// the callers' substr relies on.
bool StartsWithWord(const std::string& line, std::string_view word) {
  if (line.size() < word.size()) return false;
  return UpperCase(line.substr(0, word.size())) == word;
}

// Replies are one line: a message from the API must not start a second one.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

// "<a@b.example> SIZE=12 BODY=8BITMIME" after "MAIL FROM:": the path and its parameters.
bool ParsePath(std::string rest, std::string& path, std::vector<std::string>& params) {
  // With " <@a,@b:user@c> SIZE=12" the text between the brackets is "@a,@b:user@c", the path
  // becomes "user@c" and params gets "SIZE=12". An empty path "<>" passes here, and the callers
  // decide whether they allow it.
  size_t start = rest.find_first_not_of(' ');
  if (start == std::string::npos || rest[start] != '<') return false;
  size_t end = rest.find('>', start);
  if (end == std::string::npos) return false;
  path = rest.substr(start + 1, end - start - 1);
  // A source route ("@a,@b:user@c") is kept for its mailbox only (RFC 5321 4.1.2).
  if (path.starts_with("@")) {
    size_t colon = path.find(':');
    if (colon == std::string::npos) return false;
    path = path.substr(colon + 1);
  }
  std::string tail = rest.substr(end + 1);
  // Splits the tail at spaces; runs of spaces yield no empty parameters, because each turn starts
  // at the next character that is not a space.
  size_t at = 0;
  while (at < tail.size()) {
    size_t from = tail.find_first_not_of(' ', at);
    if (from == std::string::npos) break;
    size_t to = tail.find(' ', from);
    params.push_back(tail.substr(from, to == std::string::npos ? std::string::npos : to - from));
    at = to == std::string::npos ? tail.size() : to;
  }
  return true;
}

// A rough check, not the full address grammar: something must stand on both sides of the last "@".
// "a@b" passes, "@b" fails with at == 0, and "a@" fails because at + 1 is the size.
bool PlausibleMailbox(const std::string& address) {
  size_t at = address.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == address.size()) return false;
  return std::none_of(address.begin(), address.end(),
                      [](char c) { return c == ' ' || c == '<' || c == '>' || c == '\0' || c == ','; });
}

}  // namespace

bool SmtpPasswordAccepted(const SmtpOptions& options, const std::string& password) {
  if (options.apiKey.empty()) return !password.empty();
  // Compared in time that does not depend on where they differ.
  if (password.size() != options.apiKey.size()) return false;
  // Each pair of bytes is XORed and the results are or'ed together, so one unequal pair leaves a
  // bit set for good: 'a' ^ 'b' is 3. The lengths must be equal before this loop, which indexes
  // the key by the password's length.
  unsigned char differ = 0;
  for (size_t i = 0; i < password.size(); ++i)
    differ |= static_cast<unsigned char>(password[i] ^ options.apiKey[i]);
  return differ == 0;
}

// State shared by the caller's thread, the acceptor and the sessions. Sessions hold references
// into it, so it may be destroyed only once `sessions` is back at 0, which Stop waits for and the
// server's destructor ensures.
struct SmtpServer::Impl {
  SmtpOptions options;
  SmtpAccounts accounts;
  int listening = -1;
  SSL_CTX* tls = nullptr;
  std::string hostName;
  std::atomic<bool> closing{false};  // sessions answer 421 at their next look
  std::atomic<bool> halted{false};   // every wait of every session ends at once
  std::thread acceptor;
  std::mutex mu;
  std::condition_variable ended;
  int sessions = 0;  // guarded by mu

  Impl(SmtpOptions o, SmtpAccounts a) : options(std::move(o)), accounts(std::move(a)) {}
  // Also cleans up after a Bind that failed halfway, which leaves its socket and TLS context here.
  ~Impl() {
    if (listening >= 0) close(listening);
    if (tls) SSL_CTX_free(tls);
  }

  void Accept();
  void Serve(int sock);
};

namespace {

// One client's conversation: commands, the envelope, and the message.
class Session {
 public:
  Session(int sock, const SmtpOptions& options, SSL_CTX* tls, const SmtpAccounts& accounts,
          const std::atomic<bool>& closing,
          const std::atomic<bool>& halted)
      : link_(sock, halted), options_(options), tls_(tls), accounts_(accounts), closing_(closing) {}

  // Handlers never stop the loop themselves: they set over_, and it is tested before the next line
  // is read. Commands still buffered at that point are dropped.
  void Run() {
    Reply("220 " + std::string(kName) + " ESMTP ready");
    while (!over_) {
      std::string line;
      // The limit counts the line without its end, so 4096 octets with CRLF leave 4094 for the
      // text.
      Read got = ReadLine(line, kSmtpMaxCommandLine - 2);
      if (got == Read::kEnd) break;
      if (got == Read::kTooLong) {
        Error("500 5.5.2 Error: command line too long (at most " + std::to_string(kSmtpMaxCommandLine) +
              " octets with its CRLF)");
        // ReadLine has already skipped the whole overlong line, so the next read starts at a fresh
        // command.
        continue;
      }
      Command(line);
    }
    Flush();
  }

 private:
  enum class Read { kLine, kTooLong, kEnd };

  // Only queues the answer. It goes out at the next Flush, which Fill, Close and StartTls call.
  void Reply(const std::string& line) { out_ += line + "\r\n"; }

  // A 4xx or 5xx answer; past kMaxErrors the session ends.
  void Error(const std::string& line) {
    Reply(line);
    // The counter lasts for the whole session and no command resets it. The 21st error gets its
    // own answer and then the 421.
    if (++errors_ > kMaxErrors) Close("421 4.7.0 Error: too many errors");
  }

  void Close(const std::string& line) {
    Reply(line);
    Flush();
    link_.Linger(std::chrono::milliseconds(200));
    over_ = true;
  }

  void Flush() {
    if (out_.empty()) return;
    // A client that does not take its answers within the idle time ends the session, as does a
    // failed write.
    if (!link_.WriteAll(out_, Clock::now() + options_.idle)) over_ = true;
    out_.clear();
  }

  // More bytes into in_; false when the session is to end (answered already where it can be).
  bool Fill() {
    Flush();  // pipelined answers go out together, before waiting for more
    if (over_) return false;
    // Drops the consumed bytes and moves the rest to the front, so offsets into in_ taken before a
    // call to Fill no longer hold after it.
    in_.erase(0, pos_);
    pos_ = 0;
    // Fixed once per call: the 100 ms waits below do not extend it, while any bytes received end
    // the call and so give the next one a new deadline.
    const auto idleAt = Clock::now() + options_.idle;
    while (true) {
      // Looked at only when more input is needed, so commands already buffered are answered before
      // the session says goodbye.
      if (closing_) {
        Close("421 4.3.2 Service shutting down, closing connection");
        return false;
      }
      const auto now = Clock::now();
      if (now >= idleAt) {
        Close("421 4.4.2 Idle for too long, closing connection");
        return false;
      }
      if (!link_.WaitReadable(std::min(idleAt, now + kSlice))) {
        if (link_.TimedOut()) continue;
        over_ = true;
        return false;
      }
      char chunk[65536];
      ssize_t n = link_.Read(chunk, sizeof chunk, idleAt);
      if (n <= 0) {
        // A timed-out read goes round again to check the flag and the idle deadline; an end of
        // stream (0) or another failure ends the session without an answer.
        if (n < 0 && link_.TimedOut()) continue;
        over_ = true;
        return false;
      }
      in_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  // One line without its line end, which `crlf` tells; a line longer than `limit` is read past.
  Read ReadLine(std::string& line, size_t limit, bool* crlf = nullptr) {
    bool tooLong = false;
    while (true) {
      size_t nl = in_.find('\n', pos_);
      if (nl != std::string::npos) {
        // The test nl > pos_ keeps a CR that belongs to already consumed bytes from being taken as
        // part of this line's end.
        size_t end = nl > pos_ && in_[nl - 1] == '\r' ? nl - 1 : nl;
        if (crlf) *crlf = end != nl;
        if (!tooLong && end - pos_ <= limit) line.assign(in_, pos_, end - pos_);
        tooLong = tooLong || end - pos_ > limit;
        pos_ = nl + 1;
        return tooLong ? Read::kTooLong : Read::kLine;
      }
      // Past the limit with no line end yet: what came is dropped, the rest of the line too.
      if (in_.size() - pos_ > limit + 1) {
        tooLong = true;
        pos_ = in_.size();
      }
      if (!Fill()) return Read::kEnd;
    }
  }

  // The greeting, the authentication and the error count survive this; only the envelope goes.
  void ResetTransaction() {
    sender_.reset();
    recipients_.clear();
    overshoot_ = 0;
  }

  bool TlsOffered() const { return tls_ != nullptr && !secure_; }
  // With STARTTLS on offer, a password travels only inside it.
  bool AuthOffered() const { return tls_ == nullptr || secure_; }

  // QUIT, NOOP, RSET, VRFY and HELP are answered before any greeting; the verbs listed in `known`
  // need one. MAIL and RCPT get the whole line, because their fixed words run up to a colon and
  // not a space.
  void Command(const std::string& line) {
    if (line.find('\0') != std::string::npos) return Error("500 5.5.2 Error: command holds a NUL");
    size_t space = line.find(' ');
    const std::string verb = UpperCase(line.substr(0, space));
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "EHLO" || verb == "HELO") return Hello(verb == "EHLO", arg);
    if (verb == "QUIT") {
      Close("221 2.0.0 Bye");
      return;
    }
    if (verb == "NOOP") return Reply("250 2.0.0 Ok");
    if (verb == "RSET") {
      ResetTransaction();
      return Reply("250 2.0.0 Ok");
    }
    if (verb == "VRFY") return Reply("252 2.5.2 Cannot VRFY user, but will accept mail for it");
    if (verb == "HELP") return Reply("214 2.0.0 EHLO HELO MAIL RCPT DATA RSET NOOP QUIT STARTTLS AUTH");
    const bool known =
        verb == "MAIL" || verb == "RCPT" || verb == "DATA" || verb == "AUTH" || verb == "STARTTLS";
    if (!known) return Error("500 5.5.2 Error: command not recognized");
    if (!greeted_) return Error("503 5.5.1 Error: send HELO/EHLO first");
    if (verb == "STARTTLS") return StartTls(arg);
    if (verb == "AUTH") return Auth(arg);
    if (verb == "MAIL") return Mail(line);
    if (verb == "RCPT") return Recipient(line);
    return Data(arg);
  }

  void Hello(bool extended, const std::string& arg) {
    if (arg.find_first_not_of(' ') == std::string::npos)
      return Error(std::string("501 5.5.4 Syntax: ") + (extended ? "EHLO" : "HELO") + " hostname");
    // A new greeting also abandons an open transaction.
    ResetTransaction();
    greeted_ = true;
    if (!extended) return Reply("250 " + std::string(kName));
    std::vector<std::string> lines = {std::string(kName) + " greets " + OneLine(arg),
                                      "PIPELINING",
                                      "SIZE " + std::to_string(kSmtpMaxMessage),
                                      "8BITMIME",
                                      "SMTPUTF8",
                                      "ENHANCEDSTATUSCODES"};
    if (TlsOffered()) lines.push_back("STARTTLS");
    if (AuthOffered() && !authed_) lines.push_back("AUTH PLAIN LOGIN");
    // Every line but the last has a hyphen after the code ("250-PIPELINING"), and the last has a
    // space, which tells the client that the list is over.
    for (size_t i = 0; i < lines.size(); ++i)
      Reply("250" + std::string(i + 1 < lines.size() ? "-" : " ") + lines[i]);
  }

  void StartTls(const std::string& arg) {
    if (!tls_ || secure_) return Error("502 5.5.1 Error: STARTTLS is not offered here");
    if (!arg.empty()) return Error("501 5.5.4 Syntax: STARTTLS");
    Reply("220 2.0.0 Ready to start TLS");
    // The 220 must leave in the clear before the handshake starts, as the client waits for it.
    Flush();
    // What the client sent after STARTTLS before the handshake came in the clear: it could have
    // been put there by someone in between, so it is never read as a command.
    in_.clear();
    pos_ = 0;
    if (over_ || !link_.AcceptTls(tls_, Clock::now() + kTlsHandshake)) {
      over_ = true;
      return;
    }
    secure_ = true;
    // The client has to greet again inside TLS; the new EHLO answer then lists AUTH and no longer
    // STARTTLS.
    greeted_ = false;
    authed_ = false;
    ResetTransaction();
  }

  // A line a client answers a 334 with: "*" cancels.
  std::optional<std::string> Challenge(const std::string& prompt) {
    Reply("334 " + prompt);
    std::string line;
    // Reading sends the queued 334 first, through Fill, whenever the answer is not already in the
    // buffer.
    if (ReadLine(line, kSmtpMaxCommandLine - 2) != Read::kLine) return std::nullopt;
    return line;
  }

  void Auth(const std::string& arg) {
    if (!AuthOffered()) return Error("538 5.7.11 Error: authentication requires STARTTLS first");
    if (authed_) return Error("503 5.5.1 Error: already authenticated");
    if (sender_) return Error("503 5.5.1 Error: MAIL transaction in progress");
    size_t space = arg.find(' ');
    const std::string mechanism = UpperCase(arg.substr(0, space));
    std::optional<std::string> initial;
    if (space != std::string::npos) initial = arg.substr(space + 1);
    std::string password;
    if (mechanism == "PLAIN") {
      std::optional<std::string> response = initial;
      if (!response) response = Challenge("");
      if (!response) return;
      if (*response == "*") return Error("501 5.0.0 Error: authentication cancelled");
      // A lone "=" is how a client writes an empty initial response, which would otherwise look
      // like none at all.
      std::optional<std::string> decoded = *response == "=" ? std::string() : DecodeBase64(*response);
      // authorization identity NUL user NUL password
      size_t first = decoded ? decoded->find('\0') : std::string::npos;
      // For NUL "user" NUL "key", first is 0, second is 5 and the password starts at 6. Failed
      // base64 and a missing NUL both end up as npos, so one test covers them. The two names
      // before the password are not used.
      size_t second = first == std::string::npos ? first : decoded->find('\0', first + 1);
      if (second == std::string::npos) return Error("501 5.5.2 Error: cannot decode the AUTH PLAIN response");
      password = decoded->substr(second + 1);
    } else if (mechanism == "LOGIN") {
      std::optional<std::string> user = initial ? initial : Challenge("VXNlcm5hbWU6");  // "Username:"
      if (!user) return;
      if (*user == "*") return Error("501 5.0.0 Error: authentication cancelled");
      // The user name must decode but is otherwise ignored; the password alone decides.
      if (!DecodeBase64(*user)) return Error("501 5.5.2 Error: cannot decode the user name");
      std::optional<std::string> given = Challenge("UGFzc3dvcmQ6");  // "Password:"
      if (!given) return;
      if (*given == "*") return Error("501 5.0.0 Error: authentication cancelled");
      std::optional<std::string> decoded = DecodeBase64(*given);
      if (!decoded) return Error("501 5.5.2 Error: cannot decode the password");
      password = *decoded;
    } else {
      return Error("504 5.5.4 Error: unsupported authentication mechanism (PLAIN and LOGIN are offered)");
    }
    if (!SmtpPasswordAccepted(options_, password))
      return Error(
          options_.apiKey.empty()
              ? "535 5.7.8 Error: authentication failed: the password must not be empty"
              : "535 5.7.8 Error: authentication failed: the password must be the sandbox's API key");
    std::string why;
    // The password doubles as the account's key. The session's state changes only after an account
    // is found, so a client may try again after the 454.
    Api* account = accounts_(password, why);
    if (!account) return Error("454 4.7.0 Error: temporary authentication failure: " + OneLine(why));
    api_ = account;
    authed_ = true;
    Reply("235 2.7.0 Authentication successful");
  }

  void Mail(const std::string& line) {
    if (!StartsWithWord(line, "MAIL FROM:")) return Error("501 5.5.4 Syntax: MAIL FROM:<address>");
    // Without a configured key, mail is taken unauthenticated and api_ may still be null when
    // Deliver runs.
    if (!options_.apiKey.empty() && !authed_)
      return Error(AuthOffered()
                       ? "530 5.7.0 Error: authentication required (AUTH with the API key as password)"
                       : "530 5.7.0 Error: authentication required: STARTTLS, then AUTH");
    if (sender_) return Error("503 5.5.1 Error: nested MAIL command");
    std::string path;
    std::vector<std::string> params;
    // 10 is the length of "MAIL FROM:", which the check above has found at the start of the line.
    if (!ParsePath(line.substr(10), path, params)) return Error("501 5.1.7 Error: bad sender address syntax");
    // An empty path is let through: "<>" is the null sender that bounce messages use.
    if (!path.empty() && !PlausibleMailbox(path)) return Error("501 5.1.7 Error: bad sender address syntax");
    for (const std::string& param : params) {
      std::string name = UpperCase(param.substr(0, param.find('=')));
      std::string value = param.find('=') == std::string::npos ? "" : param.substr(param.find('=') + 1);
      if (name == "SIZE") {
        // At most 12 digits keep stoull far from overflow. SIZE=41943040 is the largest value that
        // passes; one more gets the 552 before any data is sent.
        if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != std::string::npos)
          return Error("501 5.5.4 Error: bad SIZE parameter");
        if (std::stoull(value) > kSmtpMaxMessage)
          return Error("552 5.3.4 Error: message size exceeds fixed limit of " +
                       std::to_string(kSmtpMaxMessage) + " octets");
      } else if (name == "BODY") {
        if (UpperCase(value) != "7BIT" && UpperCase(value) != "8BITMIME")
          return Error("501 5.5.4 Error: BODY is 7BIT or 8BITMIME");
      } else if (name != "SMTPUTF8" && name != "AUTH") {
        return Error("555 5.5.4 Error: unsupported MAIL parameter " + OneLine(name));
      }
    }
    // From here on the transaction is open, even when the path is empty, which is why the field is
    // an optional and not a plain string.
    sender_ = path;
    Reply("250 2.1.0 Ok");
  }

  void Recipient(const std::string& line) {
    if (!sender_) return Error("503 5.5.1 Error: need MAIL command");
    if (!StartsWithWord(line, "RCPT TO:")) return Error("501 5.5.4 Syntax: RCPT TO:<address>");
    std::string path;
    std::vector<std::string> params;
    // 8 is the length of "RCPT TO:". Unlike in MAIL, an empty path is refused, since
    // PlausibleMailbox finds no "@" in it.
    if (!ParsePath(line.substr(8), path, params) || !PlausibleMailbox(path))
      return Error("501 5.1.3 Error: bad recipient address syntax");
    if (!params.empty()) return Error("555 5.5.4 Error: RCPT takes no parameters here");
    // A repeated recipient is answered Ok but not stored twice. This comes before the limit, so
    // repeating one of 50 stored addresses still succeeds.
    for (const std::string& r : recipients_)
      if (EqualFoldASCII(r, path)) return Reply("250 2.1.5 Ok");
    if (recipients_.size() >= kSmtpMaxRecipients) {
      const std::string refusal = "452 4.5.3 Error: too many recipients (at most " +
                                  std::to_string(kSmtpMaxRecipients) + " a message, as the API takes)";
      // The first 1000 surplus recipients of a transaction get the 452 without counting as errors,
      // so a long pipelined list does not close the session; from the 1001st on each one counts.
      if (++overshoot_ > kRecipientOvershoot) return Error(refusal);
      return Reply(refusal);
    }
    recipients_.push_back(path);
    Reply("250 2.1.5 Ok");
  }

  void Data(const std::string& arg) {
    if (!sender_) return Error("503 5.5.1 Error: need MAIL command");
    if (recipients_.empty()) return Error("554 5.5.1 Error: no valid recipients");
    if (!arg.empty()) return Error("501 5.5.4 Syntax: DATA");
    Reply("354 End data with <CR><LF>.<CR><LF>");
    std::string message;
    bool tooLong = false, tooLarge = false;
    // Only <CRLF>.<CRLF> ends the data: a line end of LF alone is taken as CRLF within the
    // message, but never to end it, so that no other server reads a different end than this one.
    bool afterCrlf = true;
    while (true) {
      std::string line;
      bool crlf = true;
      // The extra octet is for the dot a client adds before a line that starts with one. The check
      // below grants it to such lines only: "." plus 998 octets fits, 999 octets without a leading
      // dot do not.
      Read got = ReadLine(line, kSmtpMaxTextLine + 1, &crlf);
      if (got == Read::kEnd) return;
      if (got == Read::kTooLong || line.size() > kSmtpMaxTextLine + (line.starts_with(".") ? 1 : 0)) {
        tooLong = true;
        afterCrlf = crlf;
        // A refused message is still read to its end, or the rest of its text would be taken for
        // commands.
        continue;
      }
      if (line == "." && crlf && afterCrlf) break;
      afterCrlf = crlf;
      std::string_view content = line;
      // Undoes the client's dot stuffing: "..a" is stored as ".a".
      if (content.starts_with(".")) content.remove_prefix(1);
      // The 2 is the CRLF added to each line. The flag stays set once raised, and nothing is
      // appended after it, so memory stays within the limit however much is sent.
      if (message.size() + content.size() + 2 > kSmtpMaxMessage) tooLarge = true;
      if (tooLarge || tooLong) continue;
      message.append(content);
      message.append("\r\n");
    }
    // Copied because the reset clears both. Resetting before the outcome is known means that a
    // refused message ends its transaction too, and the client can send MAIL again.
    const std::string sender = *sender_;
    const std::vector<std::string> recipients = recipients_;
    ResetTransaction();
    if (tooLarge)
      return Error("552 5.3.4 Error: message size exceeds fixed limit of " + std::to_string(kSmtpMaxMessage) +
                   " octets");
    if (tooLong)
      return Error("500 5.5.2 Error: message line too long (at most " + std::to_string(kSmtpMaxTextLine) +
                   " octets a line, RFC 5322)");
    Deliver(message, sender, recipients);
  }

  void Deliver(const std::string& message, const std::string& sender,
               const std::vector<std::string>& recipients) {
    MessageFromSmtp read = ReadMessage(message, sender, recipients);
    if (!read.problem.empty()) return Error("554 5.6.0 Error: message refused: " + OneLine(read.problem));
    std::string unavailable;
    // Without AUTH the default account is looked up for each message, and api_ stays null.
    Api* api = api_ ? api_ : accounts_("", unavailable);
    if (!api) return Error("451 4.3.0 Error: " + OneLine(unavailable));
    // The type needs its namespace here, because the member function Reply hides it inside this
    // class.
    sandbox::Reply stored = api->Apply([&](State& st) { return SendSmtpEmail(st, read.body, message); });
    // json::value throws on anything that is not an object, hence the test first.
    const std::string why = OneLine(stored.body.is_object() ? stored.body.value("message", "") : "");
    if (stored.status / 100 == 2) return Reply("250 2.0.0 Ok: queued as " + stored.body.value("id", ""));
    if (stored.status == 403) return Error("550 5.7.1 Error: " + why);
    // The API's status becomes a temporary or a permanent refusal: 500 and above gives a 451,
    // which invites a retry, while other failures such as 422 fall through to the 554, which does
    // not.
    if (stored.status >= 500) return Error("451 4.3.0 Error: " + why);
    Error("554 5.6.0 Error: message refused: " + why);
  }

  // The references among these members point into SmtpServer::Impl, and api_ is borrowed; the
  // session frees none of them.
  net::Link link_;
  const SmtpOptions& options_;
  SSL_CTX* tls_;
  const SmtpAccounts& accounts_;
  Api* api_ = nullptr;  // the account AUTH picked; the default one until then
  const std::atomic<bool>& closing_;
  // in_ holds received bytes, of which those before pos_ are consumed; out_ holds answers not yet
  // sent.
  std::string in_, out_;
  size_t pos_ = 0;
  bool over_ = false, greeted_ = false, secure_ = false, authed_ = false;
  int errors_ = 0;
  // Recipients refused beyond the limit in the current transaction; unlike errors_, it starts
  // again with each one.
  size_t overshoot_ = 0;
  std::optional<std::string> sender_;
  std::vector<std::string> recipients_;
};

}  // namespace

void SmtpServer::Impl::Accept() {
  while (!closing) {
    pollfd p{};
    p.fd = listening;
    p.events = POLLIN;
    // A timeout and a failed poll both lead back to the test of `closing`, so Stop waits about one
    // slice for this thread when it is idle.
    if (poll(&p, 1, static_cast<int>(kSlice.count())) <= 0) continue;
    int sock = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) continue;
    int on = 1;
    // Answers are short, so they are sent at once and not held back to be joined with later ones.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    {
      std::lock_guard lock(mu);
      if (sessions >= kSmtpMaxSessions) {
        // A new connection's send buffer is empty: this write never waits.
        net::Link busy(sock, halted);
        busy.WriteAll("421 4.7.0 Too many connections, try again later\r\n", Clock::now() + kSlice);
        continue;
      }
      // Counted before the thread exists, so that once Stop has joined the acceptor the count
      // covers every session that was started.
      ++sessions;
    }
    std::thread([this, sock] {
      try {
        Serve(sock);
      } catch (...) {
        ReportInternalError("an SMTP session");
      }
      std::lock_guard lock(mu);
      --sessions;
      // Notified with the lock held: Stop cannot see the count at 0 and let the condition variable
      // be destroyed while this call still uses it.
      ended.notify_all();
    }).detach();
  }
}

void SmtpServer::Impl::Serve(int sock) {
  // The session is destroyed when this returns, before the count goes down, so its references into
  // Impl are gone by the time Stop sees 0.
  Session session(sock, options, tls, accounts, closing, halted);
  session.Run();
}

SmtpServer::SmtpServer(SmtpOptions options, SmtpAccounts accounts)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(accounts))) {}
SmtpServer::~SmtpServer() { Stop(); }

std::string SmtpServer::Bind() {
  Impl& m = *impl_;
  if (!m.options.tlsCert.empty()) {
    m.tls = SSL_CTX_new(TLS_server_method());
    if (!m.tls || SSL_CTX_use_certificate_chain_file(m.tls, m.options.tlsCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m.tls, m.options.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(m.tls) != 1)
      return "";
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST rules out a name lookup: the host must be a literal address, with "localhost"
  // translated below as the one exception.
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string host = m.options.host == "localhost" ? "127.0.0.1" : m.options.host;
  if (getaddrinfo(host.c_str(), std::to_string(m.options.port).c_str(), &hints, &found) != 0 || !found)
    return "";
  m.listening = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  int on = 1;
  bool bound = m.listening >= 0 && setsockopt(m.listening, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
               bind(m.listening, found->ai_addr, found->ai_addrlen) == 0 && listen(m.listening, 64) == 0;
  freeaddrinfo(found);
  if (!bound) return "";
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  // Asks the socket for its port, since with port 0 the system has just chosen one.
  if (getsockname(m.listening, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "";
  int port = address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  // An IPv6 address is put in brackets so that its colons stay apart from the port's: "::1" gives
  // "[::1]:2525".
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

void SmtpServer::Start() {
  impl_->acceptor = std::thread([this] { impl_->Accept(); });
}

void SmtpServer::Stop() {
  Impl& m = *impl_;
  // The flag is never cleared, so a stopped server cannot be started again. Calling this twice, or
  // without Start, is harmless: there is no thread to join and the count is 0.
  m.closing = true;
  // Joined before the waits below, and without the mutex, which the acceptor itself takes. After
  // this no new session can be counted.
  if (m.acceptor.joinable()) m.acceptor.join();
  std::unique_lock lock(m.mu);
  // Each session looks at `closing` at least every slice and answers 421; one that cannot
  // (a peer that reads nothing) is cut off.
  m.ended.wait_for(lock, std::chrono::milliseconds(500), [&] { return m.sessions == 0; });
  m.halted = true;
  // This wait has no time limit, because the sessions use Impl and it must not go away under them.
  m.ended.wait(lock, [&] { return m.sessions == 0; });
}

}  // namespace kestro::sandbox
