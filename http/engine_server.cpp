#include "http/engine_server.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "http/listen_address.h"
#include "http/request_parser.h"
#include "http/response_writer.h"
#include "http/server_thread_signals.h"
#include "http/websocket_frame.h"

namespace {

// The fine clock, not the coarse one: a coarse stamp lags by up to a
// scheduler tick, which could close a connection a few milliseconds before
// it has been silent for the full timeout. Through the vDSO it costs tens
// of nanoseconds, once per pass.
long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

CEngineServer::CEngineServer(void* serverParam, RequestHandler handler)
    : m_param(serverParam), m_handler(handler) {
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Answers already queued go out as far as the sockets take them now. Nothing
// new is read or dispatched: a handler run here could have its answer dropped.
CEngineServer::~CEngineServer() {
  for (CIdleList* list : {&m_idle, &m_webSocketIdle}) {
    while (SConnection* c = list->Oldest()) {
      list->Remove(c);
      while (c->m_outSent < c->m_out.size()) {
        const ssize_t n = send(c->m_fd, c->m_out.data() + c->m_outSent, c->m_out.size() - c->m_outSent, MSG_NOSIGNAL);
        if (n > 0)
          c->m_outSent += std::size_t(n);
        else if (!(n < 0 && errno == EINTR))
          break;
      }
      close(c->m_fd);
      delete c;
    }
  }
  Reap();
}

void CEngineServer::EnsureScratch() {
  if (!m_scratch) m_scratch.reset(new char[kReadChunk]);
}

const char* CEngineServer::SetListeningPort(const char* text) {
  if (!*text) return nullptr;
  sockaddr_in address{};
  if (!ParseListeningText(text, &address) || !m_loop.Open()) return kBindError;
  EnsureScratch();
  CListeningClaim claim = ClaimListeningSocket(address, ServerThreadSignals().generation);
  if (!claim || !m_loop.Add(claim.Fd(), EPOLLIN, nullptr)) return kBindError;
  if (m_listenFd >= 0) m_loop.Remove(m_listenFd);
  m_listenClaim = std::move(claim);
  m_listenFd = m_listenClaim.Fd();
  m_acceptPausedUntil = 0;
  return nullptr;
}

bool CEngineServer::AdoptConnection(int fd, std::uint32_t remoteIp, std::uint16_t remotePort) {
  if (!m_loop.Open()) {
    close(fd);
    return false;
  }
  EnsureScratch();
  m_now = std::max(m_now, NowMs());
  SConnection* c = Open(fd, remoteIp, remotePort);
  if (!c) return false;
  Watch(c, EPOLLIN);
  return true;
}

void CEngineServer::RunPass(int waitMs) noexcept {
  if (m_inPass) return;
  ObserveStop();
  if (m_listenFd < 0 && m_count == 0) return;
  m_inPass = true;
  // Only output that was queued before this pass is written in it.
  m_writing.swap(m_ready);
  m_ready.clear();
  long wait = m_writing.empty() ? waitMs : 0;
  if (m_acceptPausedUntil) wait = std::max(0L, std::min(wait, m_acceptPausedUntil - NowMs()));
  const int n = m_loop.Wait(m_events, kEventsPerPass, int(wait));
  m_now = std::max(m_now, NowMs());
  bool acceptable = false;
  if (m_acceptPausedUntil && m_now >= m_acceptPausedUntil) acceptable = ResumeAccepting();
  for (int i = 0; i < n; ++i) {
    const unsigned events = m_events[i].events;
    auto* c = static_cast<SConnection*>(m_events[i].data.ptr);
    if (!c) {
      acceptable = !m_acceptPausedUntil;
      continue;
    }
    if (c->m_flags & kConnClosing) continue;
    try {
      if ((c->m_flags & kConnBlocked) && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
        m_writing.push_back(c);
      else if (events & (EPOLLIN | EPOLLERR | EPOLLHUP))
        ReadFrom(c);
    } catch (...) {
      Close(c);
    }
  }
  for (SConnection* c : m_writing) WriteTo(c);
  m_writing.clear();
  // New connections come last: they have no output to write in this pass,
  // and the responses above need not wait for them.
  if (acceptable) AcceptPending();
  CloseIdle();
  Reap();
  m_inPass = false;
}

SConnection* CEngineServer::Open(int fd, std::uint32_t remoteIp, std::uint16_t remotePort) {
  auto* c = new (std::nothrow) SConnection;
  if (!c) {
    close(fd);
    return nullptr;
  }
  c->m_server = this;
  c->m_serverParam = m_param;
  c->m_fd = fd;
  c->m_remoteIp = remoteIp;
  c->m_remotePort = remotePort;
  c->m_lastActivity = m_now;
  m_idle.Append(c);
  ++m_count;
  return c;
}

void CEngineServer::AcceptPending() {
  for (int i = 0; i < kAcceptPerPass; ++i) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int fd = accept4(m_listenFd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) PauseAccepting();
      return;
    }
    SConnection* c = Open(fd, a.sin_addr.s_addr, ntohs(a.sin_port));
    if (!c) continue;
    // The request often arrives with the connection: read it now rather than
    // paying for a readiness registration first.
    try {
      ReadFrom(c);
    } catch (...) {
      Close(c);
    }
  }
}

// Out of descriptors, a pending connection keeps the listening socket
// readable and every pass would return at once, spinning. The queue waits
// instead, unwatched, until descriptors may have come free. (A spare
// descriptor given up to take one connection off the queue does not work
// with several server threads: another thread may take it first.)
void CEngineServer::PauseAccepting() {
  if (m_loop.Modify(m_listenFd, 0, nullptr)) m_acceptPausedUntil = m_now + kAcceptPauseMs;
}

bool CEngineServer::ResumeAccepting() {
  if (!m_loop.Modify(m_listenFd, EPOLLIN, nullptr)) return false;
  m_acceptPausedUntil = 0;
  return true;
}

void CEngineServer::ReadFrom(SConnection* c) {
  if (c->m_flags & (kConnResponding | kConnClosing | kConnBlocked)) return;
  if (QueuedOutput(*c) > kMaxQueuedOutput) {
    Watch(c, 0);
    return;
  }
  const ssize_t n = recv(c->m_fd, m_scratch.get(), kReadChunk, 0);
  if (n > 0) {
    c->m_flags &= ~kConnPinged;
    IdleListOf(c).Touch(c, m_now);
    c->m_in.append(m_scratch.get(), std::size_t(n));
    ProcessInput(c);
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    // The peer ended before a request was complete (or the socket failed).
    Close(c);
    return;
  }
  if (!(c->m_flags & (kConnResponding | kConnClosing | kConnBlocked)))
    Watch(c, QueuedOutput(*c) > kMaxQueuedOutput ? 0u : unsigned(EPOLLIN));
}

void CEngineServer::ProcessInput(SConnection* c) {
  if (c->m_flags & kConnWebSocketOpen) {
    DispatchMessages(c);
    return;
  }
  SRequest* r = (c->m_flags & kConnHeadDone) ? Waiting(c) : TakeHead(c);
  if (!r) return;
  // An upgrade answered just now: the frames behind its head follow.
  if (c->m_flags & kConnWebSocketOpen) {
    DispatchMessages(c);
    return;
  }
  if (c->m_flags & kConnWebSocket) {
    DispatchFrames(c, r);
    return;
  }
  if (c->m_in.size() - c->m_headLength < c->m_contentLength) {
    KeepWaiting(c, r);
    return;
  }
  DispatchRequest(c, r);
}

// The request once its head is complete; nullptr while incomplete or after a rejection.
SRequest* CEngineServer::TakeHead(SConnection* c) {
  std::string& in = c->m_in;
  SRequest& r = m_current;
  r.headPending = false;
  const long end = ParseRequestHead(in.data(), in.size(), &c->m_scan, &r.head);
  if (end == kHeadIncomplete) {
    // What the parser skipped is no part of a head: a peer sending blank
    // lines forever must not grow the input.
    if (const std::uint32_t skipped = c->m_scan.start) {
      in.erase(0, skipped);
      c->m_scan.start = 0;
      c->m_scan.scanned -= skipped;
    }
    return nullptr;
  }
  if (end < 0) {
    Reject(c);
    return nullptr;
  }
  c->m_flags |= kConnHeadDone;
  if (r.head.method == "HEAD") c->m_flags |= kConnHeadMethod;
  if (r.head.versionMinor == 0) c->m_flags |= kConnHttp10;
  c->m_headLength = std::uint32_t(end);
  c->m_contentLength = r.head.contentLength;
  c->m_scan = SHeadScan{};
  SplitTarget(r.head.target, &r.target);
  if (m_webSocket && AnswerUpgrade(c)) return (c->m_flags & kConnResponding) ? nullptr : &r;
  if (!m_webSocket && r.head.websocketUpgrade) {
    c->m_flags |= kConnWebSocket;
    c->m_contentLength = 0;
  } else if (r.head.expectContinue) {
    c->m_out.append(kContinueLine);
    Queue(c);
  }
  return &r;
}

// A head that must outlive this read gets a copy of its own; the server's
// record is reused by the next connection's head.
void CEngineServer::KeepWaiting(SConnection* c, SRequest* r) {
  if (r == c->m_waiting.get()) return;
  c->m_waiting = std::make_unique<SRequest>(*r);
  c->m_waitingBase = reinterpret_cast<std::uintptr_t>(c->m_in.data());
}

SRequest* CEngineServer::Waiting(SConnection* c) {
  RebaseWaitingRequest(*c);
  return c->m_waiting.get();
}

void CEngineServer::Dispatch(SConnection* c, SRequest* r) {
  c->m_flags &= ~kConnAnswered;
  c->m_request = r;
  m_handler(c);
  c->m_request = nullptr;
  Respond(*c, {});  // for a handler that could not answer; does nothing after an answer
}

void CEngineServer::DispatchRequest(SConnection* c, SRequest* r) {
  r->content = std::string_view(c->m_in.data() + c->m_headLength, c->m_contentLength);
  Dispatch(c, r);
  // One request per connection: it closes once this response is written, so
  // bytes behind the request are never read.
  c->m_flags = (c->m_flags & ~kConnHeadDone) | kConnResponding | kConnFinished;
  Release(c->m_in);
  c->m_waiting.reset();
  if (QueuedOutput(*c) > 0)
    Queue(c);
  else
    Close(c);  // nothing could be queued (out of memory): no write would ever close it
}

void CEngineServer::DispatchFrames(SConnection* c, SRequest* r) {
  KeepWaiting(c, r);
  r = c->m_waiting.get();
  std::string& in = c->m_in;
  // Frames are dropped from the input once per read, not once per frame, so
  // a read full of tiny frames costs what its bytes cost.
  std::size_t done = c->m_headLength;
  // Frames past the output cap wait in the input until the peer reads.
  while (QueuedOutput(*c) <= kMaxQueuedOutput) {
    auto* base = reinterpret_cast<unsigned char*>(in.data()) + done;
    SWebSocketFrame frame;
    const long n = DecodeWebSocketFrame(base, in.size() - done, &frame);
    if (n == kFrameIncomplete) break;
    if (n < 0) {
      Reject(c);
      return;
    }
    unsigned char* payload = base + frame.headerLength;
    if (frame.masked) UnmaskPayload(payload, frame.payloadLength, frame.mask);
    r->content = std::string_view(reinterpret_cast<char*>(payload), frame.payloadLength);
    Dispatch(c, r);
    // Frames are answered as chunks of the upgrade's response, which ends
    // with the connection once the answers are written.
    c->m_flags |= kConnFinished;
    done += std::size_t(n);
  }
  in.erase(c->m_headLength, done - c->m_headLength);
  if (QueuedOutput(*c) > 0) Queue(c);
}

void CEngineServer::WriteTo(SConnection* c) {
  if (c->m_flags & kConnClosing) return;
  c->m_flags &= ~kConnQueued;
  std::string& out = c->m_out;
  bool wrote = false;
  while (c->m_outSent < out.size()) {
    const ssize_t n = send(c->m_fd, out.data() + c->m_outSent, out.size() - c->m_outSent, MSG_NOSIGNAL);
    if (n > 0) {
      c->m_outSent += std::size_t(n);
      wrote = true;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wrote) IdleListOf(c).Touch(c, m_now);
      c->m_flags |= kConnBlocked;
      Watch(c, EPOLLOUT);
      return;
    } else {
      Close(c);
      return;
    }
  }
  if (wrote) IdleListOf(c).Touch(c, m_now);
  Release(out);
  c->m_outSent = 0;
  if (c->m_webSocket) c->m_webSocket->frameEnd = 0;
  c->m_flags &= ~kConnBlocked;
  if (c->m_flags & kConnFinished) {
    Close(c);
    return;
  }
  if (c->m_flags & kConnResponding) return;
  // Reading resumes after an interim answer or once the output cap is cleared.
  Watch(c, EPOLLIN);
  if (c->m_flags & kConnWebSocket) {
    try {
      ProcessInput(c);
    } catch (...) {
      Close(c);
    }
  }
}

void CEngineServer::Queue(SConnection* c) {
  if (c->m_flags & (kConnQueued | kConnBlocked | kConnClosing)) return;
  m_ready.push_back(c);
  c->m_flags |= kConnQueued;
}

void CEngineServer::Watch(SConnection* c, unsigned events) {
  const std::uint32_t want = ((events & EPOLLIN) ? std::uint32_t(kConnWatchIn) : 0u) |
                            ((events & EPOLLOUT) ? std::uint32_t(kConnWatchOut) : 0u);
  const std::uint32_t have = c->m_flags & (kConnWatchIn | kConnWatchOut);
  if (want == have && (want || (c->m_flags & kConnRegistered))) return;
  // A socket watched for nothing is still registered: it is modified, not added again.
  const bool ok = (c->m_flags & kConnRegistered) ? m_loop.Modify(c->m_fd, events, c) : m_loop.Add(c->m_fd, events, c);
  if (!ok) {
    Close(c);
    return;
  }
  c->m_flags = (c->m_flags & ~(kConnWatchIn | kConnWatchOut)) | want | kConnRegistered;
}

void CEngineServer::Reject(SConnection* c) { Close(c); }

// The socket goes at once, so the peer sees the close without waiting for
// the rest of the pass; the record stays until the pass ends, since the pass
// may still hold pointers to it.
void CEngineServer::Close(SConnection* c) {
  if (c->m_flags & kConnClosing) return;
  c->m_flags |= kConnClosing;
  close(c->m_fd);
  c->m_fd = -1;
  IdleListOf(c).Remove(c);
  c->m_idleNext = m_closing;
  m_closing = c;
}

void CEngineServer::CloseIdle() {
  PingIdle();
  while (SConnection* c = m_idle.Oldest()) {
    if (m_now - c->m_lastActivity <= kIdleTimeoutMs) break;
    Close(c);
  }
}

void CEngineServer::Reap() {
  while (SConnection* c = m_closing) {
    m_closing = c->m_idleNext;
    if (c->m_flags & kConnQueued) {
      const auto it = std::find(m_ready.begin(), m_ready.end(), c);
      if (it != m_ready.end()) m_ready.erase(it);
    }
    delete c;
    --m_count;
  }
}
