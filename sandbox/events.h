// The event engine: what happens to an e-mail after the API accepted it, and the timers that make
// it happen in sandbox time. Every function expects the state's mutex to be held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "state.h"

namespace kestro::sandbox {

// The events the engine and the events route add, which webhooks are called with.
inline constexpr std::string_view kEmailEventTypes[] = {
    "email.sent",       "email.delivered", "email.delivery_delayed", "email.bounced",
    "email.complained", "email.opened",    "email.clicked",          "email.failed",
    "email.suppressed", "email.canceled",  "email.received"};

// The reserved domain whose local parts pick an e-mail's outcome.
inline constexpr std::string_view kSimulatorDomain = "simulator.kestro.test";

// Sends a stored e-mail now, or keeps it until its `scheduled_due` when it has one.
void AcceptEmail(State& st, json& email);

// Appends one event to the e-mail's history at sandbox time `atMs`, reflects it in `last_event`
// and queues a webhook delivery for each subscribed webhook. Returns the event.
json AddEvent(State& st, json& email, const std::string& type, std::int64_t atMs,
              json extra = json::object());

// Runs `action` when the sandbox clock reaches `dueMs`.
void ScheduleAt(State& st, std::int64_t dueMs, json action);

// Runs every timer whose time has come, earliest first; true when any ran.
bool RunDue(State& st);

// The e-mails of a broadcast, one per subscribed contact of its segment (broadcasts.cpp).
void FireBroadcast(State& st, json& broadcast, std::int64_t atMs);

// Sandbox time in ms of the e-mail's `scheduled_at`, or of sending it now.
std::int64_t DueOf(const json& record);

}  // namespace kestro::sandbox
