#include "http/websocket_session.h"

#include "http/limits.h"
#include "http/websocket_frame.h"
#include "http/websocket_writer.h"

namespace {

constexpr std::size_t kMaxControlPayload = 125;

// Codes a peer may send in a close frame; the rest are reserved or only
// for local use.
bool IsSendableCloseCode(unsigned code) {
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

}  // namespace

void CWebSocketSession::BeginClose(std::uint16_t code, std::string& out) {
  if (m_closed || m_closeSent) return;
  AppendWebSocketClose(out, code);
  m_closeSent = true;
  m_message = std::string();
  m_opcode = 0;
}

SWebSocketStep CWebSocketSession::Fail(std::uint16_t code, std::string& out) {
  if (!m_closeSent) AppendWebSocketClose(out, code);
  m_closed = true;
  m_message = std::string();
  SWebSocketStep step;
  step.kind = EWebSocketStep::kClose;
  return step;
}

SWebSocketStep CWebSocketSession::Next(unsigned char* in, std::size_t len, std::string& out) {
  SWebSocketStep step;
  if (m_delivered) DropMessage();
  if (m_closed || len < 2) return step;
  // What the first two bytes tell is checked at once, before the rest of
  // the frame is waited for.
  const unsigned char opcode = in[0] & 0x0f;
  const bool control = opcode & 0x08;
  if ((in[0] & 0x70) || (opcode > kOpBinary && opcode < kOpClose) || opcode > kOpPong || !(in[1] & 0x80))
    return Fail(kCloseProtocolError, out);
  if (control && (!(in[0] & 0x80) || (in[1] & 0x7f) > kMaxControlPayload)) return Fail(kCloseProtocolError, out);
  if (!control && !m_closeSent && (opcode == kOpContinuation) != (m_opcode != 0)) return Fail(kCloseProtocolError, out);

  SWebSocketFrame f;
  const long header = DecodeWebSocketHeader(in, len, &f);
  if (header == kFrameBad || (!control && m_message.size() + f.payloadLength > m_maxMessage))
    return Fail(kCloseTooBig, out);
  if (header == kFrameIncomplete || len - f.headerLength < f.payloadLength) return step;

  unsigned char* payload = in + f.headerLength;
  UnmaskPayload(payload, f.payloadLength, f.mask);
  step.consumed = f.headerLength + f.payloadLength;
  if (m_closeSent) {
    // Only the peer's close matters now; whatever else it sent is dropped.
    if (opcode == kOpClose) {
      m_closed = true;
      step.kind = EWebSocketStep::kClose;
    } else {
      step.kind = EWebSocketStep::kFrame;
    }
    return step;
  }
  if (control) {
    const SWebSocketStep answer = Control(f, payload, out);
    step.kind = answer.kind;
    return step;
  }

  if (opcode != kOpContinuation) {
    m_opcode = opcode;
    m_utf8.Reset();
  }
  if (m_opcode == kOpText && !m_utf8.Feed(payload, f.payloadLength)) return Fail(kCloseInvalidData, out);
  step.kind = EWebSocketStep::kFrame;
  if (!f.fin) {
    m_message.append(reinterpret_cast<const char*>(payload), f.payloadLength);
    return step;
  }
  if (m_opcode == kOpText && !m_utf8.Complete()) return Fail(kCloseInvalidData, out);
  step.kind = EWebSocketStep::kMessage;
  step.binary = m_opcode == kOpBinary;
  m_opcode = 0;
  if (m_message.empty()) {
    // A message in one frame is handed over where it lies, without a copy.
    step.message = std::string_view(reinterpret_cast<const char*>(payload), f.payloadLength);
  } else {
    m_message.append(reinterpret_cast<const char*>(payload), f.payloadLength);
    m_delivered = true;
    step.message = m_message;
  }
  return step;
}

SWebSocketStep CWebSocketSession::Control(const SWebSocketFrame& f, unsigned char* payload, std::string& out) {
  SWebSocketStep step;
  step.kind = EWebSocketStep::kFrame;
  const char* text = reinterpret_cast<const char*>(payload);
  if (f.opcode == kOpPing) {
    AppendWebSocketFrame(out, kOpPong, text, f.payloadLength);
  } else if (f.opcode == kOpClose) {
    if (f.payloadLength == 0) {
      // No code given: the answer carries none either.
      AppendWebSocketFrame(out, kOpClose, nullptr, 0);
      m_closed = true;
      step.kind = EWebSocketStep::kClose;
      return step;
    }
    const unsigned code = f.payloadLength >= 2 ? (unsigned(payload[0]) << 8) | payload[1] : 0;
    if (f.payloadLength < 2 || !IsSendableCloseCode(code)) return Fail(kCloseProtocolError, out);
    if (!IsValidUtf8(text + 2, f.payloadLength - 2)) return Fail(kCloseInvalidData, out);
    return Fail(std::uint16_t(code), out);
  }
  return step;  // a pong: the peer is alive, which its bytes already showed
}
