/*
 * Splits and decodes request targets, reads bodies under a size limit and words the answers to
 * requests that cannot be read. Segments and Query both rely on Decode, and split before decoding.
 * ReadBody and RefusalAnswer each consult CurrentReadProblem, which can tell why reading failed
 * where the HTTP status does not, and share the texts for an oversized or slow request.
 */
#include "server_request.h"

#include "api.h"
#include "connections.h"

namespace kestro::sandbox {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Decode(std::string_view text, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape that is cut short or lacks two hex digits stays as it is: `%41` gives A, while
    // `%4` and `%zz` are kept.
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else if (plusIsSpace && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string TooLargeBody() {
  return ErrorBody(413, "payload_too_large",
                   "The request body is larger than 40 MiB (41943040 bytes, once inflated), the "
                   "sandbox's limit.");
}

std::string TooSlowBody() {
  return ErrorBody(408, "request_timeout",
                   "The request came too slowly: its headers must arrive within 10 s, its body within "
                   "10 s and a second more for each MiB, with no pause of 5 s.");
}

}  // namespace

void Answer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    // Decoding comes after the split, so `/v1/a%2Fb` has two segments, v1 and a/b. A trailing
    // slash leaves an empty last segment, and an empty path gives one empty segment.
    segments.push_back(Decode(path.substr(0, slash), false));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

std::map<std::string, std::string> Query(std::string_view query) {
  std::map<std::string, std::string> params;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    // Empty pairs from `&&` are skipped and a repeated name keeps its last value: `a=1&a=2&b`
    // gives a=2 and an empty b.
    if (!pair.empty())
      params[Decode(pair.substr(0, eq), true)] =
          eq == std::string_view::npos ? "" : Decode(pair.substr(eq + 1), true);
    // Must come before the next step: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return params;
}

void RefusalAnswer(httplib::Response& res) {
  std::string body;
  // A problem noted while reading decides over the status httplib chose. Only with kNone is that
  // status looked at, and one without a text of its own becomes 503 from 500 up and 400 below.
  switch (CurrentReadProblem()) {
    case ReadProblem::kTooSlow:
      res.status = 408;
      body = TooSlowBody();
      break;
    case ReadProblem::kHeadTooLarge:
      res.status = 431;
      body = ErrorBody(431, "headers_too_large", "The request line and headers are larger than 64 KiB.");
      break;
    case ReadProblem::kBodyTooLarge:
      res.status = 413;
      body = TooLargeBody();
      break;
    case ReadProblem::kNone:
      if (res.status == 413) {
        body = TooLargeBody();
      } else if (res.status == 414) {
        body = ErrorBody(414, "uri_too_long", "The request's target is longer than 8192 bytes.");
      } else if (res.status == 415) {
        body =
            ErrorBody(415, "unsupported_encoding", "The request body's Content-Encoding is not supported.");
      } else if (res.status == 416) {
        body = ErrorBody(416, "range_not_satisfiable", "The Range header cannot be read.");
      } else if (res.status >= 500) {  // httplib's own: out of sockets it can wait on
        res.status = 503;
        body = ErrorBody(503, "server_busy", "The sandbox has too many open connections; try again.");
      } else {
        res.status = 400;
        body = ErrorBody(400, "bad_request", "The request could not be read as HTTP/1.1.");
      }
      break;
  }
  res.set_content(body, "application/json");
  res.set_header("Content-Length", std::to_string(body.size()));
}

// httplib bounds only a declared Content-Length, not a chunked body nor what an inflated one grows
// to.
bool ReadBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
              std::string& body) {
  bool tooLarge = false;
  bool read;
  if (req.is_multipart_form_data()) {
    // No route takes a form: its parts are read under the same limit and left out, so that the
    // route sees an empty body as before.
    size_t seen = 0;
    read = reader([](const httplib::MultipartFormData&) { return true; },
                  [&](const char*, size_t n) {
                    seen += n;
                    // The content of all parts counts together; returning false stops the reader.
                    tooLarge = seen > kMaxBodyBytes;
                    return !tooLarge;
                  });
  } else {
    read = reader([&](const char* data, size_t n) {
      // Subtracting from the limit avoids an overflow in body.size() + n, given that body starts
      // no longer than the limit. With 10 bytes of room a chunk of 10 is appended and one of 11
      // ends the read.
      tooLarge = n > kMaxBodyBytes - body.size();
      if (!tooLarge) body.append(data, n);
      return !tooLarge;
    });
  }
  if (read) return true;
  // What is left of the request is not read: its connection cannot carry another.
  CloseAfterAnswer();
  body.clear();
  // Size is tested first: a callback that stops the reader makes it report failure just as a
  // broken body does, so without tooLarge the answer could be the 400 at the end.
  if (tooLarge || res.status == 413 || CurrentReadProblem() == ReadProblem::kBodyTooLarge)
    Answer(res, 413, TooLargeBody());
  else if (CurrentReadProblem() == ReadProblem::kTooSlow)
    Answer(res, 408, TooSlowBody());
  else if (res.status == 415)
    Answer(res, 415,
           ErrorBody(415, "unsupported_encoding", "The request body's Content-Encoding is not supported."));
  else
    Answer(res, 400,
           ErrorBody(400, "bad_request",
                     "The request body could not be read: it was cut short or is not "
                     "validly encoded."));
  return false;
}

}  // namespace kestro::sandbox
