// Environment overrides of the engine's longest waits, for tests only, so
// that a test about something else need not sit through a real deadline.
// Each is read once per process, at its first use; unset, zero or not a
// number leaves the limit of limits.h.
#pragma once

#include <cstdlib>

#include "http/limits.h"

inline long TestOverrideMs(const char* name, long otherwise) {
  const char* text = std::getenv(name);
  const long ms = text ? std::strtol(text, nullptr, 10) : 0;
  return ms > 0 ? ms : otherwise;
}

// QXHOST_TEST_WS_PING_MS: hours of a WebSocket connection's life pass in seconds.
inline long PingIntervalMs() {
  static const long interval = TestOverrideMs("QXHOST_TEST_WS_PING_MS", kWebSocketPingMs);
  return interval;
}

// QXHOST_TEST_IDLE_MS: the silence after which a connection is closed.
inline long IdleTimeoutMs() {
  static const long timeout = TestOverrideMs("QXHOST_TEST_IDLE_MS", kIdleTimeoutMs);
  return timeout;
}

// QXHOST_TEST_HEAD_DEADLINE_MS: how long a head may take from its first byte.
inline long HeadDeadlineMs() {
  static const long deadline = TestOverrideMs("QXHOST_TEST_HEAD_DEADLINE_MS", kHeadDeadlineMs);
  return deadline;
}
