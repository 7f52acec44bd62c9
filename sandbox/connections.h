// How the sandbox reads its connections: httplib's server, with each request's head and body read
// against deadlines and size limits, enough workers that a few slow clients cannot take them all,
// and a stop that never waits for a client. The limits are listed in the man page's LIMITS.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "wait.h"

namespace kestro::sandbox {

// A request's body, once inflated: room for a message with large attachments.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{40} << 20;
// A request's line and headers together.
inline constexpr std::size_t kMaxHeadBytes = std::size_t{64} << 10;
// From a request's first byte to the end of its headers.
inline constexpr auto kHeadTime = std::chrono::seconds(10);
// A body gets this much time, and a second more for each MiB it declares (a chunked body: for
// kMaxBodyBytes), so that 40 MiB may take 50 s.
inline constexpr auto kBodyTime = std::chrono::seconds(10);
// Connections answered at once; more wait for a worker. Every waiting request (GET /_sandbox/wait)
// and every open stream of changes holds one: past the most of both, enough are left that
// ordinary requests are never starved.
inline constexpr int kWorkers = kMaxWaits + 4 + 28;

// httplib's server, or its HTTPS server when a certificate and key are given, whose connections
// end as soon as `stopping` is set.
std::unique_ptr<httplib::Server> MakeHttpServer(const std::string& cert, const std::string& key,
                                                const std::atomic<bool>& stopping);

// Connections waiting to be accepted. httplib listens with room for 5: a test suite whose workers
// connect at once to a busy sandbox overflowed it, and the kernel then dropped their SYNs, which
// clients send again only a second later.
inline constexpr int kListenQueue = 512;
// Gives the listening socket of a server MakeHttpServer made, once bound, its queue of
// kListenQueue (Linux; the Windows build compiles httplib's own with it).
void WidenListenQueue(httplib::Server& server);

// Why the request this thread answers could not be read whole.
enum class ReadProblem { kNone, kHeadTooLarge, kBodyTooLarge, kTooSlow };
ReadProblem CurrentReadProblem();
// The rest of this thread's request was not read: its connection closes after the answer.
void CloseAfterAnswer();
// Whether this thread's connection closes after the answer it is making.
bool ClosingAfterAnswer();

}  // namespace kestro::sandbox
