// The protocol side of one WebSocket connection after its handshake: takes
// client frames one at a time, reassembles messages, answers control frames
// and decides when the connection must close, and with which code. Pure:
// bytes in, answers appended to the caller's output, no sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/limits.h"
#include "http/utf8_check.h"

enum EWebSocketCloseCode : std::uint16_t {
  kCloseNormal = 1000,
  kCloseGoingAway = 1001,  // the server is stopping
  kCloseProtocolError = 1002,
  kCloseInvalidData = 1007,  // a text message that is not UTF-8
  kClosePolicy = 1008,       // the peer does not read what it is sent
  kCloseTooBig = 1009,
};

enum class EWebSocketStep {
  kIncomplete,  // nothing taken: the next frame has not fully arrived
  kFrame,       // a frame was taken and answered as needed; no message yet
  kMessage,     // a frame completed a message: see SWebSocketStep::message
  kClose,       // a close frame is in the output: write it, then close
};

struct SWebSocketStep {
  EWebSocketStep kind = EWebSocketStep::kIncomplete;
  std::size_t consumed = 0;  // input bytes the frame took
  // For kMessage: the payload, valid until the next call or the input moves.
  std::string_view message;
  bool binary = false;
};

class CWebSocketSession {
 public:
  // A message, whole or in fragments, over maxMessage bytes closes with 1009:
  // the server's body cap holds for messages too.
  explicit CWebSocketSession(std::size_t maxMessage = kMaxBodyBytes) : m_maxMessage(maxMessage) {}

  // Takes the frame at the start of in (unmasking it in place) and appends
  // any answer to out. After kClose the session takes nothing more.
  SWebSocketStep Next(unsigned char* in, std::size_t len, std::string& out);
  bool Closed() const { return m_closed; }
  // The server closes first: appends its close frame. From then on frames
  // are taken and dropped unanswered, and the peer's close, which ends the
  // connection, is not answered: an endpoint sends one close frame.
  void BeginClose(std::uint16_t code, std::string& out);
  bool CloseSent() const { return m_closeSent; }
  // Frees a reassembled message once it has been handled, so that an idle
  // connection holds none.
  void DropMessage() {
    m_message = std::string();
    m_delivered = false;
  }
  // Bytes held for a message whose fragments have not all arrived.
  std::size_t HeldBytes() const { return m_message.size(); }

 private:
  SWebSocketStep Fail(std::uint16_t code, std::string& out);
  SWebSocketStep Control(const struct SWebSocketFrame& f, unsigned char* payload, std::string& out);

  std::size_t m_maxMessage;
  std::string m_message;    // fragments so far, unmasked
  CUtf8Check m_utf8;        // of the text message being assembled
  unsigned char m_opcode = 0;  // text or binary while a message is open; 0 between messages
  bool m_delivered = false;  // m_message holds the message last handed over
  bool m_closed = false;
  bool m_closeSent = false;  // our close frame is out; the peer's is awaited
};
