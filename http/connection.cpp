#include "http/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "http/request_parser.h"
#include "http/request_target.h"

void FormatNetworkOrderIPv4(std::uint32_t ipNetworkOrder, char* out) {
  in_addr a{};
  a.s_addr = ipNetworkOrder;
  if (!inet_ntop(AF_INET, &a, out, 48)) out[0] = '\0';
}

// Asked only when a script reads it, so the common request pays no system call.
void LocalAddress(const SConnection& c, std::uint32_t* ipNetworkOrder, std::uint16_t* port) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  *ipNetworkOrder = 0;
  *port = 0;
  if (getsockname(c.m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET) {
    *ipNetworkOrder = a.sin_addr.s_addr;
    *port = ntohs(a.sin_port);
  }
}

namespace {

void Move(std::string_view& v, std::uintptr_t from, const char* to) {
  if (v.data()) v = std::string_view(to + (reinterpret_cast<std::uintptr_t>(v.data()) - from), v.size());
}

}  // namespace

// Addresses are compared as numbers: the old buffer is gone, only its
// position is known.
void RebaseWaitingRequest(SConnection& c) {
  const std::uintptr_t from = c.m_waitingBase;
  const char* to = c.m_in.data();
  if (!c.m_waiting || from == reinterpret_cast<std::uintptr_t>(to)) return;
  SRequest& r = *c.m_waiting;
  Move(r.head.method, from, to);
  Move(r.head.target, from, to);
  for (int i = 0; i < r.head.headerCount; ++i) {
    Move(r.head.headers[i].name, from, to);
    Move(r.head.headers[i].value, from, to);
  }
  if (r.target.hasQuery) Move(r.target.query, from, to);
  c.m_waitingBase = reinterpret_cast<std::uintptr_t>(to);
}

const SRequest& DispatchedRequest(SConnection& c) {
  SRequest& r = *c.m_request;
  if (r.headPending) {
    ParseRequestHead(c.m_in.data(), c.m_headLength, &r.head);
    SplitTarget(r.head.target, &r.target);
    r.headPending = false;
  }
  return r;
}
