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
  for (int i = 0; i < r.head.headerCount; ++i)
    if (!ViewInside(r.head.headers[i].name, head) || !ViewInside(r.head.headers[i].value, head)) return false;
  return true;
}

// A request record starts over only once it has left the list of requests
// in progress: the list links through it.
inline bool MayResetRequest(const SConnection& c) { return !c.m_inRequestList; }
