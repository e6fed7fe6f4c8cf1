// What the request callback works with: one request or WebSocket message to
// read, and one answer to give. The engine makes it, calls the callback, and
// writes the answer once the callback returns; nothing of the connection is
// visible through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "http/parsed_request.h"

struct SConnection;
class CTlsSession;

// What the caller of CExchange::Answer knows of the body's bytes.
struct SAnswerBytes {
  // Not kNoBodyToken: the caller keeps the bytes alive, where they are,
  // until the server's BodyRelease gets the token; so a large body need not
  // be copied. The token is handed back whatever happens to the answer.
  int token = kNoBodyToken;
  static constexpr int kNoBodyToken = -1;
};

// A body given with a token is written from where it lies once it has this
// many bytes; below, it is copied into the output at once: a copy costs less
// than keeping the owner's bytes alive and gathering them into the write.
constexpr std::size_t kHeldBodyBytes = 16 * 1024;

// Dotted IPv4 text of an address as the exchange gives it; out holds at
// least 48 bytes.
void FormatNetworkOrderIPv4(std::uint32_t ipNetworkOrder, char* out);

class CEngineServer;

// How a WebSocket reply's frame is typed: by the message it answers when
// that is binary, or when the reply is the text message itself; else by
// its content (text when it is valid UTF-8).
enum class EReplyType : std::uint8_t { kByContent, kText, kBinary };

class CExchange {
 public:
  // Where the answer goes: the engine's writer for this connection.
  // queue is false for an answer after the first: only its token counts.
  using AnswerFunction = void (*)(CEngineServer& server, SConnection& connection, std::string_view body,
                                  SAnswerBytes bytes, EReplyType type, bool queue) noexcept;

  CExchange(CEngineServer& server, AnswerFunction answer, void* serverParam, SConnection& connection,
            SRequest& request, std::string_view head)
      : m_server(server), m_answer(answer), m_param(serverParam), m_c(connection), m_r(request), m_head(head) {}
  CExchange(const CExchange&) = delete;
  CExchange& operator=(const CExchange&) = delete;

  void* ServerParam() const { return m_param; }

  // The request. Head and target are parsed on first use, so a WebSocket
  // message handler that reads only the content parses no head.
  const SRequestHead& Head() { return Parsed().head; }
  const STarget& Target();
  std::string_view Content() const { return m_r.content; }
  std::uint32_t RemoteIp() const;  // network byte order
  std::uint16_t RemotePort() const;
  void LocalAddress(std::uint32_t* ipNetworkOrder, std::uint16_t* port) const;
  // An upgrade request, or a message on a connection that asked for one.
  bool IsWebSocket() const;
  // A WebSocket message's type; kNone for an HTTP request.
  EMessageType MessageType() const { return m_r.message; }
  // The subprotocol the connection's handshake chose; nullptr for none.
  const std::string* WebSocketProtocol() const;
  // The connection's TLS session; nullptr on a plain connection.
  const CTlsSession* Tls() const;
  // The status of the response so far; 0 while none is set.
  int Status() const;

  // The answer. Status and header lines count until the body is given, and
  // only for HTTP responses: a WebSocket message's answer is one frame.
  void SetStatus(int code);
  // The caller checks name and value (IsToken, IsHeaderValue). The
  // framing headers are the engine's and are dropped. May throw std::bad_alloc.
  void AddHeader(std::string_view name, std::string_view value);
  // The handler failed: the status becomes 500 unless it had set 400 to 599.
  // Counted as a handler error, for a WebSocket message too.
  void Fail();
  // The body; the answer is queued at once, so without a token the bytes
  // need to live only through the call. The first call counts; a later
  // one's token is handed back at once.
  void Answer(std::string_view body, SAnswerBytes bytes = {}) {
    const bool first = !m_answered;
    m_answered = true;
    if (first || bytes.token != SAnswerBytes::kNoBodyToken) m_answer(m_server, m_c, body, bytes, ReplyType(body), first);
  }

  bool Answered() const { return m_answered; }

 private:
  const SRequest& Parsed();
  EReplyType ReplyType(std::string_view body) const {
    if (m_r.message == EMessageType::kBinary) return EReplyType::kBinary;
    return EchoesText(body) ? EReplyType::kText : EReplyType::kByContent;
  }
  // The answer is the text message it answers, byte for byte: its UTF-8 was
  // checked as it came, and comparing costs less than checking again.
  bool EchoesText(std::string_view body) const {
    return m_r.message == EMessageType::kText && body.size() == m_r.content.size() &&
           (body.data() == m_r.content.data() || std::memcmp(body.data(), m_r.content.data(), body.size()) == 0);
  }

  CEngineServer& m_server;
  AnswerFunction m_answer;
  void* m_param;
  SConnection& m_c;
  SRequest& m_r;
  std::string_view m_head;  // the head's bytes, for a parse on first use
  bool m_answered = false;
};
