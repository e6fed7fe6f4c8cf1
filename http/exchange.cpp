/*
 * Serves a handler's reads from the connection and request, and hands its status, headers and
 * failure to the response writer. Parsing is lazy: Target goes through Parsed, and flags kept in
 * the request stop either step from repeating.
 */
#include "http/exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "http/connection.h"
#include "http/engine_server.h"
#include "http/limits.h"
#include "http/response_writer.h"

const SRequest& CExchange::Parsed() {
  if (m_r.headPending) {
    // The head was taken already, under the server's cap.
    ParseRequestHead(m_head.data(), m_head.size(), &m_r.head, kMaxBodyCap);
    // A target split from an earlier head is stale now.
    m_r.targetSplit = false;
    m_r.headPending = false;
  }
  return m_r;
}

const STarget& CExchange::Target() {
  // Comes before the test, since a fresh parse clears targetSplit.
  Parsed();
  if (!m_r.targetSplit) {
    SplitTarget(m_r.head.target, &m_r.target);
    m_r.targetSplit = true;
  }
  return m_r.target;
}

std::uint32_t CExchange::RemoteIp() const { return m_c.m_remoteIp; }
std::uint16_t CExchange::RemotePort() const { return m_c.m_remotePort; }
void CExchange::LocalAddress(std::uint32_t* ip, std::uint16_t* port) const { ::LocalAddress(m_c, ip, port); }

bool CExchange::IsWebSocket() const {
  return m_c.m_phase == EPhase::kFrameChunks || m_c.m_phase == EPhase::kWebSocket;
}

const std::string* CExchange::WebSocketProtocol() const {
  return m_c.m_webSocket ? m_c.m_webSocket->protocol : nullptr;
}

const CTlsSession* CExchange::Tls() const { return m_c.m_tls.get(); }

// An idle WebSocket connection gives up its request record, so there may be none here.
int CExchange::Status() const { return m_c.m_request ? m_c.m_request->statusCode : 0; }

void CExchange::SetStatus(int code) {
  if (m_answered) return;
  SetResponseStatus(m_c, code);
}

void CExchange::AddHeader(std::string_view name, std::string_view value) {
  if (m_answered) return;
  AddResponseHeader(m_c, name, value);
}

void CExchange::Fail() {
  // Counted even after an answer, unlike the setters' work.
  m_server.m_counters->Add(kCountHandlerErrors);
  FailResponse(m_c);
}

void FormatNetworkOrderIPv4(std::uint32_t ipNetworkOrder, char* out) {
  in_addr a{};
  a.s_addr = ipNetworkOrder;
  if (!inet_ntop(AF_INET, &a, out, 48)) out[0] = '\0';
}
