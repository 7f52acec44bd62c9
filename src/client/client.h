// The API client: one call of a command handler becomes one HTTPS exchange,
// repeated while the API answers 429 (rate limited).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "client/transport.h"
#include "error.h"

namespace kestro::client {

struct Client {
  std::string baseURL;  // scheme, host and optional path prefix, no trailing "/"
  std::string apiKey;   // empty: no Authorization header
  // How the key appears in the client's failures, which may quote a URL of the server's choosing.
  std::string apiKeyShown;
  std::chrono::milliseconds timeout{30000};  // per attempt
  // The exchange itself (PerformStaged, or a test's recorder) and how the rate-limit back-off
  // waits: the caller's, so that the one environment the program runs in decides both.
  std::function<Result<HttpResponse>(const HttpRequest&, FailureStage*)> perform;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Told before each wait of the back-off, with its length in whole seconds.
  std::function<void(std::int64_t seconds)> rateLimited;
  // A debug trace of every attempt, when set: each hop and each rate-limit wait.
  TraceSink trace;
  // Proxies and trusted certificates, as the environment names them.
  Network network;
};

// Every trailing "/" of the base URL is dropped here, and only here: paths start with "/", and
// "https://host/" + "/domains" would name another resource on a strict server.
Client New(std::string baseURL, std::string apiKey, std::chrono::milliseconds timeout,
           std::function<Result<HttpResponse>(const HttpRequest&, FailureStage*)> perform,
           std::function<void(std::chrono::milliseconds)> sleep);

// One request of the API as a command states it, before the client turns it into a URL.
struct ApiRequest {
  // Every member has an initialiser, so a request may name only the members it sets.
  std::string method = "GET";
  std::string path{};                           // template with ":name" placeholders
  std::map<std::string, std::string> params{};  // path parameters
  std::map<std::string, std::string> query{};   // empty values are left out
  std::optional<std::string> body{};            // JSON; sent as application/json
  Headers headers{};                            // beyond the client's own, sent after them
};

// Sends method + baseURL + path (placeholders filled) + query, with the JSON
// body when given, and returns the body of a 2xx answer. Any other answer that is not retried
// fails as "request failed with status N", of kind kHttpStatus, carrying the status and body.
// The key never shows in a failure's message: it is written as apiKeyShown.
Result<std::string> Request(const Client& c, const ApiRequest& request);

// `text` with the key, and its percent-escaped forms, written as `shown`: the server may quote
// the key it was sent anywhere.
std::string MaskKeyIn(std::string text, std::string_view key, std::string_view shown);

// Refuses a path value that is "." or "..": put into the path it would change which resource
// the request names.
Status CheckPathValues(const std::map<std::string, std::string>& pathParams);

// Percent-encoding of one path segment: letters, digits and -_.~$&+:=@ stay.
std::string PathEscape(std::string_view value);
// Percent-encoding of a query name or value: letters, digits and -_.~ stay, space is "+".
std::string QueryEscape(std::string_view value);
// name=value pairs in byte order of the names, empty values dropped, joined by "&".
std::string QueryEncode(const std::map<std::string, std::string>& query);
// Replaces ":name" with the path-escaped values; unknown placeholders stay.
std::string SubstitutePath(std::string_view pathTemplate,
                           const std::map<std::string, std::string>& pathParams);

// The wait before the next attempt, in whole seconds: Retry-After when it is a
// plain (optionally signed) integer, else 2^attempt.
std::int64_t retryDelay(const HttpResponse& response, int attempt);
// Whole seconds written as 0s, 45s, 1m30s, 1h0m0s, -5s.
std::string FormatSeconds(std::int64_t seconds);

}  // namespace kestro::client
