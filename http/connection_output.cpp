#include "http/connection_output.h"

#include <algorithm>
#include <cassert>
#include <sys/socket.h>
#include <sys/uio.h>

#include "http/socket_calls.h"

namespace {

// Pieces of one gathering send. A shared frame takes three (the own bytes
// before it, its header, its payload); frames past the last piece wait for
// the next send.
constexpr int kSendParts = 32;

struct SGather {
  iovec parts[kSendParts];
  int count = 0;
  void Add(const char* p, std::size_t n) {
    if (n) parts[count++] = iovec{const_cast<char*>(p), n};
  }
  bool Room() const { return count + 3 <= kSendParts; }
};

// The shared frames of a WebSocket connection's queue, from the first that
// waits; false when the pieces ran out before the last of them.
bool AddSharedFrames(const SConnection& c, const SWebSocketState& ws, SGather& g, std::size_t& cursor) {
  for (std::size_t i = ws.queuePos; i < ws.queue.size(); ++i) {
    const SQueuedFrame& f = ws.queue[i];
    if (!f.shared) continue;
    if (!g.Room()) return false;
    assert(cursor <= f.end && f.end <= c.m_out.size());
    g.Add(c.m_out.data() + cursor, f.end - cursor);
    cursor = f.end;
    const std::string_view header = f.shared->Header(), payload = f.shared->Payload();
    if (f.sent < header.size()) g.Add(header.data() + f.sent, header.size() - f.sent);
    const std::size_t into = f.sent > header.size() ? f.sent - header.size() : 0;
    g.Add(payload.data() + into, payload.size() - into);
  }
  return true;
}

// Takes sent bytes through the shared frames in order; returns what is left
// for the own bytes after the last of them.
std::size_t TakeSharedSent(SConnection& c, SWebSocketState& ws, std::size_t n) {
  for (std::size_t i = ws.queuePos; i < ws.queue.size() && ws.sharedQueued; ++i) {
    SQueuedFrame& f = ws.queue[i];
    if (!f.shared) continue;
    const std::size_t before = std::min(n, f.end - c.m_outSent);
    c.m_outSent += before;
    n -= before;
    const std::size_t taken = std::min(n, f.shared->Size() - f.sent);
    f.sent += taken;
    ws.sharedQueued -= taken;
    n -= taken;
    if (f.sent < f.shared->Size()) return 0;
    f.shared.Reset();
  }
  return n;
}

}  // namespace

ssize_t SendQueued(const SConnection& c) {
  SGather g;
  const std::string& out = c.m_out;
  const SWebSocketState* ws = c.m_webSocket.get();
  if (!c.m_held && !(ws && ws->sharedQueued)) {
    g.Add(out.data() + c.m_outSent, out.size() - c.m_outSent);
  } else {
    std::size_t cursor = c.m_outSent;
    bool whole = true;
    if (const SHeldBody* held = c.m_held.get()) {
      g.Add(out.data() + cursor, held->at - cursor);
      g.Add(held->data + held->sent, held->size - held->sent);
      cursor = held->at;
    }
    if (ws && ws->sharedQueued) whole = AddSharedFrames(c, *ws, g, cursor);
    if (whole) g.Add(out.data() + cursor, out.size() - cursor);
  }
  if (c.m_tls) return c.m_tls->Write(g.parts, g.count);
  return SendPieces(c.m_fd, g.parts, g.count);
}

void TakeSent(SConnection& c, std::size_t n) {
  if (SHeldBody* held = c.m_held.get()) {
    const std::size_t before = std::min(n, held->at - c.m_outSent);
    c.m_outSent += before;
    n -= before;
    const std::size_t body = std::min(n, held->size - held->sent);
    held->sent += body;
    n -= body;
    if (held->sent < held->size) return;
    c.m_held.reset();
  }
  SWebSocketState* ws = c.m_webSocket.get();
  if (ws && ws->sharedQueued) n = TakeSharedSent(c, *ws, n);
  c.m_outSent += n;
}
