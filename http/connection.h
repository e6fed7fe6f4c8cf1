// One client connection of an engine server: plain state, read and written by
// the engine, and the request record that the request callback sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/request_parser.h"
#include "http/request_target.h"
#include "http/websocket_session.h"

class CEngineServer;

// The request being dispatched. Its views point into the connection's input.
struct SRequest {
  SRequestHead head;
  STarget target;
  std::string_view content;
  // The head's views are not made yet: DispatchedRequest makes them.
  bool headPending = false;
};

enum EConnectionFlag : std::uint32_t {
  kConnHeadDone = 1u << 0,     // head parsed; waiting for the body, or for frames
  kConnWebSocket = 1u << 1,    // asked for an upgrade; later bytes are frames
  kConnResponding = 1u << 2,   // the request was dispatched; nothing more is read
  kConnHeadWritten = 1u << 3,  // the response head is in the output; it can change no more
  kConnAnswered = 1u << 4,     // the dispatched request or frame has its answer queued
  kConnFinished = 1u << 5,     // a write that empties the output closes the connection
  kConnQueued = 1u << 6,       // in the server's list of output to write next pass
  kConnBlocked = 1u << 7,      // output waits for the socket to become writable
  kConnWatchIn = 1u << 8,      // registered for readability
  kConnWatchOut = 1u << 9,     // registered for writability
  kConnClosing = 1u << 10,     // closed at the end of the pass
  kConnHeadMethod = 1u << 11,  // a HEAD request: its response has no body bytes
  kConnHttp10 = 1u << 12,      // an HTTP/1.0 request: its body is not framed
  kConnWebSocketOpen = 1u << 13,  // handshake answered: frames follow the protocol
  kConnPinged = 1u << 14,         // a ping went out and nothing has been read since
  kConnRegistered = 1u << 15,     // known to the event loop, perhaps watched for nothing
};

// What a connection that completed the WebSocket handshake adds.
struct SWebSocketState {
  CWebSocketSession session;
  // End, in the connection's output, of the frame being written (or next to
  // be): what lies beyond it counts against the output cap.
  std::size_t frameEnd = 0;
};

struct SConnection {
  // Intrusive list of the server's connections, oldest activity first.
  SConnection* m_idlePrev = nullptr;
  SConnection* m_idleNext = nullptr;
  long m_lastActivity = 0;  // milliseconds on the server's monotonic clock

  CEngineServer* m_server = nullptr;
  void* m_serverParam = nullptr;
  int m_fd = -1;
  std::uint32_t m_flags = 0;
  std::uint32_t m_remoteIp = 0;  // network byte order
  std::uint16_t m_remotePort = 0;
  int m_statusCode = 0;  // status of the current response, 0 while none is set
  std::uint32_t m_headLength = 0;
  std::uint32_t m_contentLength = 0;
  SHeadScan m_scan;

  // Buffers stay unallocated until bytes exist and are given back after use.
  std::string m_in;
  std::string m_out;
  std::size_t m_outSent = 0;
  std::string m_headerLines;  // the script's header lines, until the head is written

  // A parsed head that waits for its body or frames, and where the input
  // was when its views were made: the input may move as it grows.
  std::unique_ptr<SRequest> m_waiting;
  std::uintptr_t m_waitingBase = 0;

  SRequest* m_request = nullptr;  // set only while the request is dispatched
  std::unique_ptr<SWebSocketState> m_webSocket;  // after a handshake only
};

// Output queued and not yet sent.
inline std::size_t QueuedOutput(const SConnection& c) { return c.m_out.size() - c.m_outSent; }
// Empties a buffer and gives its memory back: idle connections hold none.
inline void Release(std::string& s) { std::string().swap(s); }

// Dotted IPv4 text; out holds at least 48 bytes.
void FormatNetworkOrderIPv4(std::uint32_t ipNetworkOrder, char* out);
// The server's own address on this connection; 0.0.0.0:0 when it has none.
void LocalAddress(const SConnection& c, std::uint32_t* ipNetworkOrder, std::uint16_t* port);
// The request being dispatched, its head's views made on first use: a
// WebSocket message handler that reads only its content parses no head.
const SRequest& DispatchedRequest(SConnection& c);
// Points the waiting request's views at the input where it is now.
void RebaseWaitingRequest(SConnection& c);
