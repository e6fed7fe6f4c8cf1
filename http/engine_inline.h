// The engine's steps that every request takes several times, defined inline
// for the engine's own files, which include this instead of calling out.
#pragma once

#include <cassert>
#include <cstdint>
#include <sys/epoll.h>

#include "http/connection.h"
#include "http/engine_server.h"

// The flags a connection carries for what the event loop watches it for.
inline std::uint8_t WatchFlags(unsigned events) {
  return std::uint8_t(((events & EPOLLIN) ? kConnWatchIn : 0) | ((events & EPOLLOUT) ? kConnWatchOut : 0));
}

// Nearly always a connection is watched already for what it waits on.
inline void CEngineServer::Watch(SConnection* c, unsigned events) {
  const std::uint8_t want = WatchFlags(events);
  const std::uint8_t have = c->m_flags & (kConnWatchIn | kConnWatchOut);
  if (want == have && (want || (c->m_flags & kConnRegistered))) return;
  ChangeWatch(c, events);
}

inline void CEngineServer::SetPhase(SConnection* c, EPhase to) {
  // A move the table does not allow is a fault of the engine: a debug build
  // stops at it; a release build ends the connection rather than serve it
  // in a state nobody planned.
  assert(CanMove(c->m_phase, to));
  if (!CanMove(c->m_phase, to)) {
    Close(c);
    return;
  }
  c->m_phase = to;
  // Phases that run under a clock of their own start it as they begin.
  if (to == EPhase::kWebSocket)
    SetTimer(c, kTimerWebSocket);
  else if (to == EPhase::kLingering)
    SetTimer(c, kTimerLingering);
}

// The wall clock is read at most once a pass, and the line made once a second.
inline std::string_view CEngineServer::DateLine() {
  if (m_dateReadAt != m_now) ReadWallClock();
  return m_dateCache.Line(m_wallSecond);
}

// Made again only when the second or the body's length changed.
inline std::string_view CEngineServer::UsualHead(std::string_view dateLine, std::size_t bodyLength) {
  if (m_usualHeadSize != 0 && m_usualHeadSecond == m_wallSecond && m_usualLength == bodyLength)
    return {m_usualHead, m_usualHeadSize};
  return MakeUsualHead(dateLine, bodyLength);
}
