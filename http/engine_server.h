// An HTTP/1.1 server that works only when asked: each RunPass waits a little
// for activity, accepts, reads, dispatches complete requests to the request
// callback, writes what they answered and closes what is done. No threads.
// docs/internals.md follows a request and a WebSocket message through these
// files, with the ownership rules, the phases and where each limit is checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/types.h>
#include <vector>

#include "http/access_log.h"
#include "http/connection_list.h"
#include "http/connection_phase.h"
#include "http/event_loop.h"
#include "http/exchange.h"
#include "http/http_date.h"
#include "http/limits.h"
#include "http/listening_sockets.h"
#include "http/push_all_group.h"
#include "http/request_handler.h"
#include "http/server_registry.h"
#include "http/tls_context.h"

struct SConnection;
struct SRequestState;
class CSharedFrameRef;

constexpr char kBindError[] = "Cannot bind to port";

class CEngineServer {
 public:
  // From the first server on, the process ignores the broken-pipe signal.
  CEngineServer(void* serverParam, RequestHandler handler);
  // Writes what output the sockets take at once, then closes every socket.
  // Dispatches nothing. Must not run while a pass of this server is running.
  ~CEngineServer();
  CEngineServer(const CEngineServer&) = delete;
  CEngineServer& operator=(const CEngineServer&) = delete;

  // Listens on "PORT" or "A.B.C.D:PORT"; "" listens nowhere. Returns nullptr,
  // or kBindError. May throw std::bad_alloc.
  const char* SetListeningPort(const char* text);
  // The address and port the listening socket is bound to (the port the
  // system chose, after port 0); false while the server listens nowhere.
  bool ListeningAddress(std::uint32_t* ipNetworkOrder, std::uint16_t* port) const;

  // From now on, upgrade requests get the WebSocket handshake and the
  // connections speak the protocol; without it a request carrying a key
  // and a version is taken for frames that get chunked answers.
  void EnableWebSocket() { m_webSocket = true; }
  // The subprotocols the handshake may choose, in the server's order. Set
  // before the first pass and never again: connections point at the names.
  void SetWebSocketProtocols(std::vector<std::string> names) { m_protocols = std::move(names); }
  // From now on, connections stay open between requests, idle at most
  // idleMs; responses are framed by Content-Length, and those that keep
  // their connection announce the idle time.
  void EnableKeepAlive(long idleMs);
  // From now on, bodies answered with a token are written from where they
  // lie; release is called with the token once a body is no longer needed.
  void SetBodyRelease(BodyRelease release) { m_release = release; }
  // The body cap, 0 to kMaxBodyCap; kMaxBodyBytes until set.
  void SetMaxBody(std::size_t bytes) { m_maxBody = bytes; }
  // From now on, accepted connections speak TLS with this context (http/engine_tls.cpp).
  void EnableTls(std::shared_ptr<const CTlsContext> context) { m_tlsContext = std::move(context); }
  // From now on, every answered request, refusals and upgrades included, is
  // a line of out (http/access_log.h), written at the end of its pass. May
  // throw std::bad_alloc.
  void EnableAccessLog(std::FILE* out);
  // Queues one message frame, binary or else typed by its payload, to every
  // open WebSocket connection: one copy of the frame, a reference to it on
  // each. A connection whose queue behind the frame being written would pass
  // kMaxWebSocketQueued with this frame gets close 1008 instead. Returns how
  // many took it; 0 without EnableWebSocket. With a token, the payload stays
  // where it is until the server's BodyRelease gets the token back (on
  // every path, once); without, it is copied.
  std::size_t Push(std::string_view payload, bool binary, SAnswerBytes bytes = {});
  // The same message to the WebSocket connections of every worker of this
  // server (http/engine_push_all.cpp): this one's at once, the others' at
  // their next pass through their queues, one copy for all. Returns how many
  // workers took it, this one included; 0 without EnableWebSocket, while
  // stopping, or listening nowhere. Never waits: a full queue drops it, and
  // the drop is counted (kCountPushAllDropped). May throw std::bad_alloc.
  std::size_t PushAll(std::string_view payload, bool binary);

  // One pass, waiting at most waitMs (none while output is waiting). Returns
  // at once for a server with neither a listening socket nor connections, and
  // when called from inside a pass of this server.
  void RunPass(int waitMs) noexcept;

  // Stops accepting and drains: requests whose head has arrived are
  // answered (with Connection: close), queued output is written, a head
  // still arriving 1 s after the stop began is closed, connections with no
  // request in progress end with a half-close once 1 s has passed since
  // their last activity (a request that arrives meanwhile is answered),
  // WebSocket connections get a close frame (1001) and end at the peer's
  // close or 2 s later. Also begun by the first pass after the host asked
  // the thread's servers to stop (http/server_thread_signals.h).
  void BeginStop() noexcept;
  // Stopping, and nothing is left: no listening socket, no connection.
  bool Stopped() const { return m_stopping && m_count == 0; }

  bool InPass() const { return m_inPass; }
  std::size_t ConnectionCount() const { return m_count; }
  // What the server has counted since it was made (http/server_counters.h);
  // readable from any thread through LiveServers() too.
  const CServerCounters& Counters() const { return *m_counters; }

  // Serves an already connected non-blocking socket as if it had been
  // accepted; a seam for tests and fuzzing. Takes ownership of fd.
  bool AdoptConnection(int fd, std::uint32_t remoteIp, std::uint16_t remotePort);

 private:
  friend class CExchange;  // counts the handler's failures

  using CTimerList = CConnectionList<SListLinkOf>;
  using CRequestList = CConnectionList<SRequestLinkOf>;

  SConnection* Open(int fd, std::uint32_t remoteIp, std::uint16_t remotePort);
  void AcceptPending();
  void PauseAccepting();
  bool ResumeAccepting();
  // Workers sharing a socket (http/engine_accept_balance.cpp). Exclusive:
  // a connection wakes one waiting worker, not all of them.
  static constexpr unsigned kListeningEvents = EPOLLIN | EPOLLEXCLUSIVE;
  void WatchListening(bool watch);
  void BalanceAccepting();
  void RearmListening();
  void ShareWakeUp(int events);
  void MakeRoomForConnection(int fd);
  bool CloseToMakeRoom();
  // Runs one step of a connection's work; a failure to allocate closes it alone.
  template <typename Step>
  void CloseOnAllocationFailure(SConnection* c, Step step) noexcept {
    try {
      step();
    } catch (...) {
      Close(c);
    }
  }

  void ReadFrom(SConnection* c);
  ssize_t ReadPlain(SConnection* c);
  // Room a plain read makes in the input at least.
  static constexpr std::size_t kMinDirectRead = 1024;
  ssize_t ReadTls(SConnection* c);
  bool OpenTls(SConnection* c);
  void RefusePlain(SConnection* c);
  void ProcessInput(SConnection* c);
  void ServeWaiting(std::vector<SConnection*>& waiting);
  bool TakeHead(SConnection* c);
  void DecidePersistence(SConnection* c, const SRequestHead& head);
  bool BodyArrived(SConnection* c);
  void DispatchRequest(SConnection* c);
  void DispatchFrames(SConnection* c);
  void Dispatch(SConnection* c, std::string_view head, std::string_view content, EMessageType type);
  static void AnswerExchange(CEngineServer& server, SConnection& c, std::string_view body, SAnswerBytes bytes,
                             EReplyType type, bool queue) noexcept;
  void CompactInput(SConnection* c);
  void FinishRequest(SConnection* c);

  bool AnswerUpgrade(SConnection* c, const SRequestHead& head);
  void DispatchMessages(SConnection* c);
  bool HasRoomForFrame(SConnection* c, std::size_t frameBytes);
  void NoteFrameQueued(SConnection* c);
  void QueueMessage(SConnection* c, std::string_view body, EReplyType type);
  std::size_t PushFrame(const CSharedFrameRef& frame);
  CPushAllMembership JoinPushAll(const sockaddr_in& address) const;
  void PushAllMessage(const CPushAllMessageRef& message);
  void DeliverPushAll();
  void PingIdle();

  void LogAccess(const SConnection& c, int status, std::size_t bodyBytes, const SRequestHead* head) noexcept;
  void LogResponse(const SConnection& c, std::size_t bodyBytes) noexcept;
  void LogRefusal(const SConnection& c, int status) noexcept;

  void WriteTo(SConnection* c);
  void ReleaseIdleBuffers();
  void TakeRequestRecord(SConnection* c);
  void Recycle(SConnection* c);
  static constexpr std::size_t kSpareRecords = 64;
  static constexpr std::size_t kSpareBufferBytes = 4096;  // kept per buffer of a spare record
  // All output is written: empties the output and moves to the next phase.
  void AdvanceAfterOutput(SConnection* c);
  void Queue(SConnection* c);
  // Watch and SetPhase run several times a request: inline, in
  // http/engine_inline.h. ChangeWatch is Watch's rare part.
  void Watch(SConnection* c, unsigned events);
  void ChangeWatch(SConnection* c, unsigned events);
  void SetPhase(SConnection* c, EPhase to);
  void SetTimer(SConnection* c, ETimer timer);
  // The connection was active: its current timeout starts over from now.
  void RestartTimer(SConnection* c);
  void StartRequest(SConnection* c);
  void EndRequest(SConnection* c);
  void Refuse(SConnection* c, int status);
  void RefuseWithStatus(SConnection* c, int status);
  // Inline (http/engine_inline.h): every answer reads both.
  std::string_view DateLine();
  std::string_view UsualHead(std::string_view dateLine, std::size_t bodyLength);
  void ReadWallClock();
  std::string_view MakeUsualHead(std::string_view dateLine, std::size_t bodyLength);
  void Linger(SConnection* c);
  void DropLingering(SConnection* c);
  void Close(SConnection* c);
  void CheckDeadlines();
  void Reap();
  void EnsureScratch();
  void HeedThreadSignals() noexcept;
  void DrainStep() noexcept;
  void EndBetweenRequests(SConnection* c, bool graceOver);

  // Counting (http/engine_counting.cpp), at the places the events happen.
  void CountAnswer(const SConnection& c);
  void CountEngineAnswer(int status);
  void CountRefusal(int status);
  void CountClose(const SConnection& c);
  void CountTimeout() { m_counters->Add(kCountTimeouts); }
  void PublishGauges();

  void* m_param;
  RequestHandler m_handler;
  BodyRelease m_release = nullptr;
  CEventLoop m_loop;
  CListeningClaim m_listenClaim;  // owns m_listenFd
  int m_listenFd = -1;
  long m_acceptPausedUntil = 0;  // 0 unless out of descriptors
  bool m_listenWatched = false;  // in m_loop: not while paused, over its fair share or stopping
  unsigned m_acceptsSinceArm = 0;
  CTimerList m_timers[kTimerCount];
  CRequestList m_requests;           // requests begun and not yet dispatched, oldest first
  SConnection* m_closing = nullptr;  // closed this pass, freed at its end
  std::size_t m_count = 0;
  std::vector<SConnection*> m_ready;  // output queued outside its connection's read: written at the pass's end
  // Connections that used up their turn with requests left in their own
  // input (kRequestsPerTurn), served after the next pass's ready ones; the
  // pass after that does not wait. Pointers to connections only, each
  // flagged kConnWaiting while listed, and dropped as it is reaped.
  std::vector<SConnection*> m_waiting;
  // What the server holds that more than one connection uses in turn, and
  // who owns it when. Nothing else in the server holds a connection's bytes,
  // a view of them, or a parse result: those live in the connection's own
  // records (SConnection, SRequestState::parsed, SWebSocketState::head).
  //
  // m_scratch: the target of one recv or TLS read (ReadTls, DropLingering,
  //   and ReadPlain for what overflows the input's room). Its bytes are
  //   copied into the reading connection's m_in, or dropped, before the call
  //   returns; nothing may keep a pointer into it past that.
  // m_spareConnections, m_spareRequests: records of closed connections,
  //   reset as they are given back (Recycle), so that a spare holds no view,
  //   token, timer or byte count of its last owner; taken as they are (Open,
  //   TakeRequestRecord). A spare connection keeps its two buffers' memory
  //   when small (kSpareBufferBytes), emptied: no view of any record can
  //   reach it, since a request record's views are trusted only at the
  //   address its own parse recorded (SRequestState::parsedAt), and the
  //   record that parsed there was reset with it. At most kSpareRecords of
  //   each: under connection-per-request load each request would otherwise
  //   allocate and free four blocks.
  // m_accessLog: finished log lines of this pass, copies already escaped,
  //   that nothing reads but the write at the pass's end (CAccessLog::Flush).
  // Held bodies (SHeldBody) are never shared: each belongs to the one
  //   connection whose output they are part of, and goes with it.
  // Pushed frames (CSharedFrame) are shared by every connection that took
  //   them, read-only, each through its own queue entry; the owner rule
  //   stands beside the class (http/shared_frame.h).
  // m_pushAll: this worker's place among its server's workers; the queue
  //   the others fill and its owner rule are in http/push_all_queue.h.
  // m_protocols: the server's subprotocol names, set before the first pass
  //   and never changed; connections point at the one their handshake chose.
  std::unique_ptr<char[]> m_scratch;
  std::vector<std::unique_ptr<SConnection>> m_spareConnections;
  std::vector<std::unique_ptr<SRequestState>> m_spareRequests;
  std::unique_ptr<CAccessLog> m_accessLog;  // none unless enabled
  CPushAllMembership m_pushAll;  // WebSocket servers on a port other than 0, from SetListeningPort to the stop
  long m_now = 0;
  // The fine clock's last reading: at the pass's start, at every handler's
  // end and after every TLS read (a handshake step costs what a handler
  // may). A head is stamped with it rather than read again: the latency it
  // starts lacks at most the engine's own plain work since.
  std::uint64_t m_clockNs = 0;
  // The Date line is the same for every answer of a second: formatted once
  // a second, from a wall clock read at most once a pass (m_dateReadAt is
  // the m_now it was read at). Holds no connection's bytes.
  CHttpDateCache m_dateCache;
  std::time_t m_wallSecond = 0;
  long m_dateReadAt = -1;
  long m_deadlinesCheckedAt = 0;
  long m_timersSweptAt = -1;  // the m_now the idle timers were last checked at
  long m_keepAliveMs = 0;  // 0: one request per connection
  char m_keepAliveLine[48] = {};  // "Keep-Alive: timeout=N\r\n", made once by EnableKeepAlive
  std::size_t m_keepAliveLineSize = 0;
  // The whole head of the usual 200 answer (SServerHead::usualHead) for a
  // body of m_usualLength bytes: the server's own lines and a length, which
  // is no connection's bytes (every response's length is in its own head),
  // so it may serve any connection's answer of that length.
  char m_usualHead[160] = {};
  std::size_t m_usualHeadPrefixSize = 0;  // up to the length's digits; 0 until made
  std::size_t m_usualHeadSize = 0;        // 0 until made
  std::size_t m_usualLength = 0;
  std::time_t m_usualHeadSecond = -1;
  std::size_t m_maxBody = kMaxBodyBytes;
  std::vector<std::string> m_protocols;
  // Shared, read-only, by every session of this server's connections, each
  // holding its own reference; null on a plain server, which makes no
  // OpenSSL object at all.
  std::shared_ptr<const CTlsContext> m_tlsContext;
  int m_handshakesLeft = 0;  // of this pass
  unsigned m_descriptorReserveAt = 0;
  bool m_inPass = false;
  bool m_webSocket = false;
  bool m_stopping = false;
  long m_stopBegan = 0;
  epoll_event m_events[kEventsPerPass];
  // Written by this server's thread only; the record is shared with readers
  // on other threads (http/server_registry.h), and outlives the server while
  // one reads it.
  std::shared_ptr<SServerRecord> m_record;
  CServerCounters* m_counters = nullptr;  // m_record's
};
