// How the workers of one configured server share its listening socket. Each
// watches it exclusively, so that a connection wakes one of them; the kernel
// wakes the first waiter in the order they were added that is asleep, which
// alone would give nearly every long-lived connection to one worker. So a
// worker adds itself again, at the back, every kAcceptsPerRearm accepts, and
// at once when it accepted while holding more than the group's mean: with
// short requests among the long-lived connections, counting accepts alone
// leaves it to chance which worker takes each long-lived one. One holding
// more than its fair share (http/listening_sockets.h) leaves the socket to
// the others until it holds less.
#include "http/connection.h"
#include "http/engine_server.h"

namespace {

constexpr unsigned kAcceptsPerRearm = 16;

}  // namespace

void CEngineServer::WatchListening(bool watch) {
  if (m_listenFd < 0 || watch == m_listenWatched) return;
  if (watch) {
    // A registration polls the socket: a queue that filled meanwhile is seen at the next pass.
    m_listenWatched = m_loop.Add(m_listenFd, kListeningEvents, nullptr);
  } else {
    m_loop.Remove(m_listenFd);
    m_listenWatched = false;
  }
}

// At the end of every pass: the group learns this worker's count, and the
// worker watches the socket or not by its share. A registration that failed
// (out of kernel memory) is tried again here.
void CEngineServer::BalanceAccepting() {
  if (m_listenFd < 0) return;
  m_listenClaim.Publish(m_count);
  // Alone on the socket there is no share to keep and no order to rearm in.
  if (!m_listenClaim.SharedInGroup()) {
    m_acceptsSinceArm = 0;
    if (m_listenWatched == !m_acceptPausedUntil) return;
  }
  const SFairShare share = m_listenClaim.FairShare();
  if (m_acceptsSinceArm >= kAcceptsPerRearm || (m_acceptsSinceArm > 0 && share.AboveMean(m_count)))
    RearmListening();
  WatchListening(!m_acceptPausedUntil && !share.Over(m_count));
}

// The kernel woke this worker alone for the queue, and handlers of this pass
// run before it accepts: one that takes long would hold the connection that
// woke it until another arrives. So the other workers look at the queue too,
// at their next pass; in the race the worker first to accept takes it.
void CEngineServer::ShareWakeUp(int events) {
  if (events < 2 || !m_listenWatched || !m_listenClaim.SharedInGroup()) return;
  for (int i = 0; i < events; ++i)
    if (!m_events[i].data.ptr) {
      m_listenClaim.Poke();
      return;
    }
}

// Alone on the socket, the order of waiters does not matter: nothing to do.
void CEngineServer::RearmListening() {
  m_acceptsSinceArm = 0;
  if (!m_listenWatched || !m_listenClaim.SharedInGroup()) return;
  m_loop.Remove(m_listenFd);
  m_listenWatched = m_loop.Add(m_listenFd, kListeningEvents, nullptr);
}
