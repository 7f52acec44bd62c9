// What every step of the server's pipeline shares: a request's body read under its limit, its
// path and query decoded, and a JSON answer made.
#pragma once

#include <httplib.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::sandbox {

void Answer(httplib::Response& res, int status, const std::string& body);

// "/emails/a%2Fb" -> {"emails", "a/b"}: each segment percent-decoded, empty ones kept.
std::vector<std::string> Segments(std::string_view path);
// "a=1&b=x+y" -> {a: 1, b: "x y"}; a repeated name keeps its last value.
std::map<std::string, std::string> Query(std::string_view query);

// The request's body, inflated when its Content-Encoding says so, and refused past kMaxBodyBytes
// however it came. False when the body could not be read, with the answer made.
bool ReadBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
              std::string& body);

// The answer to a request httplib refused before any handler ran, which it sends with an empty
// body.
void RefusalAnswer(httplib::Response& res);

}  // namespace kestro::sandbox
