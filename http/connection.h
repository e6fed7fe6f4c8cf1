// One client connection of an engine server: its phase, its buffers, and the
// record of the request it is on. Read and written by the engine only; the
// request callback sees a CExchange (http/exchange.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "http/body_budget.h"
#include "http/connection_list.h"
#include "http/chunked_body.h"
#include "http/connection_phase.h"
#include "http/input_buffer.h"
#include "http/limits.h"
#include "http/parsed_request.h"
#include "http/request_handler.h"
#include "http/shared_frame.h"
#include "http/tls_transport.h"
#include "http/websocket_session.h"

// What is orthogonal to the phase: how the event loop knows the socket, and
// whether output waits.
enum EConnectionFlag : std::uint8_t {
  kConnWatchIn = 1u << 0,     // registered for readability
  kConnWatchOut = 1u << 1,    // registered for writability
  kConnRegistered = 1u << 2,  // known to the event loop, perhaps watched for nothing
  kConnQueued = 1u << 3,      // in the server's list of output to write this pass
  kConnBlocked = 1u << 4,     // output waits for the socket to become writable
  kConnWaiting = 1u << 5,     // complete requests left in the input for its next turn
};

// Where the request being read, handled and answered stands: the part a
// plain copy resets, so that a new field is reset with the others without
// anyone having to remember it.
struct SRequestFacts {
  SConnectionLink link;            // in the list of requests in progress, by start
  SHeadScan scan;                  // offsets from the request's start in the input
  std::uint32_t headLength = 0;    // 0 until the head is complete
  std::uint32_t contentLength = 0;  // of a chunked body: decoded so far
  bool chunked = false;
  SChunkedBody chunkedState;
  std::size_t bodyTaken = 0;        // input bytes of a chunked body taken, from the body's start
  long startedMs = 0;              // the request's first byte; 0 before it
  std::uint64_t headNs = 0;        // the head complete, on the fine clock (NowNs)
  long windowMs = 0;               // the body-rate window's start
  std::size_t windowBytes = 0;     // body bytes at that start
  int statusCode = 0;              // 0 while none is set
  bool headMethod = false;         // HEAD: the response has no body bytes
  bool http10 = false;             // HTTP/1.0: unframed unless kept
  bool persistent = false;         // the connection stays open after this response
  bool lengthFramed = false;       // a server that keeps connections: Content-Length framing
  bool expectContinue = false;
  bool headWritten = false;        // the response head is in the output; it can change no more
  bool ownDate = false;            // the script set a Date: the server's is left out
};
static_assert(std::is_trivially_copyable_v<SRequestFacts>, "SRequestFacts is reset by a plain copy");

// The facts, and what owns memory. Reset whole between the requests of a
// connection, so that nothing of one leaks into the next.
struct SRequestProgress : SRequestFacts {
  std::string headerLines;         // the script's, until the head is written
  CBodyCharge bodyCharge;          // the body's share of the process's budget, while the body is held

  void ResetProgress() {
    static_cast<SRequestFacts&>(*this) = SRequestFacts{};
    headerLines.clear();
    bodyCharge.Release();
  }
};
// A member added beside the two above needs its own line in ResetProgress.
static_assert(sizeof(SRequestProgress) == sizeof(SRequestFacts) + sizeof(std::string) + sizeof(CBodyCharge),
              "every member of SRequestProgress outside SRequestFacts is reset in ResetProgress");

// A connection's request record: the progress, and the head parsed from the
// connection's own bytes. A record belongs to one connection from the moment
// it is taken until it is given back (CEngineServer::TakeRequestRecord,
// Recycle), and it is reset on its way back, so that a pooled record holds
// nothing its last owner could be served with.
struct SRequestState : SRequestProgress {
  // The head as the parser left it, and where its bytes lay then: the views
  // are good only while the head's bytes are still at parsedAt. Set only by
  // a successful parse of this record's own bytes.
  SRequest parsed;
  const char* parsedAt = nullptr;

  // For the next request, or the next connection: the progress starts over
  // whole. The parsed head is emptied, not wiped: with parsedAt cleared its
  // views are never trusted again, the next parse writes it whole first, and
  // what is left reads as a head with no header; wiping a kilobyte of header
  // views per request would buy nothing. The decoded uri keeps its capacity.
  void Reset() {
    ResetProgress();
    parsedAt = nullptr;
    parsed.head.method = parsed.head.target = {};
    parsed.head.headerCount = 0;
    parsed.target.uri = {};
    parsed.target.decoded.clear();
    parsed.target.query = {};
    parsed.target.hasQuery = false;
    parsed.targetSplit = false;
    parsed.content = {};
  }
};

// One frame in a WebSocket connection's output, in the order queued: either
// the connection's own bytes (the handshake answer, replies, pongs, pings,
// close frames), which end at `end` in m_out, or a frame shared with other
// connections, which goes after the first `end` bytes of m_out and before
// the rest. Kept since the server's frames are never decoded again.
struct SQueuedFrame {
  std::size_t end;
  CSharedFrameRef shared;  // empty for own bytes, and once a shared frame is sent whole
  std::size_t sent = 0;    // of the shared frame
};

// What a connection that completed the WebSocket handshake adds.
struct SWebSocketState {
  explicit SWebSocketState(std::size_t maxMessage) : session(maxMessage) {}
  CWebSocketSession session;
  // The upgrade request's head, in a copy of its exact size: the handler
  // may read its properties at every message, and the input buffer is given
  // back while the connection idles.
  std::string head;
  // The frames queued and not yet written whole, oldest first (and some
  // written, up to queuePos); what lies beyond the first counts against the
  // output cap.
  std::vector<SQueuedFrame> queue;
  std::size_t queuePos = 0;      // no frame before it waits
  std::size_t sharedQueued = 0;  // bytes of the shared frames not yet sent
  // The subprotocol the handshake chose: one of the server's names, which
  // live as long as the server; nullptr for none.
  const std::string* protocol = nullptr;
  bool pinged = false;  // a ping went out and nothing has been read since
};

// A response body that stays where its owner made it until the socket has
// taken it: large bodies are written from there, never copied. It goes out
// after the first `at` bytes of the output and before the rest.
// The owner learns that the bytes are no longer needed when the record goes,
// whether they were written, the connection reset or the server collected.
struct SHeldBody {
  SHeldBody(std::string_view bytes, BodyRelease release, void* owner, int token)
      : data(bytes.data()), size(bytes.size()), m_release(release), m_owner(owner), m_token(token) {}
  ~SHeldBody() { if (m_release) m_release(m_owner, m_token); }
  SHeldBody(const SHeldBody&) = delete;
  SHeldBody& operator=(const SHeldBody&) = delete;

  const char* data;
  std::size_t size;
  std::size_t sent = 0;
  std::size_t at = 0;  // offset in the connection's output

 private:
  BodyRelease m_release;
  void* m_owner;
  int m_token;
};

struct SConnection {
  // In the server's list of m_timer while open; once closed, in the list of
  // connections closed this pass (CEngineServer::m_closing).
  SConnectionLink m_listLink;
  long m_lastActivity = 0;         // milliseconds on the server's monotonic clock
  int m_fd = -1;
  EPhase m_phase = EPhase::kHead;
  std::uint8_t m_flags = 0;
  ETimer m_timer = kTimerActive;
  bool m_inRequestList = false;
  std::uint32_t m_remoteIp = 0;  // network byte order
  std::uint16_t m_remotePort = 0;
  std::uint16_t m_requestsAnswered = 0;
  bool m_lingerAtClose = false;     // input was left unread, or output was behind: the close lingers
  bool m_refused = false;           // the last answer refused the request, perhaps before its body came
  std::uint32_t m_lingerBytes = 0;  // dropped while lingering
  std::uint32_t m_inPos = 0;        // start of the current request in m_in; the input stays under 4 GiB
  std::uint32_t m_lingerStart = 0;  // the server's clock when lingering began, modulo 2^32 ms

  // Buffers stay unallocated until bytes exist; a busy connection keeps
  // them between reads and writes, and one that goes quiet gives them back
  // (CEngineServer::ReleaseIdleBuffers), so that idle connections hold none.
  CInputBuffer m_in;
  std::string m_out;
  std::size_t m_outSent = 0;
  std::unique_ptr<SHeldBody> m_held;  // a large body waiting in m_out's stream

  // From the first byte of a request on; given back with the buffers.
  std::unique_ptr<SRequestState> m_request;
  std::unique_ptr<SWebSocketState> m_webSocket;  // after a handshake only
  std::unique_ptr<CTlsSession> m_tls;            // on a TLS server's connections only
};

inline SConnectionLink& SListLinkOf::Of(SConnection& c) { return c.m_listLink; }
// Only while a request is in progress, when its record exists.
inline SConnectionLink& SRequestLinkOf::Of(SConnection& c) { return c.m_request->link; }

// Output queued and not yet sent.
inline std::size_t QueuedOutput(const SConnection& c) {
  return c.m_out.size() - c.m_outSent + (c.m_held ? c.m_held->size - c.m_held->sent : 0) +
         (c.m_webSocket ? c.m_webSocket->sharedQueued : 0);
}
// Empties a buffer and gives its memory back: idle connections hold none.
inline void FreeBuffer(std::string& s) { std::string().swap(s); }
// Capacity a busy connection keeps in an emptied buffer for its next bytes;
// more than this is given back at once, so one large request or answer does
// not pin its size.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;
// Empties a buffer, keeping its memory unless it is over kKeptBufferBytes.
inline void ClearBuffer(std::string& s) {
  if (s.capacity() > kKeptBufferBytes)
    FreeBuffer(s);
  else
    s.clear();
}
inline void FreeBuffer(CInputBuffer& b) { b.Free(); }
inline void ClearBuffer(CInputBuffer& b) {
  if (b.capacity() > kKeptBufferBytes)
    b.Free();
  else
    b.clear();
}

// The server's own address on this connection; 0.0.0.0:0 when it has none.
void LocalAddress(const SConnection& c, std::uint32_t* ipNetworkOrder, std::uint16_t* port);

// The one test of the output cap: past it, input is neither read nor
// dispatched until the peer has taken some.
inline bool OutputFull(const SConnection& c) { return QueuedOutput(c) > kMaxQueuedOutput; }

// A persistent connection waiting for its next request: nothing begun,
// nothing left to read or to write. It waits under the kept time, not the
// idle time of one in use.
inline bool BetweenRequests(const SConnection& c) {
  return c.m_phase == EPhase::kHead && c.m_in.empty() && QueuedOutput(c) == 0 &&
         (!c.m_request || c.m_request->startedMs == 0);
}
