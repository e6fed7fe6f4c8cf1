// The engine's clocks: idle connections, kept connections, lingering
// closes, and the deadlines that a slow peer cannot stretch (a head that
// trickles, a body that crawls, a server short of descriptors).
#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>

#include "http/connection.h"
#include "http/engine_inline.h"
#include "http/engine_server.h"
#include "http/reason_phrase.h"
#include "http/response_writer.h"
#include "http/test_overrides.h"

namespace {

// The deadlines of requests in progress are looked at this often, not at
// every pass: none of them needs a finer grain.
constexpr long kDeadlineCheckMs = 250;

// Reads of one lingering connection in one pass, at most.
constexpr int kLingerReadsPerPass = 4;

// A connection quiet for this long gives its buffers back; a busy one
// keeps them from one read or write to the next.
constexpr long kBufferIdleMs = 1000;

}  // namespace

void CEngineServer::StartRequest(SConnection* c) {
  SRequestState& r = *c->m_request;
  if (r.startedMs != 0) return;
  r.startedMs = r.windowMs = m_now;
  r.windowBytes = 0;
  m_requests.Append(c);
  c->m_inRequestList = true;
}

void CEngineServer::EndRequest(SConnection* c) {
  if (!c->m_inRequestList) return;
  m_requests.Remove(c);
  c->m_inRequestList = false;
}

// m_now moves once a pass: under load many answers share one reading of
// the wall clock, and the cache formats once a second whatever the count.
void CEngineServer::ReadWallClock() {
  m_dateReadAt = m_now;
  m_wallSecond = WallSeconds();
}

// date: DateLine() of this pass. Called when the inline UsualHead missed:
// the prefix is made again when the second changed, the length's digits
// always (a handler's answers are mostly of one length, so this is rare).
// A server that keeps connections frames by length, one that does not in
// chunks to the close (AppendFraming).
std::string_view CEngineServer::MakeUsualHead(std::string_view date, std::size_t bodyLength) {
  const bool keeps = m_keepAliveMs != 0;
  if (m_usualHeadSecond != m_wallSecond || m_usualHeadPrefixSize == 0) {
    constexpr std::size_t kStatusAndDate = sizeof "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
    static_assert(sizeof m_usualHead >= kStatusAndDate + sizeof m_keepAliveLine + sizeof "Content-Length: " + kLengthAndEndBytes);
    static_assert(sizeof m_usualHead >= kStatusAndDate + kCloseChunkedFraming.size() + kChunkSizeLineBytes);
    const std::string_view parts[] = {
        StatusLine(200), date,
        keeps ? std::string_view(m_keepAliveLine, m_keepAliveLineSize) : kCloseChunkedFraming,
        keeps ? "Content-Length: " : ""};
    char* p = m_usualHead;
    for (const std::string_view part : parts) p = std::copy(part.begin(), part.end(), p);
    m_usualHeadPrefixSize = std::size_t(p - m_usualHead);
    m_usualHeadSecond = m_wallSecond;
  }
  char* const digits = m_usualHead + m_usualHeadPrefixSize;
  char* const end = keeps ? WriteLengthAndEnd(digits, bodyLength) : WriteChunkSizeLine(digits, bodyLength);
  m_usualHeadSize = std::size_t(end - m_usualHead);
  m_usualLength = bodyLength;
  return {m_usualHead, m_usualHeadSize};
}

// After a short answer, queued, to a request that is not served: the
// connection ends, lingering, since the peer may still be sending.
void CEngineServer::Refuse(SConnection* c, int status) {
  CountRefusal(status);
  if (m_accessLog) LogRefusal(*c, status);
  EndRequest(c);
  c->m_lingerAtClose = true;
  c->m_refused = true;
  SetPhase(c, EPhase::kWriting);
  ClearBuffer(c->m_in);
  c->m_inPos = 0;
  if (c->m_request) c->m_request->bodyCharge.Release();
  if (!(c->m_flags & kConnBlocked)) WriteTo(c);
}

// The short answer to a head or body the engine refuses (400, 413, 414,
// 431, 501, 505, 503 for a body past the memory budget, and 408 for one
// that comes too slowly): the client learns why, instead of meeting a bare
// close.
void CEngineServer::RefuseWithStatus(SConnection* c, int status) {
  // The budget frees as other bodies are answered: worth trying again soon.
  AppendRefusal(c->m_out, status, DateLine(), status == 503 ? "Retry-After: 1\r\n" : "");
  Refuse(c, status);
}

// Shutting the write side sends the FIN after the response; reading until
// the peer's EOF keeps the kernel from answering its late bytes with a
// reset that could destroy the response in its receive buffer. After a
// response the request was read whole, and little can follow it; after a
// refusal the rest of a body may, and the reading lasts while it comes
// (limits.h). A stopping server keeps only the short bound.
void CEngineServer::Linger(SConnection* c) {
  const bool refused = c->m_refused && !m_stopping;
  // Room is made before this one half-closes, so that no more than the cap
  // are ever held, not even for a moment.
  if (refused && m_timers[kTimerRefused].Size() >= kMaxRefusedLingering) Close(m_timers[kTimerRefused].Oldest());
  if (c->m_tls) c->m_tls->Notify();
  if (shutdown(c->m_fd, SHUT_WR) != 0) {
    Close(c);
    return;
  }
  SetPhase(c, EPhase::kLingering);
  if (c->m_phase == EPhase::kClosed) return;
  // SetPhase put it under the short bound; a refused request's client may
  // still be sending its body, and gets the long one.
  if (refused) SetTimer(c, kTimerRefused);
  c->m_lingerBytes = 0;
  c->m_lingerStart = std::uint32_t(m_now);
  Watch(c, EPOLLIN);
  DropLingering(c);
}

void CEngineServer::DropLingering(SConnection* c) {
  const bool refused = c->m_timer == kTimerRefused;
  bool came = false;
  // A peer that sends fast is read in turns with the others, not until it stops.
  for (int reads = 0; reads < kLingerReadsPerPass; ++reads) {
    const ssize_t n = recv(c->m_fd, m_scratch.get(), kReadChunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    bool done = n <= 0;  // the peer's EOF, or a failed socket
    if (n > 0) m_counters->Add(kCountBytesReceived, std::uint64_t(n));
    if (!done && refused) {
      done = std::uint32_t(m_now) - c->m_lingerStart >= std::uint32_t(kRefusedLingerMs);
    } else if (!done) {
      c->m_lingerBytes += std::uint32_t(n);
      done = c->m_lingerBytes >= kMaxLingerBytes;
    }
    if (done) {
      Close(c);
      return;
    }
    came = true;
  }
  // Silence is what ends a refusal's lingering: each read starts its wait again.
  if (refused && came) RestartTimer(c);
}

// When descriptors run short, a connection that holds one for nothing
// owed makes room: the refusal lingering longest (its answer is out), else
// the connection that has sat longest in its head, so that trickling heads
// cannot starve good clients. False when there is none to close.
bool CEngineServer::CloseToMakeRoom() {
  if (SConnection* c = m_timers[kTimerRefused].Oldest()) {
    Close(c);
    return true;
  }
  for (SConnection* c = m_requests.Oldest(); c; c = CRequestList::Next(c))
    if (c->m_request->headLength == 0) {
      Close(c);
      return true;
    }
  for (SConnection* c = m_timers[kTimerActive].Oldest(); c; c = CTimerList::Next(c))
    if (c->m_phase == EPhase::kHead && QueuedOutput(*c) == 0) {
      Close(c);
      return true;
    }
  return false;
}

// A new descriptor's number is close to the count of those open, since
// they are handed out lowest first: past the reserve, one goes for it.
void CEngineServer::MakeRoomForConnection(int fd) {
  if (m_descriptorReserveAt && unsigned(fd) >= m_descriptorReserveAt) CloseToMakeRoom();
}

void CEngineServer::CheckDeadlines() {
  if (m_timers[kTimerWebSocket].Size()) PingIdle();
  // Within the millisecond of the last sweep nothing can have come due: what
  // was left then was within its time, and what joined a list since started
  // its time at this same millisecond.
  if (m_now != m_timersSweptAt) {
    m_timersSweptAt = m_now;
    const long limits[kTimerCount] = {IdleTimeoutMs(), m_keepAliveMs, 0, kLingerMs, kRefusedLingerIdleMs};
    for (ETimer t : {kTimerActive, kTimerKept, kTimerLingering, kTimerRefused}) {
      while (SConnection* c = m_timers[t].Oldest()) {
        if (m_now - c->m_lastActivity <= limits[t]) break;
        if (t == kTimerActive || t == kTimerKept) CountTimeout();
        Close(c);
      }
    }
  }
  if (m_now - m_deadlinesCheckedAt < kDeadlineCheckMs) return;
  m_deadlinesCheckedAt = m_now;
  ReleaseIdleBuffers();
  for (SConnection* c = m_requests.Oldest(); c;) {
    SConnection* next = CRequestList::Next(c);
    SRequestState& r = *c->m_request;
    if (m_now - r.startedMs <= HeadDeadlineMs()) break;
    if (c->m_tls && !c->m_tls->Established()) {
      // A handshake that has not ended has nobody to answer.
      EndRequest(c);
      CountTimeout();
      Close(c);
    } else if (r.headLength == 0) {
      CloseOnAllocationFailure(c, [&] { RefuseWithStatus(c, 408); });
    } else if (m_now - r.windowMs >= kBodyWindowMs) {
      const std::size_t have = c->m_in.size() - c->m_inPos - r.headLength;
      if (have - r.windowBytes < kMinBodyWindowBytes) {
        CloseOnAllocationFailure(c, [&] { RefuseWithStatus(c, 408); });
      } else {
        r.windowMs = m_now;
        r.windowBytes = have;
      }
    }
    c = next;
  }
}

// Only what holds nothing owed: no output queued, no input waiting, no
// request begun. The record of a request goes too, where none is open. A
// refusal's lingering may last long and never fills its buffers again.
void CEngineServer::ReleaseIdleBuffers() {
  for (ETimer t : {kTimerActive, kTimerKept, kTimerWebSocket, kTimerRefused}) {
    for (SConnection* c = m_timers[t].Oldest(); c && m_now - c->m_lastActivity >= kBufferIdleMs;
         c = CTimerList::Next(c)) {
      if (QueuedOutput(*c) > 0 || !c->m_in.empty()) continue;
      FreeBuffer(c->m_in);
      FreeBuffer(c->m_out);
      c->m_outSent = 0;
      const bool between = c->m_phase == EPhase::kHead && !c->m_inRequestList && c->m_request &&
                           c->m_request->startedMs == 0;
      if (between || c->m_phase == EPhase::kWebSocket) c->m_request.reset();
      if (SWebSocketState* ws = c->m_webSocket.get()) {
        std::vector<SQueuedFrame>().swap(ws->queue);
        ws->queuePos = 0;
      }
    }
  }
}
