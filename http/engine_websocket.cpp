// The engine's side of WebSocket connections on a server that enabled them:
// the handshake answer, messages to the request callback, replies and pushes
// as frames under the output cap, and pings for silent connections.
#include <algorithm>
#include <cassert>
#include <string_view>

#include "http/engine_invariants.h"
#include "http/connection.h"
#include "http/engine_inline.h"
#include "http/engine_server.h"
#include "http/response_writer.h"
#include "http/test_overrides.h"
#include "http/websocket_frame.h"
#include "http/websocket_handshake.h"
#include "http/websocket_writer.h"

namespace {

// A queued frame is behind the cursor: its bytes are all sent.
bool Passed(const SConnection& c, const SQueuedFrame& f) { return !f.shared && f.end <= c.m_outSent; }

// Where the output stands against the cap: whether a frame is being written
// (the first queued that is not sent whole), and the bytes queued behind it.
struct SFrameQueueLevel {
  bool writing = false;
  std::size_t beyond = 0;
};

SFrameQueueLevel QueueLevel(SConnection* c) {
  SWebSocketState& ws = *c->m_webSocket;
  std::vector<SQueuedFrame>& queue = ws.queue;
  while (ws.queuePos < queue.size() && Passed(*c, queue[ws.queuePos])) ++ws.queuePos;
  // A peer that never lets its output empty must not grow the queue for ever.
  if (ws.queuePos >= 64 && 2 * ws.queuePos >= queue.size()) {
    queue.erase(queue.begin(), queue.begin() + std::ptrdiff_t(ws.queuePos));
    ws.queuePos = 0;
  }
  SFrameQueueLevel level;
  if (ws.queuePos == queue.size()) return level;
  const SQueuedFrame& first = queue[ws.queuePos];
  level.writing = true;
  level.beyond = c->m_out.size() - first.end + ws.sharedQueued - (first.shared ? first.shared->Size() - first.sent : 0);
  return level;
}

// The handshake's 101 comes whole from websocket_handshake.*: the Date line
// goes in after its status line, which starts at start.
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
  const int status = kind == EUpgrade::kAccept ? 101 : kind == EUpgrade::kWrongVersion ? 426 : 400;
  if (m_accessLog) LogAccess(*c, status, 0, &head);
  const std::size_t headLength = c->m_request->headLength;
  const std::size_t answerStart = c->m_out.size();
  if (kind != EUpgrade::kAccept) {
    AppendRefusal(c->m_out, status, DateLine(), kWebSocketVersionLine);
    CountEngineAnswer(status);
    c->m_lingerAtClose = c->m_inPos + headLength < c->m_in.size();
    SetPhase(c, EPhase::kWriting);
    ClearBuffer(c->m_in);
    c->m_inPos = 0;
    return true;
  }
  auto state = std::make_unique<SWebSocketState>(m_maxBody);
  state->head.assign(c->m_in.data() + c->m_inPos, headLength);
  state->protocol = ChooseWebSocketProtocol(head, m_protocols);
  AppendSwitchingProtocols(c->m_out, key, state->protocol ? std::string_view(*state->protocol) : std::string_view());
  InsertDateLine(c->m_out, answerStart, DateLine());
  CountEngineAnswer(status);
  state->queue.push_back(SQueuedFrame{c->m_out.size(), {}, 0});
  c->m_webSocket = std::move(state);
  c->m_inPos += headLength;
  // Under its own timer from here on: silence means a ping first, not a close.
  SetPhase(c, EPhase::kWebSocket);
  return true;
}

void CEngineServer::DispatchMessages(SConnection* c) {
  CInputBuffer& in = c->m_in;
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
      m_counters->Add(kCountMessages);
      Dispatch(c, ws.head, step.message, step.binary ? EMessageType::kBinary : EMessageType::kText);
      if (c->m_phase == EPhase::kClosed) return;
      ws.session.DropMessage();
    } else if (step.kind == EWebSocketStep::kClose) {
      SetPhase(c, EPhase::kWriting);
    }
  }
  c->m_inPos = done;
}

void CEngineServer::NoteFrameQueued(SConnection* c) {
  c->m_webSocket->queue.push_back(SQueuedFrame{c->m_out.size(), {}, 0});
}

// False for a peer that stopped reading: the frames queued behind the one
// being written give way to a close frame, after which the connection closes.
// A reply counts what waits before it: the peer's own messages wait in its
// input while its output is over the cap, so a reader is never closed for
// the size of what it asked for. A push counts itself too (frameBytes): it
// comes whether the peer reads or not.
bool CEngineServer::HasRoomForFrame(SConnection* c, std::size_t frameBytes) {
  const SFrameQueueLevel level = QueueLevel(c);
  if (!level.writing || level.beyond + frameBytes <= kMaxWebSocketQueued) return true;
  SWebSocketState& ws = *c->m_webSocket;
  const std::size_t keep = ws.queue[ws.queuePos].end;
  // The output's offsets are a held body's too: it lies before every frame, and is never cut.
  assert(!c->m_held || c->m_held->at <= keep);
  for (std::size_t i = ws.queuePos + 1; i < ws.queue.size(); ++i)
    if (const SQueuedFrame& f = ws.queue[i]; f.shared) ws.sharedQueued -= f.shared->Size() - f.sent;
  ws.queue.resize(ws.queuePos + 1);
  c->m_out.resize(keep);
  AppendWebSocketClose(c->m_out, kClosePolicy);
  NoteFrameQueued(c);
  assert(FrameQueueConsistent(*c));
  SetPhase(c, EPhase::kWriting);
  Queue(c);
  return false;
}

void CEngineServer::QueueMessage(SConnection* c, std::string_view body, EReplyType type) {
  if (body.empty() || c->m_phase != EPhase::kWebSocket) return;
  if (!HasRoomForFrame(c, 0)) return;
  // A reply that is the text message itself was checked as it came.
  unsigned char opcode = kOpText;
  if (type == EReplyType::kBinary)
    opcode = kOpBinary;
  else if (type == EReplyType::kByContent)
    opcode = MessageOpcode(body.data(), body.size());
  AppendWebSocketFrame(c->m_out, opcode, body.data(), body.size());
  NoteFrameQueued(c);
}

// The frame is built once; each connection that takes it queues a reference.
std::size_t CEngineServer::Push(std::string_view payload, bool binary, SAnswerBytes bytes) {
  const BodyRelease release = bytes.token != SAnswerBytes::kNoBodyToken ? m_release : nullptr;
  // A stopping server has sent its close frames: nothing may follow them.
  if (!m_webSocket || !m_timers[kTimerWebSocket].Oldest() || m_stopping) {
    if (release) release(m_param, bytes.token);
    return 0;
  }
  const unsigned char opcode = binary ? static_cast<unsigned char>(kOpBinary) : MessageOpcode(payload.data(), payload.size());
  // Owns the payload's token from here on, on every path.
  const CSharedFrameRef frame = CSharedFrame::Make(opcode, payload, release, m_param, bytes.token);
  return frame ? PushFrame(frame) : 0;
}

// Every open WebSocket connection with room for it queues a reference.
std::size_t CEngineServer::PushFrame(const CSharedFrameRef& frame) {
  std::size_t count = 0;
  for (SConnection* c = m_timers[kTimerWebSocket].Oldest(); c;) {
    SConnection* next = CTimerList::Next(c);
    if (c->m_phase == EPhase::kWebSocket) {
      CloseOnAllocationFailure(c, [&] {
        if (!HasRoomForFrame(c, frame->Size())) return;
        SWebSocketState& ws = *c->m_webSocket;
        ws.queue.push_back(SQueuedFrame{c->m_out.size(), frame, 0});
        ws.sharedQueued += frame->Size();
        assert(FrameQueueConsistent(*c));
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
      CountTimeout();
      Close(c);
      continue;
    }
    RestartTimer(c);
    CloseOnAllocationFailure(c, [&] {
      AppendWebSocketFrame(c->m_out, kOpPing, nullptr, 0);
      NoteFrameQueued(c);
      c->m_webSocket->pinged = true;
      Queue(c);
    });
  }
}
