// The handlers of each resource group, as the route table in api.cpp names them.
#pragma once

#include "api.h"
#include "state.h"

namespace kestro::sandbox {

// emails.cpp
Reply SendEmail(State& st, Call& c);
Reply SendBatch(State& st, Call& c);
Reply UpdateEmail(State& st, Call& c);
Reply CancelEmail(State& st, Call& c);
Reply ListAttachments(State& st, Call& c);
Reply GetAttachment(State& st, Call& c);
// The sandbox's inbound mail: {"from","to","subject","html","text","headers","attachments"}.
Reply ReceiveEmail(State& st, const json& body);
// Stores attachments given as {"filename","content" (base64),"content_type" or "contentType"} with
// their content kept aside for the download link each gets.
json StoreAttachments(State& st, const std::string& family, const std::string& emailId, const json& given);
// An attachment's stored record and bytes; nullopt when the e-mail or the attachment is unknown.
std::optional<std::pair<json, std::string>> AttachmentContent(State& st, const std::string& family,
                                                              const std::string& emailId,
                                                              const std::string& attachmentId);

// contacts.cpp
Reply ListContactsOrGet(State& st, Call& c);
Reply DeleteContact(State& st, Call& c);
Reply ListContactTopics(State& st, Call& c);
Reply UpdateContactTopics(State& st, Call& c);
Reply ListContactSegments(State& st, Call& c);
Reply AddToSegment(State& st, Call& c);
Reply RemoveFromSegment(State& st, Call& c);

// broadcasts.cpp
Reply CreateBroadcast(State& st, Call& c);
Reply SendBroadcast(State& st, Call& c);
Reply DeleteBroadcast(State& st, Call& c);

// domains.cpp
json DnsRecords(const std::string& domain, const std::string& region);
Reply VerifyDomain(State& st, Call& c);
// Marks a domain verified at once, as the sandbox's control route does.
Reply VerifyDomainNow(State& st, const std::string& ref);
// Under --strict, refuses a sender whose domain is not added and verified.
std::optional<Reply> CheckSender(State& st, const json& from);

// templates.cpp
Reply DuplicateTemplate(State& st, Call& c);
Reply PublishTemplate(State& st, Call& c);

}  // namespace kestro::sandbox

namespace kestro::sandbox {

// What a control route needs beyond the state, and a download it may answer instead of JSON.
struct ControlContext {
  std::string bytes, contentType;
  bool raw;                                                       // answer `bytes` as they are
  std::vector<std::pair<std::string, std::string>> headers = {};  // added to any answer
};

// control.cpp: the /_sandbox/ routes of the platform; nullopt when the path is none of them.
std::optional<Reply> HandleControl(State& st, const ApiRequest& request, ControlContext& context);

// inbox.cpp: the inbox page, its files and the JSON it reads; nullopt when the path is none of them.
std::optional<Reply> HandleInbox(State& st, const ApiRequest& request, ControlContext& context);

}  // namespace kestro::sandbox
