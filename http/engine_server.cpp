#include "http/engine_server.h"

#include <fcntl.h>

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

void Release(std::string& s) { std::string().swap(s); }

bool IsLeadingSpace(char c) { return c == ' ' || c == '\r' || c == '\n'; }

}  // namespace

CEngineServer::CEngineServer(void* serverParam, EngineEventHandler handler)
    : m_param(serverParam), m_handler(handler) {
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });
}

CEngineServer::~CEngineServer() {
  RunPass(0);
  for (CIdleList* list : {&m_idle, &m_webSocketIdle}) {
    while (SConnection* c = list->Oldest()) {
      list->Remove(c);
      close(c->m_fd);
      delete c;
    }
  }
  Reap();
  if (m_listenFd >= 0) close(m_listenFd);
  if (m_spareFd >= 0) close(m_spareFd);
}

void CEngineServer::EnsureScratch() {
  if (!m_scratch) m_scratch.reset(new char[kReadChunk]);
}

const char* CEngineServer::SetListeningPort(const char* text) {
  if (!*text) return nullptr;
  sockaddr_in address{};
  if (!ParseListeningText(text, &address) || !m_loop.Open()) return kBindError;
  EnsureScratch();
  const int fd = OpenListeningSocket(address);
  if (fd < 0) return kBindError;
  if (!m_loop.Add(fd, EPOLLIN, nullptr)) {
    close(fd);
    return kBindError;
  }
  if (m_listenFd >= 0) close(m_listenFd);
  m_listenFd = fd;
  if (m_spareFd < 0) m_spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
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
  if (m_inPass || (m_listenFd < 0 && m_count == 0)) return;
  m_inPass = true;
  // Only output that was queued before this pass is written in it.
  m_writing.swap(m_ready);
  m_ready.clear();
  const int n = m_loop.Wait(m_events, kEventsPerPass, m_writing.empty() ? waitMs : 0);
  m_now = std::max(m_now, NowMs());
  bool acceptable = false;
  for (int i = 0; i < n; ++i) {
    const unsigned events = m_events[i].events;
    auto* c = static_cast<SConnection*>(m_events[i].data.ptr);
    if (!c) {
      acceptable = true;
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
      if (errno == EMFILE || errno == ENFILE) RefuseOneConnection();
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

// Out of descriptors, a pending connection would keep the listening socket
// readable and every pass would return at once, spinning. Give the spare
// descriptor up for a moment to take the connection off the queue and close it.
void CEngineServer::RefuseOneConnection() {
  if (m_spareFd < 0) return;
  close(m_spareFd);
  const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) close(fd);
  m_spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void CEngineServer::ReadFrom(SConnection* c) {
  if (c->m_flags & (kConnResponding | kConnClosing | kConnBlocked)) return;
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
  if (!(c->m_flags & (kConnResponding | kConnClosing | kConnBlocked))) Watch(c, EPOLLIN);
}

void CEngineServer::ProcessInput(SConnection* c) {
  bool headParsed = false;
  if (!(c->m_flags & kConnHeadDone)) {
    if (!TakeHead(c)) return;
    headParsed = true;
  }
  if (c->m_flags & kConnWebSocketOpen) {
    DispatchMessages(c);
    return;
  }
  if (c->m_flags & kConnWebSocket) {
    DispatchFrames(c);
    return;
  }
  if (c->m_in.size() - c->m_headLength < c->m_contentLength) return;
  DispatchRequest(c, headParsed);
}

// Returns true once a head has been taken; false while incomplete or after a rejection.
bool CEngineServer::TakeHead(SConnection* c) {
  std::string& in = c->m_in;
  if (c->m_scanned == 0) {
    std::size_t k = 0;
    while (k < in.size() && IsLeadingSpace(in[k])) ++k;
    in.erase(0, k);
  }
  const long end = FindHeadEnd(in.data(), in.size(), c->m_scanned);
  if (end == kHeadIncomplete) {
    if (in.size() > kMaxHeadBytes)
      Reject(c);
    else
      c->m_scanned = std::uint32_t(in.size());
    return false;
  }
  SRequestHead& head = m_current.head;
  if (end < 0 || ParseRequestHead(in.data(), std::size_t(end), &head) <= 0) {
    Reject(c);
    return false;
  }
  m_handler(c, kEventAuth);
  c->m_flags |= kConnHeadDone;
  c->m_headLength = std::uint32_t(end);
  c->m_contentLength = head.contentLength;
  c->m_scanned = 0;
  if (m_webSocket && AnswerUpgrade(c)) return !(c->m_flags & kConnResponding);
  if (!m_webSocket && head.websocketUpgrade) {
    m_handler(c, kEventWebSocketHandshake);
    c->m_flags |= kConnWebSocket;
    c->m_contentLength = 0;
  } else if (head.expectContinue) {
    c->m_out.append(kContinueLine);
    Queue(c);
  }
  return true;
}

void CEngineServer::Dispatch(SConnection* c) {
  c->m_request = &m_current;
  m_handler(c, kEventRequest);
  c->m_request = nullptr;
}

void CEngineServer::DispatchRequest(SConnection* c, bool headParsed) {
  // The views of the first parse went stale if the input grew since.
  if (!headParsed) ParseRequestHead(c->m_in.data(), c->m_headLength, &m_current.head);
  SplitTarget(m_current.head.target, &m_current.target);
  m_current.content = std::string_view(c->m_in.data() + c->m_headLength, c->m_contentLength);
  Dispatch(c);
  FinishResponse(*c);
  // One request per connection: it closes once this response is written, so
  // bytes behind the request are never read.
  c->m_flags = (c->m_flags & ~kConnHeadDone) | kConnResponding;
  Release(c->m_in);
  if (c->m_out.size() > c->m_outSent)
    Queue(c);
  else
    Close(c);  // nothing could be queued (out of memory): no write would ever close it
}

void CEngineServer::DispatchFrames(SConnection* c) {
  std::string& in = c->m_in;
  // Frames are dropped from the input once per read, not once per frame, so
  // a read full of tiny frames costs what its bytes cost.
  std::size_t done = c->m_headLength;
  // The head's views are made once per read too: the input does not move
  // while its frames are dispatched.
  bool headViews = false;
  for (;;) {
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
    if (!headViews) {
      ParseRequestHead(in.data(), c->m_headLength, &m_current.head);
      SplitTarget(m_current.head.target, &m_current.target);
      headViews = true;
    }
    m_current.content = std::string_view(reinterpret_cast<char*>(payload), frame.payloadLength);
    Dispatch(c);
    done += std::size_t(n);
    if (c->m_out.size() > c->m_outSent) Queue(c);
  }
  in.erase(c->m_headLength, done - c->m_headLength);
}

void CEngineServer::WriteTo(SConnection* c) {
  if (c->m_flags & kConnClosing) return;
  c->m_flags &= ~kConnQueued;
  // An open WebSocket connection stays open after its writes.
  if (!(c->m_flags & kConnWebSocketOpen) && m_handler(c, kEventPoll) == 1) c->m_flags |= kConnFinished;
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
  const bool wasBlocked = c->m_flags & kConnBlocked;
  c->m_flags &= ~kConnBlocked;
  if (c->m_flags & kConnFinished)
    Close(c);
  else if (wasBlocked && !(c->m_flags & kConnResponding))
    Watch(c, EPOLLIN);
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
  if (want == have) return;
  const bool ok = have ? m_loop.Modify(c->m_fd, events, c) : m_loop.Add(c->m_fd, events, c);
  if (!ok) {
    Close(c);
    return;
  }
  c->m_flags = (c->m_flags & ~(kConnWatchIn | kConnWatchOut)) | want;
}

void CEngineServer::Reject(SConnection* c) {
  m_handler(c, kEventHttpError);
  Close(c);
}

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
    m_handler(c, kEventClose);
    delete c;
    --m_count;
  }
}
