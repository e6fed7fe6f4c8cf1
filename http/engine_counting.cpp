// What an engine server counts (http/server_counters.h). Each count stands
// where its event happens, in the phase that names it; these are the counts
// that take more than a line there.
#include "http/connection.h"
#include "http/engine_server.h"

// A response head went out through the exchange: the handler's answer to a
// request, or, on a server without WebSocket, the one response that the
// frames of an upgrade are answered in. Only the handler's answers to HTTP
// requests have a latency: the time from the head complete to the response
// queued, the body's arrival included.
void CEngineServer::CountAnswer(const SConnection& c) {
  const SRequestState& r = *c.m_request;
  m_counters->Add(kCountRequests);
  m_counters->AddResponse(r.statusCode);
  if (c.m_phase == EPhase::kDispatched) m_counters->ObserveLatency(NowNs() - r.headNs);
}

// A request the engine answers itself: an upgrade's 101, 426 or 400.
void CEngineServer::CountEngineAnswer(int status) {
  m_counters->Add(kCountRequests);
  m_counters->AddResponse(status);
}

// A refusal: a 408 for a request too slow, any other status for one refused.
void CEngineServer::CountRefusal(int status) {
  m_counters->Add(status == 408 ? kCountTimeouts : kCountRefused);
  m_counters->AddResponse(status);
}

// A head begun and never answered: cut off by the peer, a stop's grace, or a
// server short of descriptors. (A refusal ends the request before it closes.)
void CEngineServer::CountClose(const SConnection& c) {
  if (c.m_inRequestList && c.m_request->headLength == 0) m_counters->Add(kCountRefused);
}

// Once a pass, when the lists are settled: what is open now.
void CEngineServer::PublishGauges() {
  m_counters->Set(kCountConnectionsOpen, m_count);
  m_counters->Set(kCountConnectionsKept, m_timers[kTimerKept].Size());
  m_counters->Set(kCountWebSocketOpen, m_timers[kTimerWebSocket].Size());
}
