// Events an engine server raises to its host, and the callback that gets them.
#pragma once

struct SConnection;

enum EEngineEvent : int {
  kEventPoll = 100,     // before output is written; answer 1 marks the connection finished
  kEventConnect = 101,  // outgoing connections only: never raised here
  kEventAuth = 102,     // a head was read; the request is allowed whatever the answer
  kEventRequest = 103,  // a request is complete, or a WebSocket frame arrived
  kEventReply = 104,    // outgoing connections only: never raised here
  kEventClose = 105,    // the connection is being closed
  kEventWebSocketHandshake = 106,  // an upgrade was asked for; no handshake answer is sent
  kEventHttpError = 107,           // the request was rejected; the connection closes unanswered
};

// Runs in the thread that runs the pass. It must not throw and must not run a
// pass of the same server.
using EngineEventHandler = int (*)(SConnection* connection, int event) noexcept;
