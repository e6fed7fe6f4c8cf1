// How an engine server stops: it gives up its listening socket at once (the
// socket lives on while a server of the next generation holds it), finishes
// what it holds, and is stopped once no connection is left.
#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

#include "http/connection.h"
#include "http/engine_server.h"
#include "http/server_thread_signals.h"

namespace {

// What a WebSocket peer is given to answer the server's close frame.
constexpr long kWebSocketCloseWaitMs = 2000;
// A client may be about to send a request as the stop begins: on a
// connection just accepted, or on a kept one whose last answer it is
// reading, since the next request follows at once. It cannot tell a close
// now from a failure of the server, so the connection gets this long from
// its last activity for the request to begin. A head begun gets this long
// from the stop's beginning to be whole: one that trickles must not hold
// the stop until its own deadline.
constexpr long kRequestGraceMs = 1000;

// The drain half-closes a connection between requests.
static_assert(CanMove(EPhase::kHead, EPhase::kLingering));

}  // namespace

// Each pass: marks the thread's first pass for the host, which waits on it,
// and takes up a stop the host asked for (or drains one begun).
void CEngineServer::HeedThreadSignals() noexcept {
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
  m_pushAll.Leave();  // what the next generation pushes is not this server's
  if (m_listenFd >= 0) {
    m_loop.Remove(m_listenFd);
    m_listenClaim.Release();
    m_listenFd = -1;
    m_listenWatched = false;
    m_acceptPausedUntil = 0;
  }
  m_stopBegan = std::max(m_now, NowMs());
  DrainStep();
}

void CEngineServer::DrainStep() noexcept {
  m_now = std::max(m_now, NowMs());
  const bool graceOver = m_now - m_stopBegan >= kRequestGraceMs;
  for (ETimer t : {kTimerActive, kTimerKept}) {
    for (SConnection* c = m_timers[t].Oldest(); c;) {
      SConnection* next = CTimerList::Next(c);
      if (QueuedOutput(*c) > 0) {
        // written first; what follows is decided then
      } else if (c->m_phase == EPhase::kFrameChunks) {
        Close(c);  // an upgrade on a server without WebSocket: between frames, nothing is owed
      } else if (c->m_phase == EPhase::kHead) {
        EndBetweenRequests(c, graceOver);
      }
      c = next;
    }
  }
  // A refusal's long lingering waits on its client only: it ends with the grace.
  if (graceOver)
    while (SConnection* c = m_timers[kTimerRefused].Oldest()) Close(c);
  const bool overdue = m_now - m_stopBegan >= kWebSocketCloseWaitMs;
  for (SConnection* c = m_timers[kTimerWebSocket].Oldest(); c;) {
    SConnection* next = CTimerList::Next(c);
    CWebSocketSession& session = c->m_webSocket->session;
    if (overdue) {
      Close(c);
    } else if (c->m_phase == EPhase::kWriting && QueuedOutput(*c) == 0) {
      Close(c);  // the peer's close came after ours: nothing is left to write
    } else if (!session.CloseSent() && !session.Closed() && c->m_phase == EPhase::kWebSocket) {
      CloseOnAllocationFailure(c, [&] {
        session.BeginClose(kCloseGoingAway, c->m_out);
        NoteFrameQueued(c);
        Queue(c);
      });
    }
    c = next;
  }
}

// A connection with nothing owed and no request being answered: a head
// begun ends with the grace; otherwise, once the grace since its last
// activity is over, the close is a half-close followed by the lingering
// read, so that a request crossing it is dropped, not answered with a
// reset. Bytes that reached the socket and were not read yet are a request
// begun: this pass reads them, and the answer says Connection: close.
void CEngineServer::EndBetweenRequests(SConnection* c, bool graceOver) {
  if (c->m_in.size() > c->m_inPos) {
    if (graceOver) Close(c);
    return;
  }
  if (m_now - c->m_lastActivity < kRequestGraceMs) return;
  char byte;
  const ssize_t n = recv(c->m_fd, &byte, 1, MSG_PEEK);
  if (n > 0 || (n < 0 && errno == EINTR)) return;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    Linger(c);
  else
    Close(c);  // the peer has ended, or the socket failed
}
