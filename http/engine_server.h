// An HTTP/1.1 server that works only when asked: each RunPass waits a little
// for activity, accepts, reads, dispatches complete requests to the request
// callback, writes queued output and closes what is done. No threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/epoll.h>
#include <vector>

#include "http/connection.h"
#include "http/event_loop.h"
#include "http/idle_list.h"
#include "http/limits.h"
#include "http/listening_sockets.h"
#include "http/request_handler.h"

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

  // From now on, upgrade requests get the WebSocket handshake and the
  // connections speak the protocol; without it a request carrying a key
  // and a version is taken for frames that get chunked answers.
  void EnableWebSocket() { m_webSocket = true; }
  bool WebSocketEnabled() const { return m_webSocket; }
  // Queues one message frame to every open WebSocket connection; returns
  // how many it was queued for. 0 without EnableWebSocket.
  std::size_t Push(const char* data, std::size_t length);
  // The reply to the message being handled on c: one frame, none when empty.
  void QueueMessage(SConnection* c, const char* data, std::size_t length);

  // One pass, waiting at most waitMs (none while output is waiting). Returns
  // at once for a server with neither a listening socket nor connections, and
  // when called from inside a pass of this server.
  void RunPass(int waitMs) noexcept;

  // Stops accepting and drains: requests whose head has arrived are
  // answered, queued output is written, connections with no request in
  // progress close, WebSocket connections get a close frame (1001) and end
  // at the peer's close or 2 s later. Also begun by the first pass after the
  // host asked the thread's servers to stop (http/server_thread_signals.h).
  void BeginStop() noexcept;
  // Stopping, and nothing is left: no listening socket, no connection.
  bool Stopped() const { return m_stopping && m_count == 0; }

  bool InPass() const { return m_inPass; }
  void* ServerParam() const { return m_param; }
  std::size_t ConnectionCount() const { return m_count; }

  // Serves an already connected non-blocking socket as if it had been
  // accepted; a seam for tests and fuzzing. Takes ownership of fd.
  bool AdoptConnection(int fd, std::uint32_t remoteIp, std::uint16_t remotePort);

 private:
  SConnection* Open(int fd, std::uint32_t remoteIp, std::uint16_t remotePort);
  void AcceptPending();
  void PauseAccepting();
  bool ResumeAccepting();
  void ReadFrom(SConnection* c);
  void ProcessInput(SConnection* c);
  SRequest* TakeHead(SConnection* c);
  void DispatchRequest(SConnection* c, SRequest* r);
  void DispatchFrames(SConnection* c, SRequest* r);
  void Dispatch(SConnection* c, SRequest* r);
  SRequest* Waiting(SConnection* c);
  void KeepWaiting(SConnection* c, SRequest* r);
  bool AnswerUpgrade(SConnection* c);
  void DispatchMessages(SConnection* c);
  bool QueueFrame(SConnection* c, const std::string& frame);
  bool HasRoomForFrame(SConnection* c);
  std::size_t QueuedBeyondFrame(SConnection* c);
  void PingIdle();
  CIdleList& IdleListOf(const SConnection* c) { return c->m_webSocket ? m_webSocketIdle : m_idle; }
  void WriteTo(SConnection* c);
  void Queue(SConnection* c);
  void Watch(SConnection* c, unsigned events);
  void Reject(SConnection* c);
  void Close(SConnection* c);
  void CloseIdle();
  void Reap();
  void EnsureScratch();
  void ObserveStop() noexcept;
  void DrainStep() noexcept;

  void* m_param;
  RequestHandler m_handler;
  CEventLoop m_loop;
  int m_listenFd = -1;
  long m_acceptPausedUntil = 0;  // 0 while the listening socket is watched
  CIdleList m_idle;                  // every open connection but the WebSocket ones
  CIdleList m_webSocketIdle;         // connections past the WebSocket handshake
  SConnection* m_closing = nullptr;  // closed this pass, freed at its end
  std::size_t m_count = 0;
  std::vector<SConnection*> m_ready;    // output queued this pass, written next pass
  std::vector<SConnection*> m_writing;  // output written this pass
  std::unique_ptr<char[]> m_scratch;    // one read's bytes, before they go to a connection
  SRequest m_current;
  long m_now = 0;
  bool m_inPass = false;
  bool m_webSocket = false;
  epoll_event m_events[kEventsPerPass];
  CListeningClaim m_listenClaim;  // owns m_listenFd
  bool m_stopping = false;
  long m_stopBegan = 0;
};
