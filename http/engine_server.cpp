#include "http/engine_server.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <new>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/connection.h"
#include "http/connection_output.h"
#include "http/engine_inline.h"
#include "http/engine_invariants.h"
#include "http/listen_address.h"
#include "http/request_parser.h"
#include "http/response_writer.h"
#include "http/server_thread_signals.h"
#include "http/socket_calls.h"
#include "http/websocket_frame.h"

namespace {

// The descriptor number past which the process counts as short of them.
// Descriptors are handed out lowest first, so a new one's number is close
// to the count of those open.
unsigned DescriptorReserveAt() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 0;
  const auto limit = static_cast<unsigned long long>(r.rlim_cur);
  return unsigned(limit - limit * kDescriptorReservePercent / 100);
}

// What a read or a write waits on: a TLS session may need the other way.
unsigned ReadEvents(const SConnection& c) { return c.m_tls && c.m_tls->ReadWantsWrite() ? EPOLLOUT : EPOLLIN; }
unsigned WriteEvents(const SConnection& c) { return c.m_tls && c.m_tls->WriteWantsRead() ? EPOLLIN : EPOLLOUT; }

}  // namespace

CEngineServer::CEngineServer(void* serverParam, RequestHandler handler)
    : m_param(serverParam), m_handler(handler), m_descriptorReserveAt(DescriptorReserveAt()) {
  // Room for every spare record now, so that keeping one never allocates.
  m_spareConnections.reserve(kSpareRecords);
  m_spareRequests.reserve(kSpareRecords);
  // Last, so that nothing above can throw with the server entered.
  const SServerThreadSignals& thread = ServerThreadSignals();
  m_record = RegisterServer(thread.serverName, thread.generation, thread.worker);
  m_counters = &m_record->counters;
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Answers already queued go out as far as the sockets take them now. Nothing
// new is read or dispatched: a handler run here could have its answer dropped.
CEngineServer::~CEngineServer() {
  for (CTimerList& list : m_timers) {
    while (SConnection* c = list.Oldest()) {
      list.Remove(c);
      while (QueuedOutput(*c) > 0) {
        const ssize_t n = SendQueued(*c);
        if (n > 0)
          TakeSent(*c, std::size_t(n));
        else if (!(n < 0 && errno == EINTR))
          break;
      }
      close(c->m_fd);
      delete c;
    }
  }
  Reap();
  UnregisterServer(*m_record);
}

void CEngineServer::EnsureScratch() {
  if (!m_scratch) m_scratch.reset(new char[kReadChunk]);
}

const char* CEngineServer::SetListeningPort(const char* text) {
  if (!*text) return nullptr;
  sockaddr_in address{};
  if (!ParseListeningText(text, &address) || !m_loop.Open()) return kBindError;
  EnsureScratch();
  const SServerThreadSignals& signals = ServerThreadSignals();
  CPushAllMembership pushAll = JoinPushAll(address);  // first: the one step that may throw
  CListeningClaim claim = ClaimListeningSocket(address, {signals.generation, signals.server, signals.worker});
  if (!claim || !m_loop.Add(claim.Fd(), kListeningEvents, nullptr)) return kBindError;
  if (m_listenFd >= 0) m_loop.Remove(m_listenFd);
  m_listenClaim = std::move(claim);
  m_listenFd = m_listenClaim.Fd();
  m_listenWatched = true;
  m_acceptPausedUntil = 0;
  m_pushAll = std::move(pushAll);
  SetServerListening(*m_record, text);
  return nullptr;
}

bool CEngineServer::ListeningAddress(std::uint32_t* ip, std::uint16_t* port) const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (m_listenFd < 0 || getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
  *ip = a.sin_addr.s_addr;
  *port = ntohs(a.sin_port);
  return true;
}

// Whole seconds, rounded down (at least 1): a client that trusts the hint
// stops reusing the connection before the idle close, never after it.
void CEngineServer::EnableKeepAlive(long idleMs) {
  m_keepAliveMs = idleMs;
  constexpr std::string_view prefix = "Keep-Alive: timeout=";
  char* p = std::copy(prefix.begin(), prefix.end(), m_keepAliveLine);
  p = std::to_chars(p, m_keepAliveLine + sizeof m_keepAliveLine - 2, std::max(1L, idleMs / 1000)).ptr;
  *p++ = '\r';
  *p++ = '\n';
  m_keepAliveLineSize = std::size_t(p - m_keepAliveLine);
  m_usualHeadPrefixSize = m_usualHeadSize = 0;  // a head made for the close is made again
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
  HeedThreadSignals();
  if (m_listenFd < 0 && m_count == 0) return;
  m_inPass = true;
  long wait = m_ready.empty() && m_waiting.empty() ? waitMs : 0;
  if (m_pushAll && m_pushAll.Queue().MayHaveMessages()) wait = 0;
  if (m_acceptPausedUntil) wait = std::max(0L, std::min(wait, m_acceptPausedUntil - NowMs()));
  const int n = m_loop.Wait(m_events, kEventsPerPass, int(wait));
  ShareWakeUp(n);
  m_clockNs = NowNs();
  m_now = std::max(m_now, long(m_clockNs / 1'000'000));
  DeliverPushAll();
  bool acceptable = false;
  m_handshakesLeft = kHandshakesPerPass;
  if (m_acceptPausedUntil && m_now >= m_acceptPausedUntil) acceptable = ResumeAccepting();
  // Those that waited had a turn already: they come after this pass's ready ones.
  std::vector<SConnection*> waiting;
  waiting.swap(m_waiting);
  for (SConnection* c : waiting) c->m_flags &= ~kConnWaiting;
  // In the order the events list them: epoll puts a level-triggered socket
  // it reported behind the others, so the order already rotates.
  for (int i = 0; i < n; ++i) {
    const unsigned events = m_events[i].events;
    auto* c = static_cast<SConnection*>(m_events[i].data.ptr);
    if (!c) {
      acceptable = !m_acceptPausedUntil;
      continue;
    }
    if (c->m_phase == EPhase::kClosed) continue;
    // A blocked connection is watched only for what its write waits on (a
    // TLS write may wait to read); otherwise what its read waits on.
    if (c->m_flags & kConnBlocked)
      CloseOnAllocationFailure(c, [&] { WriteTo(c); });
    else if (events & (EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP))
      CloseOnAllocationFailure(c, [&] { ReadFrom(c); });
  }
  if (!waiting.empty()) ServeWaiting(waiting);
  if (m_waiting.empty()) m_waiting.swap(waiting);  // keeps the capacity
  // A holder of the socket gave up a wake-up meant for the queue.
  if (m_listenWatched && m_listenClaim.Poked()) acceptable = true;
  // A stop asked for while the pass waited: what waits in a shared accept
  // queue is the next generation's.
  if (acceptable && !m_stopping) HeedThreadSignals();
  // New connections come after the ready ones: the responses above need
  // not wait for them.
  if (acceptable && m_listenFd >= 0) AcceptPending();
  // Output queued outside its own connection's read: pushes, pings.
  for (std::size_t i = 0; i < m_ready.size(); ++i) {
    SConnection* c = m_ready[i];
    c->m_flags &= ~kConnQueued;
    CloseOnAllocationFailure(c, [&] { WriteTo(c); });
  }
  m_ready.clear();
  CheckDeadlines();
  if (m_closing) Reap();
  PublishGauges();
  BalanceAccepting();
  if (m_accessLog) m_accessLog->Flush();  // the pass's lines, in one write
  m_inPass = false;
}

SConnection* CEngineServer::Open(int fd, std::uint32_t remoteIp, std::uint16_t remotePort) {
  SConnection* c = nullptr;
  if (!m_spareConnections.empty()) {
    c = m_spareConnections.back().release();
    m_spareConnections.pop_back();
  } else {
    c = new (std::nothrow) SConnection;
  }
  if (!c) {
    close(fd);
    return nullptr;
  }
  c->m_fd = fd;
  if (m_tlsContext && !OpenTls(c)) return nullptr;
  c->m_remoteIp = remoteIp;
  c->m_remotePort = remotePort;
  c->m_lastActivity = m_now;
  c->m_timer = kTimerActive;
  m_timers[kTimerActive].Append(c);
  ++m_count;
  m_counters->Add(kCountConnectionsAccepted);
  return c;
}

void CEngineServer::AcceptPending() {
  m_listenClaim.Publish(m_count);
  const SFairShare share = m_listenClaim.FairShare();
  for (int i = 0, accepted = 0; i < kAcceptPerPass; ++i) {
    if (share.Over(m_count)) {
      if (accepted == 0) m_listenClaim.Poke();  // the wake-up is another worker's to take
      return;
    }
    sockaddr_in a{};
    const int fd = AcceptConnection(m_listenFd, &a);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors: a lingering refusal or a head that sits gives its own up; with none
      // to give, the queue waits.
      if (errno == EMFILE || errno == ENFILE) {
        if (CloseToMakeRoom()) continue;
        PauseAccepting();
      }
      return;
    }
    MakeRoomForConnection(fd);
    ++accepted;
    ++m_acceptsSinceArm;
    SConnection* c = Open(fd, a.sin_addr.s_addr, ntohs(a.sin_port));
    if (!c) continue;
    // The request often arrives with the connection: read it now rather than
    // paying for a readiness registration first.
    CloseOnAllocationFailure(c, [&] { ReadFrom(c); });
  }
}

// Out of descriptors, a pending connection keeps the listening socket
// readable and every pass would return at once, spinning. The queue waits
// instead, unwatched, until descriptors may have come free. (A spare
// descriptor given up to take one connection off the queue does not work
// with several server threads: another thread may take it first.)
void CEngineServer::PauseAccepting() {
  WatchListening(false);
  m_acceptPausedUntil = m_now + kAcceptPauseMs;
}

bool CEngineServer::ResumeAccepting() {
  m_acceptPausedUntil = 0;
  WatchListening(!m_listenClaim.FairShare().Over(m_count));
  return m_listenWatched;
}

void CEngineServer::ReadFrom(SConnection* c) {
  if (c->m_phase == EPhase::kLingering) {
    DropLingering(c);
    return;
  }
  if (!TakesInput(c->m_phase) || (c->m_flags & kConnBlocked)) return;
  if (OutputFull(*c)) {
    Watch(c, 0);
    return;
  }
  ssize_t n = 0;
  if (!c->m_tls) {
    n = ReadPlain(c);
  } else {
    n = ReadTls(c);
    // A handshake step can take as long as a handler: the next head must
    // not be charged with it.
    m_clockNs = NowNs();
    if (n > 0) c->m_in.append(m_scratch.get(), std::size_t(n));
  }
  if (n > 0) {
    m_counters->Add(kCountBytesReceived, std::uint64_t(n));
    // The record of a request exists from the first byte on; a connection
    // that never sends one costs no more than its own record.
    if (!c->m_request) TakeRequestRecord(c);
    if (c->m_webSocket) c->m_webSocket->pinged = false;
    // A kept connection stays in its list through a request answered within
    // this read; one left with something under way moves, below.
    RestartTimer(c);
    ProcessInput(c);
    // Written as answered, all the answers of one read together.
    if (c->m_phase != EPhase::kClosed && QueuedOutput(*c) > 0 && !(c->m_flags & kConnBlocked)) WriteTo(c);
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    // The peer ended, or the socket failed: nothing more can be answered.
    Close(c);
    return;
  }
  if (c->m_phase == EPhase::kClosed) return;
  if (c->m_timer == kTimerKept && !BetweenRequests(*c)) SetTimer(c, kTimerActive);
  if (TakesInput(c->m_phase) && !(c->m_flags & kConnBlocked)) Watch(c, OutputFull(*c) ? 0u : ReadEvents(*c));
}

// Straight into the input's room; what does not fit it comes through the
// scratch in the same call, so that one read takes what it took before.
ssize_t CEngineServer::ReadPlain(SConnection* c) {
  CInputBuffer& in = c->m_in;
  const std::size_t room = std::min(kReadChunk, std::max(in.RoomLeft(), kMinDirectRead));
  const ssize_t n = ReceiveFrom(c->m_fd, in.Room(room), room);
  if (n <= 0) return n;
  in.Commit(std::size_t(n));
  if (std::size_t(n) < room || room == kReadChunk) return n;
  // A failure or the end shows again at the next read.
  const ssize_t more = ReceiveFrom(c->m_fd, m_scratch.get(), kReadChunk - room);
  if (more <= 0) return n;
  in.append(m_scratch.get(), std::size_t(more));
  return n + more;
}

// Requests are taken one after the other from the input, so pipelined ones
// are answered in order; each is dispatched once the one before is queued.
// A turn ends after kRequestsPerTurn: the rest waits for the next pass.
void CEngineServer::ProcessInput(SConnection* c) {
  for (int served = 0; !OutputFull(*c); ++served) {
    if (served == kRequestsPerTurn && c->m_phase == EPhase::kHead) {
      if (c->m_inPos < c->m_in.size() && !(c->m_flags & kConnWaiting)) {
        m_waiting.push_back(c);
        c->m_flags |= kConnWaiting;
      }
      break;
    }
    // Nothing left after the last request: no head to look for.
    if (c->m_phase == EPhase::kHead && (c->m_inPos == c->m_in.size() || !TakeHead(c))) break;
    if (c->m_phase != EPhase::kBody && c->m_phase != EPhase::kContinue) break;
    if (!BodyArrived(c)) break;
    DispatchRequest(c);
    if (c->m_phase != EPhase::kHead) break;
  }
  if (c->m_phase == EPhase::kWebSocket)
    DispatchMessages(c);
  else if (c->m_phase == EPhase::kFrameChunks)
    DispatchFrames(c);
  if (c->m_phase != EPhase::kClosed) CompactInput(c);
}

// The next turn of connections whose last one ended with requests left. One
// that is listed again already had a turn this pass, from a read.
void CEngineServer::ServeWaiting(std::vector<SConnection*>& waiting) {
  for (SConnection* c : waiting) {
    if (c->m_phase != EPhase::kHead || (c->m_flags & (kConnBlocked | kConnWaiting))) continue;
    CloseOnAllocationFailure(c, [&] {
      ProcessInput(c);
      if (c->m_phase != EPhase::kClosed && QueuedOutput(*c) > 0) WriteTo(c);
    });
  }
  waiting.clear();
}

// Taken requests leave the input once per read, not once per request.
void CEngineServer::CompactInput(SConnection* c) {
  CInputBuffer& in = c->m_in;
  if (c->m_inPos == 0) return;
  if (c->m_inPos >= in.size())
    ClearBuffer(in);
  else
    in.erase(0, c->m_inPos);
  c->m_inPos = 0;
}

// False while the head is incomplete, and after a refusal.
bool CEngineServer::TakeHead(SConnection* c) {
  SRequestState& req = *c->m_request;
  const char* base = c->m_in.data() + c->m_inPos;
  const std::size_t len = c->m_in.size() - c->m_inPos;
  SRequest& r = req.parsed;
  // The parse writes the views before it can refuse: none may be trusted
  // until it has succeeded.
  req.parsedAt = nullptr;
  const long end = ParseRequestHead(base, len, &req.scan, &r.head, m_maxBody);
  if (end == kHeadIncomplete) {
    // What the parser skipped is no part of a head: a peer sending blank
    // lines forever must not grow the input, nor start a head's deadline.
    if (const std::uint32_t skipped = req.scan.start) {
      c->m_inPos += skipped;
      req.scan.start = 0;
      req.scan.scanned -= skipped;
    }
    if (c->m_inPos < c->m_in.size()) StartRequest(c);
    return false;
  }
  if (end < 0) {
    RefuseWithStatus(c, HeadRefusalStatus(end));
    return false;
  }
  StartRequest(c);
  req.headNs = m_clockNs;
  req.parsedAt = base;
  r.headPending = false;
  req.headLength = std::uint32_t(end);
  req.contentLength = r.head.contentLength;
  req.chunked = r.head.chunked;
  req.headMethod = r.head.method == "HEAD";
  req.http10 = r.head.versionMinor == 0;
  req.expectContinue = r.head.expectContinue;
  r.targetSplit = false;
  if (m_webSocket && AnswerUpgrade(c, r.head)) return c->m_phase == EPhase::kWebSocket;
  if (!m_webSocket && r.head.websocketUpgrade) {
    // Frames follow, answered as chunks of this request's response, which
    // ends with the connection.
    req.contentLength = 0;
    SetPhase(c, EPhase::kFrameChunks);
    EndRequest(c);
    return true;
  }
  DecidePersistence(c, r.head);
  if (!req.bodyCharge.GrowTo(req.contentLength)) {
    RefuseWithStatus(c, 503);
    return false;
  }
  if (req.expectContinue) {
    c->m_out.append(kContinueLine);
    m_counters->AddResponse(100);
    SetPhase(c, EPhase::kContinue);
  } else {
    SetPhase(c, EPhase::kBody);
  }
  return true;
}

void CEngineServer::DecidePersistence(SConnection* c, const SRequestHead& head) {
  SRequestState& req = *c->m_request;
  if (!m_keepAliveMs) return;
  req.lengthFramed = true;
  const bool asked = req.http10 ? head.connectionKeepAlive : !head.connectionClose;
  // A stopping server answers what it holds and keeps nothing.
  req.persistent = asked && !m_stopping && c->m_requestsAnswered + 1u < kMaxRequestsPerConnection;
}

// True once the whole body is in the input. A chunked body is decoded in
// place as it comes, and the framing it drops leaves the input at once, so
// that what a peer makes the server hold is the body, not its chunk lines.
bool CEngineServer::BodyArrived(SConnection* c) {
  SRequestState& req = *c->m_request;
  const std::size_t bodyStart = c->m_inPos + req.headLength;
  if (!req.chunked) return c->m_in.size() - bodyStart >= req.contentLength;
  char* body = c->m_in.data() + bodyStart;
  const std::size_t have = c->m_in.size() - bodyStart;
  const SChunkedStep step = DecodeChunkedBody(&req.chunkedState, body + req.bodyTaken, have - req.bodyTaken,
                                              body + req.contentLength, m_maxBody);
  if (step.result != EChunkedResult::kMore && step.result != EChunkedResult::kComplete) {
    RefuseWithStatus(c, ChunkedRefusalStatus(step.result));
    return false;
  }
  const std::size_t decodedEnd = req.contentLength + step.produced;
  if (!req.bodyCharge.GrowTo(decodedEnd)) {
    RefuseWithStatus(c, 503);
    return false;
  }
  c->m_in.erase(bodyStart + decodedEnd, req.bodyTaken + step.used - decodedEnd);
  req.contentLength = std::uint32_t(decodedEnd);
  req.bodyTaken = decodedEnd;
  return step.result == EChunkedResult::kComplete;
}

void CEngineServer::DispatchRequest(SConnection* c) {
  SRequestState& req = *c->m_request;
  const char* head = c->m_in.data() + c->m_inPos;
  EndRequest(c);
  SetPhase(c, EPhase::kDispatched);
  Dispatch(c, std::string_view(head, req.headLength), std::string_view(head + req.headLength, req.contentLength),
           EMessageType::kNone);
  if (c->m_phase == EPhase::kClosed) return;
  c->m_inPos += req.headLength + req.contentLength;
  ++c->m_requestsAnswered;
  FinishRequest(c);
}

// The next request starts from a clean record; the bytes behind this one
// stay in the input for it.
void CEngineServer::FinishRequest(SConnection* c) {
  if (c->m_request->persistent) {
    assert(MayResetRequest(*c));
    c->m_request->Reset();
    SetPhase(c, EPhase::kHead);
    return;
  }
  // The connection ends with this response: what the peer sent after the
  // request is never read, and makes the close linger.
  c->m_lingerAtClose = c->m_inPos < c->m_in.size();
  SetPhase(c, EPhase::kWriting);
  ClearBuffer(c->m_in);
  c->m_inPos = 0;
  c->m_request->bodyCharge.Release();
  if (QueuedOutput(*c) == 0) Close(c);  // nothing could be queued: no write would ever end it
}

void CEngineServer::DispatchFrames(SConnection* c) {
  CInputBuffer& in = c->m_in;
  SRequestState& req = *c->m_request;
  // The upgrade may have come pipelined behind answered requests: its head
  // starts at m_inPos, and its frames after that.
  const std::size_t headStart = c->m_inPos;
  const std::size_t headEnd = headStart + req.headLength;
  std::size_t done = headEnd;
  bool dispatched = false;
  // Frames past the output cap wait in the input until the peer reads.
  while (!OutputFull(*c)) {
    auto* base = reinterpret_cast<unsigned char*>(in.data()) + done;
    SWebSocketFrame frame;
    // A frame over the cap is refused on its header, before its payload is held.
    const long header = DecodeWebSocketHeader(base, in.size() - done, &frame);
    if (header < 0 || (header > 0 && frame.payloadLength > m_maxBody)) {
      Close(c);
      return;
    }
    const long n = DecodeWebSocketFrame(base, in.size() - done, &frame);
    if (n == kFrameIncomplete) break;
    unsigned char* payload = base + frame.headerLength;
    if (frame.masked) UnmaskPayload(payload, frame.payloadLength, frame.mask);
    m_counters->Add(kCountMessages);
    Dispatch(c, std::string_view(in.data() + headStart, req.headLength),
             std::string_view(reinterpret_cast<char*>(payload), frame.payloadLength), EMessageType::kNone);
    if (c->m_phase == EPhase::kClosed) return;
    dispatched = true;
    done += std::size_t(n);
  }
  in.erase(headEnd, done - headEnd);
  // Frames are answered as chunks of the upgrade's response, which ends
  // with the connection once the answers are written.
  if (dispatched) {
    c->m_lingerAtClose = done < in.size();
    SetPhase(c, EPhase::kWriting);
  }
}

// The handler reads the head through the connection's own record. Views
// made for these bytes where they lay before (the input grew or was
// compacted since) are made again from where they are now.
void CEngineServer::Dispatch(SConnection* c, std::string_view head, std::string_view content, EMessageType type) {
  SRequestState& req = *c->m_request;
  SRequest& r = req.parsed;
  r.headPending = req.parsedAt != head.data();
  assert(r.headPending || HeadViewsInside(r, head));
  r.content = content;
  r.message = type;
  CExchange exchange(*this, AnswerExchange, m_param, *c, r, head);
  m_handler(exchange);
  exchange.Answer({});  // for a handler that could not answer; nothing after an answer
  // An HTTP answer read the clock as it was counted; any other handler's
  // time must not be charged to the next head taken.
  if (c->m_phase != EPhase::kDispatched) m_clockNs = NowNs();
  // Views the handler had made stay good for the next message of the same head.
  req.parsedAt = r.headPending ? nullptr : head.data();
}

// The one place an answer is queued: as a message frame on a WebSocket
// connection, as an HTTP response otherwise.
void CEngineServer::AnswerExchange(CEngineServer& server, SConnection& c, std::string_view body, SAnswerBytes bytes,
                                   EReplyType type, bool queue) noexcept {
  // Made first, so that the token goes back on every path below, exactly once.
  std::unique_ptr<SHeldBody> hold;
  if (bytes.token != SAnswerBytes::kNoBodyToken && server.m_release) {
    hold.reset(new (std::nothrow) SHeldBody(body, server.m_release, server.m_param, bytes.token));
    if (!hold) server.m_release(server.m_param, bytes.token);
  }
  if (!queue || c.m_phase == EPhase::kClosed) return;
  server.CloseOnAllocationFailure(&c, [&] {
    if (c.m_phase == EPhase::kWebSocket) {
      server.QueueMessage(&c, body, type);
      return;
    }
    const bool headQueued = c.m_request->headWritten;
    const std::string_view date = server.DateLine();
    const std::size_t bodyBytes =
        WriteResponse(c, body,
                      {date, {server.m_keepAliveLine, server.m_keepAliveLineSize},
                       server.UsualHead(date, body.size()), body.size(), server.m_keepAliveMs == 0},
                      &hold);
    if (headQueued) return;
    server.CountAnswer(c);
    if (server.m_accessLog) server.LogResponse(c, bodyBytes);  // one line per response, as its head is queued
  });
}

void CEngineServer::WriteTo(SConnection* c) {
  if (c->m_phase == EPhase::kClosed) return;
  bool wrote = false;
  while (QueuedOutput(*c) > 0) {
    const ssize_t n = SendQueued(*c);
    if (n > 0) {
      TakeSent(*c, std::size_t(n));
      m_counters->Add(kCountBytesSent, std::uint64_t(n));
      wrote = true;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The output is behind: the close, when it comes, lingers.
      c->m_lingerAtClose = true;
      if (wrote) RestartTimer(c);
      c->m_flags |= kConnBlocked;
      Watch(c, WriteEvents(*c));
      return;
    } else {
      Close(c);
      return;
    }
  }
  if (wrote) RestartTimer(c);
  AdvanceAfterOutput(c);
}

void CEngineServer::AdvanceAfterOutput(SConnection* c) {
  assert(!c->m_held);  // a held body goes once its last byte is taken
  ClearBuffer(c->m_out);
  c->m_outSent = 0;
  if (SWebSocketState* ws = c->m_webSocket.get()) {
    assert(ws->sharedQueued == 0);
    ws->queue.clear();
    ws->queuePos = 0;
  }
  const bool wasBlocked = c->m_flags & kConnBlocked;
  c->m_flags &= ~kConnBlocked;
  switch (c->m_phase) {
    case EPhase::kWriting:
      if (c->m_lingerAtClose)
        Linger(c);
      else
        Close(c);
      return;
    case EPhase::kContinue:
      SetPhase(c, EPhase::kBody);
      break;
    case EPhase::kHead:
      // A persistent connection with nothing begun waits under its own idle time.
      if (c->m_timer == kTimerActive && BetweenRequests(*c)) SetTimer(c, kTimerKept);
      break;
    default:
      break;
  }
  if (!TakesInput(c->m_phase)) return;
  // Reading resumes once the output cap is cleared; what waited in the
  // input is taken now, since no new byte may come to wake it. A connection
  // whose turn ended is served in its next turn instead.
  Watch(c, EPOLLIN);
  if ((wasBlocked || !c->m_in.empty()) && !(c->m_flags & kConnWaiting)) {
    ProcessInput(c);
    if (c->m_phase != EPhase::kClosed && QueuedOutput(*c) > 0) Queue(c);
  }
}

void CEngineServer::Queue(SConnection* c) {
  if (c->m_flags & (kConnQueued | kConnBlocked) || c->m_phase == EPhase::kClosed) return;
  m_ready.push_back(c);
  c->m_flags |= kConnQueued;
}

// The rare part of Watch: the event loop told of a change.
void CEngineServer::ChangeWatch(SConnection* c, unsigned events) {
  const std::uint8_t want = WatchFlags(events);
  // A socket watched for nothing is still registered: it is modified, not added again.
  const bool ok = (c->m_flags & kConnRegistered) ? m_loop.Modify(c->m_fd, events, c) : m_loop.Add(c->m_fd, events, c);
  if (!ok) {
    Close(c);
    return;
  }
  c->m_flags = std::uint8_t((c->m_flags & ~(kConnWatchIn | kConnWatchOut)) | want | kConnRegistered);
}

void CEngineServer::RestartTimer(SConnection* c) {
  // Those behind it in its list were put there at this same millisecond or
  // later, and the clock has not moved on since: it is in its place.
  if (c->m_lastActivity == m_now) return;
  m_timers[c->m_timer].MoveToEnd(c);
  c->m_lastActivity = m_now;
}

void CEngineServer::SetTimer(SConnection* c, ETimer timer) {
  m_timers[c->m_timer].Remove(c);
  c->m_timer = timer;
  c->m_lastActivity = m_now;
  m_timers[timer].Append(c);
}

// The socket goes at once, so the peer sees the close without waiting for
// the rest of the pass; the record stays until the pass ends, since the pass
// may still hold pointers to it.
void CEngineServer::Close(SConnection* c) {
  if (c->m_phase == EPhase::kClosed) return;
  c->m_phase = EPhase::kClosed;
  if (c->m_tls) c->m_tls->Notify();
  CloseConnection(c->m_fd);
  c->m_fd = -1;
  c->m_held.reset();  // its owner may free the bytes now
  if (SWebSocketState* ws = c->m_webSocket.get()) {
    ws->queue.clear();  // so may the owners of shared frames
    ws->sharedQueued = 0;
  }
  if (c->m_request) c->m_request->bodyCharge.Release();
  m_timers[c->m_timer].Remove(c);
  CountClose(*c);
  EndRequest(c);
  c->m_listLink.next = m_closing;
  m_closing = c;
}

// A spare record was reset whole when it was given back.
void CEngineServer::TakeRequestRecord(SConnection* c) {
  if (m_spareRequests.empty()) {
    c->m_request = std::make_unique<SRequestState>();
    return;
  }
  c->m_request = std::move(m_spareRequests.back());
  m_spareRequests.pop_back();
}

// What a closed connection still holds goes; its records are reset whole
// and kept for the next connections while there is room, so that none of
// them holds a view of this connection's bytes.
void CEngineServer::Recycle(SConnection* c) {
  if (c->m_request && m_spareRequests.size() < kSpareRecords) {
    assert(MayResetRequest(*c));
    c->m_request->Reset();
    m_spareRequests.push_back(std::move(c->m_request));
  }
  if (m_spareConnections.size() >= kSpareRecords) {
    delete c;
    return;
  }
  std::unique_ptr<SConnection> kept(c);
  // The buffers' memory stays with the record, emptied, when it is small:
  // under connection-per-request load every connection would otherwise
  // allocate and free both for its one request. Emptied buffers hold no
  // bytes any record can reach: every view is trusted only through its own
  // record's parsedAt, and this connection's record was reset above.
  CInputBuffer in = std::move(c->m_in);
  std::string out = std::move(c->m_out);
  *kept = SConnection{};
  if (in.capacity() <= kSpareBufferBytes) {
    kept->m_in = std::move(in);
    kept->m_in.clear();
  }
  if (out.capacity() <= kSpareBufferBytes) {
    kept->m_out = std::move(out);
    kept->m_out.clear();
  }
  m_spareConnections.push_back(std::move(kept));
}

void CEngineServer::Reap() {
  while (SConnection* c = m_closing) {
    m_closing = c->m_listLink.next;
    if (c->m_flags & kConnQueued) {
      const auto it = std::find(m_ready.begin(), m_ready.end(), c);
      if (it != m_ready.end()) m_ready.erase(it);
    }
    if (c->m_flags & kConnWaiting) std::erase(m_waiting, c);
    Recycle(c);
    --m_count;
  }
}
