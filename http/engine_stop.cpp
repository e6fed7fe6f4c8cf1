// How an engine server stops: it gives up its listening socket at once (the
// socket lives on while a server of the next generation holds it), finishes
// what it holds, and is stopped once no connection is left.
#include <algorithm>

#include "http/engine_server.h"
#include "http/monotonic_clock.h"
#include "http/server_thread_signals.h"

namespace {

// What a WebSocket peer is given to answer the server's close frame.
constexpr long kWebSocketCloseWaitMs = 2000;
// A connection accepted but still without its first byte: its client has
// just connected to send a request, and cannot tell a close now from a
// failure of the server, so it gets this long for its head to begin.
constexpr long kFirstBytesGraceMs = 1000;

// No head has arrived on it, nor is anything owed to its peer.
bool NoRequestInProgress(const SConnection& c) {
  if (QueuedOutput(c) > 0) return false;
  // An upgrade on a server without WebSocket: between frames, nothing is owed.
  if (c.m_phase == EPhase::kFrameChunks) return true;
  return c.m_phase == EPhase::kHead && c.m_in.size() == c.m_inPos;
}

}  // namespace

// Each pass: note for the host that the script polls, and take up its stop request.
void CEngineServer::ObserveStop() noexcept {
  const SServerThreadSignals& signals = ServerThreadSignals();
  if (signals.firstPass && !signals.firstPass->load(std::memory_order_relaxed))
    signals.firstPass->store(true, std::memory_order_release);
  if (m_stopping) {
    DrainStep();
  } else if (signals.stopRequested && signals.stopRequested->load(std::memory_order_acquire)) {
    BeginStop();
  }
}

void CEngineServer::BeginStop() noexcept {
  if (m_stopping) return;
  m_stopping = true;
  if (m_listenFd >= 0) {
    m_loop.Remove(m_listenFd);
    m_listenClaim.Release();
    m_listenFd = -1;
    m_acceptPausedUntil = 0;
  }
  m_stopBegan = std::max(m_now, NowMs());
  DrainStep();
}

void CEngineServer::DrainStep() noexcept {
  m_now = std::max(m_now, NowMs());
  // A kept connection between requests goes at once; so does one past its
  // first request, since its client knows the connection can end.
  for (ETimer t : {kTimerActive, kTimerKept}) {
    for (SConnection* c = m_timers[t].Oldest(); c;) {
      SConnection* next = CTimerList::Next(c);
      const bool fresh = t == kTimerActive && c->m_phase == EPhase::kHead && c->m_requestsAnswered == 0 &&
                         m_now - c->m_lastActivity < kFirstBytesGraceMs;
      if (NoRequestInProgress(*c) && !fresh) Close(c);
      c = next;
    }
  }
  const bool overdue = m_now - m_stopBegan >= kWebSocketCloseWaitMs;
  for (SConnection* c = m_timers[kTimerWebSocket].Oldest(); c;) {
    SConnection* next = CTimerList::Next(c);
    CWebSocketSession& session = c->m_webSocket->session;
    if (overdue) {
      Close(c);
    } else if (c->m_phase == EPhase::kWriting && QueuedOutput(*c) == 0) {
      Close(c);  // the peer's close came after ours: nothing is left to write
    } else if (!session.CloseSent() && !session.Closed() && c->m_phase == EPhase::kWebSocket) {
      Guarded(c, [&] {
        session.BeginClose(kCloseGoingAway, c->m_out);
        NoteFrameQueued(c);
        Queue(c);
      });
    }
    c = next;
  }
}
