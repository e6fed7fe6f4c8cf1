// The engine's side of WebSocket connections on a server that enabled them:
// the handshake answer, messages to the event callback, replies and pushes
// as frames under the output cap, and pings for silent connections.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "http/engine_server.h"
#include "http/request_target.h"
#include "http/websocket_frame.h"
#include "http/websocket_handshake.h"
#include "http/websocket_writer.h"

namespace {

// For tests only: QXHOST_TEST_WS_PING_MS shortens the ping interval, so that
// hours of a connection's life pass in seconds. Read once per process.
long PingIntervalMs() {
  static const long interval = [] {
    const char* text = std::getenv("QXHOST_TEST_WS_PING_MS");
    const long ms = text ? std::strtol(text, nullptr, 10) : 0;
    return ms > 0 ? ms : kWebSocketPingMs;
  }();
  return interval;
}

}  // namespace

// Returns false for a request that does not ask for the upgrade.
bool CEngineServer::AnswerUpgrade(SConnection* c) {
  std::string_view key;
  const EUpgrade kind = CheckUpgrade(m_current.head, &key);
  if (kind == EUpgrade::kNone) return false;
  if (kind != EUpgrade::kAccept) {
    c->m_out.append(kind == EUpgrade::kWrongVersion ? kUpgradeRequired : kBadUpgrade);
    c->m_flags = (c->m_flags & ~kConnHeadDone) | kConnResponding | kConnFinished;
    Release(c->m_in);
    Queue(c);
    return true;
  }
  auto state = std::make_unique<SWebSocketState>();
  AppendSwitchingProtocols(c->m_out, key);
  state->frameEnd = c->m_out.size();
  // Its own list from here on: silence means a ping first, not a close.
  m_idle.Remove(c);
  c->m_webSocket = std::move(state);
  m_webSocketIdle.Append(c);
  c->m_flags |= kConnWebSocket | kConnWebSocketOpen;
  c->m_contentLength = 0;
  Queue(c);
  return true;
}

void CEngineServer::DispatchMessages(SConnection* c) {
  std::string& in = c->m_in;
  CWebSocketSession& session = c->m_webSocket->session;
  // Frames are dropped from the input once per read, and the head's views,
  // when a handler asks for them, made once per read: the input does not
  // move while they are handled.
  std::size_t done = c->m_headLength;
  bool headViews = false;
  // Frames past the output cap wait in the input until the peer reads.
  while (!(c->m_flags & (kConnResponding | kConnClosing)) && QueuedOutput(*c) <= kMaxQueuedOutput) {
    auto* base = reinterpret_cast<unsigned char*>(in.data()) + done;
    const SWebSocketStep step = session.Next(base, in.size() - done, c->m_out);
    if (step.kind == EWebSocketStep::kIncomplete) break;
    done += step.consumed;
    if (step.kind == EWebSocketStep::kMessage) {
      if (!headViews) m_current.headPending = true;
      m_current.content = step.message;
      Dispatch(c, &m_current);
      headViews = !m_current.headPending;
      session.DropMessage();
    } else if (step.kind == EWebSocketStep::kClose) {
      c->m_flags |= kConnResponding | kConnFinished;
    }
    if (c->m_out.size() > c->m_outSent) Queue(c);
  }
  if (c->m_flags & kConnClosing) return;
  in.erase(c->m_headLength, done - c->m_headLength);
  // An idle connection keeps its upgrade request's head and little more.
  if (in.size() == c->m_headLength && in.capacity() > in.size() + 1024) in.shrink_to_fit();
}

// Server frames are whole and well formed, so the one being written is
// found by walking their headers from the last one known.
std::size_t CEngineServer::QueuedBeyondFrame(SConnection* c) {
  std::size_t& end = c->m_webSocket->frameEnd;
  const auto* out = reinterpret_cast<const unsigned char*>(c->m_out.data());
  const std::size_t size = c->m_out.size();
  while (end <= c->m_outSent && end < size) {
    SWebSocketFrame f;
    const long n = DecodeWebSocketFrame(out + end, size - end, &f);
    end = n > 0 ? end + std::size_t(n) : size;
  }
  return size - std::min(end, size);
}

// False for a peer that stopped reading: what is queued behind the frame
// being written gives way to a close frame, after which the connection closes.
bool CEngineServer::HasRoomForFrame(SConnection* c) {
  const std::size_t beyond = QueuedBeyondFrame(c);
  if (beyond <= kMaxWebSocketQueued) return true;
  c->m_out.resize(c->m_out.size() - beyond);
  AppendWebSocketClose(c->m_out, kClosePolicy);
  c->m_flags |= kConnResponding | kConnFinished;
  Queue(c);
  return false;
}

bool CEngineServer::QueueFrame(SConnection* c, const std::string& frame) {
  if (!HasRoomForFrame(c)) return false;
  c->m_out.append(frame);
  Queue(c);
  return true;
}

void CEngineServer::QueueMessage(SConnection* c, const char* data, std::size_t length) {
  if (length == 0 || (c->m_flags & (kConnResponding | kConnClosing))) return;
  if (HasRoomForFrame(c)) AppendWebSocketMessage(c->m_out, data, length);
}

std::size_t CEngineServer::Push(const char* data, std::size_t length) {
  // A stopping server has sent its close frames: nothing may follow them.
  if (!m_webSocket || !m_webSocketIdle.Oldest() || m_stopping) return 0;
  std::string frame;
  AppendWebSocketMessage(frame, data, length);
  std::size_t count = 0;
  for (SConnection* c = m_webSocketIdle.Oldest(); c; c = c->m_idleNext) {
    if (c->m_flags & (kConnResponding | kConnClosing)) continue;
    if (QueueFrame(c, frame)) ++count;
  }
  return count;
}

// A silent connection gets a ping; one still silent an interval after its
// ping, or after its close frame, is closed.
void CEngineServer::PingIdle() {
  const long interval = PingIntervalMs();
  while (SConnection* c = m_webSocketIdle.Oldest()) {
    if (m_now - c->m_lastActivity <= interval) break;
    if (c->m_flags & (kConnPinged | kConnResponding)) {
      Close(c);
      continue;
    }
    AppendWebSocketFrame(c->m_out, kOpPing, nullptr, 0);
    c->m_flags |= kConnPinged;
    m_webSocketIdle.Touch(c, m_now);
    Queue(c);
  }
}
