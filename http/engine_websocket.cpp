// The engine's side of WebSocket connections on a server that enabled them:
// the handshake answer, messages to the request callback, replies and pushes
// as frames under the output cap, and pings for silent connections.
#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <string_view>

#include "http/engine_server.h"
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

// Bytes queued behind the frame being written: what counts against the cap.
std::size_t QueuedBeyondFrame(SConnection* c) {
  SWebSocketState& ws = *c->m_webSocket;
  while (ws.frameEndsPos < ws.frameEnds.size() && ws.frameEnds[ws.frameEndsPos] <= c->m_outSent) ++ws.frameEndsPos;
  if (ws.frameEndsPos == ws.frameEnds.size()) return 0;
  return c->m_out.size() - ws.frameEnds[ws.frameEndsPos];
}

// The handshake's answers come whole from websocket_handshake.*: the Date
// line goes in after the status line of the one that starts at start.
void InsertDateLine(std::string& out, std::size_t start, std::string_view dateLine) {
  out.insert(out.find("\r\n", start) + 2, dateLine);
}

}  // namespace

// Returns false for a request that does not ask for the upgrade.
bool CEngineServer::AnswerUpgrade(SConnection* c, const SRequestHead& head) {
  std::string_view key;
  const EUpgrade kind = CheckUpgrade(head, &key);
  if (kind == EUpgrade::kNone) return false;
  EndRequest(c);
  const std::size_t headLength = c->m_request->headLength;
  const std::size_t answerStart = c->m_out.size();
  if (kind != EUpgrade::kAccept) {
    c->m_out.append(kind == EUpgrade::kWrongVersion ? kUpgradeRequired : kBadUpgrade);
    InsertDateLine(c->m_out, answerStart, DateLine());
    c->m_unread = c->m_inPos + headLength < c->m_in.size();
    SetPhase(c, EPhase::kWriting);
    Empty(c->m_in);
    c->m_inPos = 0;
    return true;
  }
  auto state = std::make_unique<SWebSocketState>(m_maxBody);
  state->head.assign(c->m_in.data() + c->m_inPos, headLength);
  AppendSwitchingProtocols(c->m_out, key);
  InsertDateLine(c->m_out, answerStart, DateLine());
  state->frameEnds.push_back(c->m_out.size());
  c->m_webSocket = std::move(state);
  c->m_inPos += headLength;
  // Under its own timer from here on: silence means a ping first, not a close.
  SetPhase(c, EPhase::kWebSocket);
  return true;
}

void CEngineServer::DispatchMessages(SConnection* c) {
  std::string& in = c->m_in;
  SWebSocketState& ws = *c->m_webSocket;
  std::size_t done = c->m_inPos;
  // Frames past the output cap wait in the input until the peer reads.
  while (c->m_phase == EPhase::kWebSocket && !OutputFull(*c)) {
    auto* base = reinterpret_cast<unsigned char*>(in.data()) + done;
    const std::size_t before = c->m_out.size();
    const SWebSocketStep step = ws.session.Next(base, in.size() - done, c->m_out);
    if (step.kind == EWebSocketStep::kIncomplete) break;
    done += step.consumed;
    if (c->m_out.size() > before) NoteFrameQueued(c);
    if (step.kind == EWebSocketStep::kMessage) {
      Dispatch(c, ws.head, step.message, !step.binary);
      if (c->m_phase == EPhase::kClosed) return;
      ws.session.DropMessage();
    } else if (step.kind == EWebSocketStep::kClose) {
      SetPhase(c, EPhase::kWriting);
    }
  }
  c->m_inPos = done;
}

void CEngineServer::NoteFrameQueued(SConnection* c) { c->m_webSocket->frameEnds.push_back(c->m_out.size()); }

// False for a peer that stopped reading: what is queued behind the frame
// being written gives way to a close frame, after which the connection closes.
bool CEngineServer::HasRoomForFrame(SConnection* c, std::size_t /*frameBytes*/) {
  const std::size_t beyond = QueuedBeyondFrame(c);
  if (beyond <= kMaxWebSocketQueued) return true;
  SWebSocketState& ws = *c->m_webSocket;
  const std::size_t keep = c->m_out.size() - beyond;
  assert(!c->m_held);  // the output's offsets are a held body's too: it is never cut under one
  c->m_out.resize(keep);
  ws.frameEnds.resize(ws.frameEndsPos + 1);
  AppendWebSocketClose(c->m_out, kClosePolicy);
  NoteFrameQueued(c);
  SetPhase(c, EPhase::kWriting);
  Queue(c);
  return false;
}

void CEngineServer::QueueMessage(SConnection* c, std::string_view body, bool knownText) {
  if (body.empty() || c->m_phase != EPhase::kWebSocket) return;
  if (!HasRoomForFrame(c, WebSocketHeaderLength(body.size()) + body.size())) return;
  // A reply that is the text message itself was checked as it came.
  if (knownText)
    AppendWebSocketFrame(c->m_out, kOpText, body.data(), body.size());
  else
    AppendWebSocketMessage(c->m_out, body.data(), body.size());
  NoteFrameQueued(c);
}

std::size_t CEngineServer::Push(const char* data, std::size_t length) {
  // A stopping server has sent its close frames: nothing may follow them.
  if (!m_webSocket || !m_timers[kTimerWebSocket].Oldest() || m_stopping) return 0;
  std::string frame;
  AppendWebSocketMessage(frame, data, length);
  std::size_t count = 0;
  for (SConnection* c = m_timers[kTimerWebSocket].Oldest(); c;) {
    SConnection* next = CTimerList::Next(c);
    if (c->m_phase == EPhase::kWebSocket) {
      Guarded(c, [&] {
        if (!HasRoomForFrame(c, frame.size())) return;
        c->m_out.append(frame);
        NoteFrameQueued(c);
        Queue(c);
        ++count;
      });
    }
    c = next;
  }
  return count;
}

// A silent connection gets a ping; one still silent an interval after its
// ping, or after its close frame, is closed.
void CEngineServer::PingIdle() {
  const long interval = PingIntervalMs();
  CTimerList& list = m_timers[kTimerWebSocket];
  while (SConnection* c = list.Oldest()) {
    if (m_now - c->m_lastActivity <= interval) break;
    if (c->m_webSocket->pinged || c->m_phase != EPhase::kWebSocket) {
      Close(c);
      continue;
    }
    Touch(c);
    Guarded(c, [&] {
      AppendWebSocketFrame(c->m_out, kOpPing, nullptr, 0);
      NoteFrameQueued(c);
      c->m_webSocket->pinged = true;
      Queue(c);
    });
  }
}
