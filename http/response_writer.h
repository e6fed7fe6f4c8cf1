// The response of a connection: the script hands over a status, header lines
// and the body text; the head, the framing and the connection header are
// decided here, from the request's record.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct SConnection;
struct SHeldBody;

// What a handler's response may go out with. A 1xx is interim (its head has
// no framing and a final response must follow, which never would), and 600
// and up are no HTTP status at all: such a response is sent as 500.
constexpr bool IsFinalStatus(int code) { return code >= 200 && code <= 599; }

// A header value a script may set: no CR, LF or NUL, nothing that could end
// the line early. A name is a token (http/http_token.h).
bool IsHeaderValue(std::string_view value);

// Records the status unless one is set already or the head is written.
void SetResponseStatus(SConnection& c, int code);
// Records "name: value" in call order; a status of 200 is set first when
// none is. Nothing changes once the head is written. Content-Length,
// Transfer-Encoding, Connection and Keep-Alive are the engine's and are
// dropped, so that no response carries two framings or two idle times. A
// Date of the script's own replaces the server's. The caller checks the
// name and value.
void AddResponseHeader(SConnection& c, std::string_view name, std::string_view value);
// The handler failed: the status becomes 500 unless it had set 400 to 599.
void FailResponse(SConnection& c);

// What the server adds to every head it writes.
struct SServerHead {
  std::string_view dateLine;  // "Date: <IMF-fixdate>\r\n" of the current second; empty for none
  std::string_view keepAliveLine;  // "Keep-Alive: timeout=N\r\n", for a response that keeps its connection
  // The usual answer's whole head, for a body of usualLength bytes: the 200
  // status line and the date line, then on a server that keeps connections
  // the keep-alive line, the length and the blank line; on one that does
  // not (usualChunked), the close and chunked lines, the blank line and the
  // body's one chunk-size line, the chunk's end and the last chunk to
  // follow the body. Empty for none; used only for a body of that length.
  std::string_view usualHead;
  std::size_t usualLength = 0;
  bool usualChunked = false;
};

// How a server that keeps no connections frames a body: to the close, in chunks.
inline constexpr std::string_view kCloseChunkedFraming = "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n";

// The end of a kept 200 head: the body length's digits and the blank line,
// written at p; returns where they end. At most kLengthAndEndBytes.
char* WriteLengthAndEnd(char* p, std::size_t length);
constexpr std::size_t kLengthAndEndBytes = sizeof "18446744073709551615\r\n\r\n" - 1;
// The size line of a chunk of length bytes, written at p; returns where it
// ends. At most kChunkSizeLineBytes.
char* WriteChunkSizeLine(char* p, std::size_t length);
constexpr std::size_t kChunkSizeLineBytes = sizeof "FFFFFFFFFFFFFFFF\r\n" - 1;

// Queues the head (once) and the body; a status that is not final goes
// out as 500. The server's Date line follows the status line. A persistent
// connection's response, and any response of a server that keeps
// connections, is framed by Content-Length; otherwise "Connection: close"
// and a chunk with the last chunk, or for frames answered as chunks a chunk
// alone; unframed for HTTP/1.0. No body bytes for HEAD, 204 and 304.
// "Connection: close" on every response after which the connection ends,
// "Connection: keep-alive" on a kept HTTP/1.0 one, and "Keep-Alive:
// timeout=N" on every kept one. Given a record of where the body lies, a
// body of kHeldBodyBytes or more is not copied: the record moves to the
// connection's m_held and the body is written from there. Returns the body
// bytes queued (0 for a response that has none).
std::size_t WriteResponse(SConnection& c, std::string_view body, const SServerHead& server,
                          std::unique_ptr<SHeldBody>* hold = nullptr);

// The one writer of the engine's own refusals (a head or body refused, 408,
// 503, the handshake's 426 and 400): the status line, the Date line, the
// lines the refusal adds, and an empty body after which the connection
// closes.
void AppendRefusal(std::string& out, int status, std::string_view dateLine, std::string_view extraLines = {});

constexpr char kContinueLine[] = "HTTP/1.1 100 Continue\r\n\r\n";
