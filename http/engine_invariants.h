// What the engine relies on and cannot show by its types, as predicates for
// assert(): checked in debug builds (the sanitized suite runs one), free in
// release builds.
#pragma once

#include <string_view>

#include "http/connection.h"

// A view lies inside the bytes it was parsed from (an empty one anywhere).
inline bool ViewInside(std::string_view view, std::string_view bytes) {
  return view.empty() || (view.data() >= bytes.data() && view.data() + view.size() <= bytes.data() + bytes.size());
}

// Every view of a parsed head points into that request's own head bytes:
// nothing of another connection's, nothing freed.
inline bool HeadViewsInside(const SRequest& r, std::string_view head) {
  if (!ViewInside(r.head.method, head) || !ViewInside(r.head.target, head)) return false;
  if (r.target.hasQuery && !ViewInside(r.target.query, head)) return false;
  // A split uri is the path as it stands, or the record's own decoding of it.
  if (r.targetSplit && !ViewInside(r.target.uri, head) && !ViewInside(r.target.uri, r.target.decoded)) return false;
  for (int i = 0; i < r.head.headerCount; ++i)
    if (!ViewInside(r.head.headers[i].name, head) || !ViewInside(r.head.headers[i].value, head)) return false;
  return true;
}

// A request record starts over only once it has left the list of requests
// in progress: the list links through it.
inline bool MayResetRequest(const SConnection& c) { return !c.m_inRequestList; }

// A WebSocket connection's frame queue matches its output: frames end in
// the order queued, inside the output; no byte after a shared frame that
// waits has been sent; the count of shared bytes waiting is the sum of them.
inline bool FrameQueueConsistent(const SConnection& c) {
  const SWebSocketState& ws = *c.m_webSocket;
  std::size_t end = 0, shared = 0;
  bool waiting = false;
  for (std::size_t i = ws.queuePos; i < ws.queue.size(); ++i) {
    const SQueuedFrame& f = ws.queue[i];
    if (f.end < end || f.end > c.m_out.size()) return false;
    end = f.end;
    if (!f.shared) continue;
    if (f.sent >= f.shared->Size()) return false;
    if (!waiting && c.m_outSent > f.end) return false;
    waiting = true;
    shared += f.shared->Size() - f.sent;
  }
  return shared == ws.sharedQueued;
}
