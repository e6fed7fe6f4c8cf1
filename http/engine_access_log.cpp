// Where an engine server feeds its access log: a response whose head is
// queued, a refusal, and the answer to a WebSocket upgrade. Everything a line
// holds comes from the one connection's own record and input.
#include <algorithm>

#include "http/access_log.h"
#include "http/connection.h"
#include "http/engine_server.h"

void CEngineServer::EnableAccessLog(std::FILE* out) { m_accessLog = std::make_unique<CAccessLog>(out); }

namespace {

// A parse of the head at the start of input again, for a record whose views
// cannot be trusted: the head moved since it was parsed, or it was refused
// before. A head refused for its length alone is filled in whole.
template <typename Use>
void WithHeadParsedAgain(std::string_view input, Use use) {
  SRequestHead head;
  const long end = ParseRequestHead(input.data(), input.size(), &head, kMaxBodyCap);
  use(end > 0 || end == kHeadBodyTooLarge ? &head : nullptr);
}

}  // namespace

// The request starts at the connection's input position: the head taken and
// not yet passed, or the bytes of one still arriving.
void CEngineServer::LogAccess(const SConnection& c, int status, std::size_t bodyBytes,
                              const SRequestHead* head) noexcept {
  const std::string_view input = std::string_view(c.m_in.data(), c.m_in.size()).substr(std::min<std::size_t>(c.m_inPos, c.m_in.size()));
  SAccessEntry entry;
  entry.remoteIp = c.m_remoteIp;
  entry.requestLine = RequestLineOf(input);
  entry.status = status;
  entry.bodyBytes = bodyBytes;
  const auto write = [&](const SRequestHead* h) {
    if (h) {
      entry.referer = HeaderValue(*h, "referer");
      entry.userAgent = HeaderValue(*h, "user-agent");
    }
    m_accessLog->Add(entry);
  };
  if (head || input.empty())
    write(head);
  else
    WithHeadParsedAgain(input, write);
}

// Called as the head is queued: the handler's views of it are good while it
// runs (SRequest::headPending tells), else the head is parsed again.
void CEngineServer::LogResponse(const SConnection& c, std::size_t bodyBytes) noexcept {
  const SRequestState& r = *c.m_request;
  LogAccess(c, r.statusCode, bodyBytes, r.parsed.headPending ? nullptr : &r.parsed.head);
}

// Refusals carry no body.
void CEngineServer::LogRefusal(const SConnection& c, int status) noexcept {
  const SRequestState* r = c.m_request.get();
  const bool trusted = r && r->parsedAt && r->parsedAt == c.m_in.data() + c.m_inPos;
  LogAccess(c, status, 0, trusted ? &r->parsed.head : nullptr);
}
