// Drives one engine server through two to four connections at once (socket
// pairs adopted into the same server). The input is a program for a small
// traffic generator: which connection queues which request (answered ones,
// ones refused at every refusal point, upgrades, masked messages) and when
// each connection's queued bytes go out, up to which byte. Every input runs
// on four servers: with and without WebSocket, with and without keep-alive,
// all with a small body cap, each warmed up by one request first.
//
// It traps when a handler reads anything its own connection did not send.
// Every byte the generator chooses freely (target, query, header names and
// values, bodies, message payloads, keys) is a marker letter of one
// connection alone; the fixed text around them (methods, framing headers,
// digits) holds no marker letter. The handler knows its connection by the
// remote port it was adopted with, and checks that the method, target,
// query and every header name and value stand as they are in what that
// connection wrote, and that the uri and the content (decoded, unmasked)
// hold only bytes that its generator made. A view of another connection's
// bytes, or of bytes that are no longer anyone's, is caught (ASan catches
// the freed ones).
#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "http/engine_server.h"
#include "http/exchange.h"

namespace {

constexpr int kMaxClients = 4;
constexpr std::size_t kBodyCap = 64;
constexpr std::uint16_t kFirstPort = 40000;
// No fixed text the generator writes holds any of these (Text checks it).
// The last is the warm-up client's (WarmUp).
constexpr std::string_view kMarkers[kMaxClients + 1] = {"jBF", "mIJ", "qMN", "RXY", "Z"};

bool IsMarker(char ch) {
  for (std::string_view m : kMarkers)
    if (m.find(ch) != std::string_view::npos) return true;
  return false;
}

// The fuzz input, read a byte at a time; zeros past its end.
class CProgram {
 public:
  CProgram(const std::uint8_t* data, std::size_t size) : m_p(data), m_end(data + size) {}
  bool Done() const { return m_p == m_end; }
  unsigned Next() { return m_p < m_end ? *m_p++ : 0; }

 private:
  const std::uint8_t* m_p;
  const std::uint8_t* m_end;
};

// One client: what its generator queued, and how much of it went out.
struct SClient {
  int fd = -1;
  int index = 0;
  std::string queued;               // the first `written` bytes are what the server may have read
  std::size_t written = 0;
  std::vector<std::size_t> stops;   // where a head or a whole request ends in queued
  std::bitset<256> own;             // the bytes its generator queued: marker letters, fixed text, frames
  bool framesOnly = false;          // upgraded: only frames keep its stream aligned
  bool ended = false;               // its write side is shut

  std::string_view Sent() const { return std::string_view(queued).substr(0, written); }
};

SClient g_clients[kMaxClients + 1];
int g_clientCount = 0;

// --- the handler's check ---------------------------------------------------

[[noreturn]] void Breach(const SClient& c, const char* what, std::string_view bytes) {
  std::fprintf(stderr, "connection %d read a %s it did not send: \"", c.index, what);
  for (unsigned char ch : bytes.substr(0, 200)) std::fprintf(stderr, ch >= 0x20 && ch < 0x7f ? "%c" : "\\x%02x", ch);
  std::fprintf(stderr, "\"\n");
  __builtin_trap();
}

// Stands as it is in what the client wrote, followed by `after` when given.
void CheckSent(const SClient& c, const char* what, std::string_view piece, char after = 0) {
  const std::string_view sent = c.Sent();
  for (std::size_t at = sent.find(piece); at != std::string_view::npos; at = sent.find(piece, at + 1))
    if (!after || (at + piece.size() < sent.size() && sent[at + piece.size()] == after)) return;
  Breach(c, what, piece);
}

// Decoded bytes (a tidied uri, a chunked body, an unmasked message).
void CheckOwnBytes(const SClient& c, const char* what, std::string_view bytes) {
  for (char ch : bytes)
    if (!c.own[static_cast<unsigned char>(ch)]) Breach(c, what, bytes);
}

void Handler(CExchange& x) noexcept {
  const int index = int(x.RemotePort()) - kFirstPort;
  if (index < 0 || index > kMaxClients || g_clients[index].fd < 0) __builtin_trap();
  const SClient& c = g_clients[index];
  const SRequestHead& head = x.Head();
  CheckSent(c, "method", head.method, ' ');
  CheckSent(c, "target", head.target);
  for (int i = 0; i < head.headerCount; ++i) {
    CheckSent(c, "header name", head.headers[i].name);
    CheckSent(c, "header value", head.headers[i].value);
  }
  CheckOwnBytes(c, "uri", x.Target().uri);
  if (x.Target().hasQuery) CheckSent(c, "query", x.Target().query);
  CheckOwnBytes(c, "content", x.Content());
  try {
    x.Answer(x.Content());
  } catch (...) {
  }
}

// --- the generator -----------------------------------------------------------

// Fixed text: a marker letter in it would make the check blind.
void Text(SClient& c, std::string_view s) {
  for (char ch : s) {
    if (IsMarker(ch)) __builtin_trap();  // a fault of this generator
    c.own[static_cast<unsigned char>(ch)] = true;
  }
  c.queued.append(s);
}

// Bytes that are neither text nor letters: frame headers, masked payloads.
void Raw(SClient& c, const unsigned char* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) c.own[bytes[i]] = true;
  c.queued.append(reinterpret_cast<const char*>(bytes), n);
}

// n of the client's letters at out. The first period is written, then
// doubled, so that the large heads cost no loop per byte.
void FillMarks(char* out, int index, std::size_t n, unsigned seed) {
  const std::string_view m = kMarkers[index];
  for (std::size_t i = 0; i < std::min(n, m.size()); ++i) out[i] = m[(seed + i) % m.size()];
  for (std::size_t done = m.size(); done < n; done *= 2) std::memcpy(out + done, out, std::min(done, n - done));
}

void Marks(SClient& c, std::size_t n, unsigned seed) {
  const std::size_t at = c.queued.size();
  c.queued.resize(at + n);
  FillMarks(c.queued.data() + at, c.index, n, seed);
}

void Stop(SClient& c) { c.stops.push_back(c.queued.size()); }

// An escape that the uri decodes to one of this client's letters. Their
// codes hold no B or F, so the hex is fixed text.
void EscapedMark(SClient& c, unsigned seed) {
  const std::string_view m = kMarkers[c.index];
  char hex[4];
  std::snprintf(hex, sizeof hex, "%%%02X", unsigned(static_cast<unsigned char>(m[seed % m.size()])));
  Text(c, hex);
}

void RequestLine(SClient& c, std::string_view method, std::string_view version, unsigned shape, unsigned seed) {
  if (method.empty())
    Marks(c, 3 + seed % 3, seed);  // a method of this client's own
  else
    Text(c, method);
  Text(c, " /");
  Marks(c, 1 + seed % 5, seed);
  if (shape & 0x04) EscapedMark(c, seed);
  if (shape & 0x08) Text(c, "//../"), Marks(c, 2, seed + 1);
  if (shape & 0x40) Text(c, "?"), Marks(c, 1 + seed % 4, seed + 2), Text(c, "="), Marks(c, 2, seed);
  Text(c, " HTTP/");
  Text(c, version);
  Text(c, "\r\n");
}

void Header(SClient& c, std::string_view name, std::string_view value) {
  Text(c, name), Text(c, ": "), Text(c, value), Text(c, "\r\n");
}

void Host(SClient& c, unsigned seed) { Text(c, "Host: "), Marks(c, 1 + seed % 6, seed), Text(c, "\r\n"); }

// Lines of names and values of this client's letters only.
void OwnHeaders(SClient& c, int count, unsigned seed) {
  for (int i = 0; i < count; ++i) {
    Marks(c, 2 + std::size_t(i), seed + unsigned(i));
    Text(c, ": ");
    Marks(c, 1 + (seed + unsigned(i)) % 9, seed);
    Text(c, "\r\n");
  }
}

void Length(SClient& c, std::size_t n) { Header(c, "Content-Length", std::to_string(n)); }

// Sizes in lower-case hex: upper-case B and F are markers.
void Chunk(SClient& c, std::size_t n, unsigned seed) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", n);
  Text(c, size);
  if (seed & 1) Text(c, ";"), Marks(c, 2, seed);
  Text(c, "\r\n");
  Marks(c, n, seed);
  Text(c, "\r\n");
}

void ChunkedBody(SClient& c, std::size_t total, unsigned seed) {
  const std::size_t first = total / 2;
  if (first) Chunk(c, first, seed);
  if (total - first) Chunk(c, total - first, seed + 1);
  Text(c, "0\r\n");
  if (seed & 2) Marks(c, 2, seed), Text(c, ": "), Marks(c, 2, seed), Text(c, "\r\n");
  Text(c, "\r\n");
}

void UpgradeLines(SClient& c, unsigned shape, unsigned seed) {
  Header(c, "Upgrade", "websocket");
  Header(c, "Connection", "Upgrade");
  Text(c, "Sec-WebSocket-Key: "), Marks(c, 22, seed), Text(c, "==\r\n");
  Header(c, "Sec-WebSocket-Version", (shape & 0x80) ? "12" : "13");
}

enum class EKind : std::uint8_t {
  // answered
  kGet, kPost, kChunked, kContinue, kHead, kHttp10, kUpgrade,
  // refused once every header line is read, or at the bad one
  kOverCap, kHugeLength, kBadLength, kLengthAndCoding, kHostCount, kUnknownCoding, kBadVersion,
  kBadChunk, kChunkedOverCap,
  // refused before the lines are read
  kHeadTooLarge, kLineTooLong, kControlByte, kLargeRefused,
  kCount
};

std::string_view MethodFor(EKind kind, unsigned shape) {
  switch (kind) {
    case EKind::kGet: return (shape & 0x30) == 0x10 ? "DELETE" : (shape & 0x30) == 0x20 ? "" : "GET";
    case EKind::kHead: return "HEAD";
    case EKind::kContinue: return "PUT";
    case EKind::kHttp10: return (shape & 0x10) ? "POST" : "GET";
    case EKind::kUpgrade: return "GET";
    case EKind::kBadVersion: case EKind::kHostCount: case EKind::kHeadTooLarge: case EKind::kControlByte:
      return (shape & 0x10) ? "GET" : "";
    default: return "POST";
  }
}

std::string_view VersionFor(EKind kind, unsigned shape) {
  if (kind == EKind::kHttp10) return "1.0";
  if (kind == EKind::kBadVersion) return (shape & 0x20) ? "1.2" : "2.0";
  return "1.1";
}

// The lines that frame the request (or refuse it), and then the body.
void FramingAndBody(SClient& c, EKind kind, unsigned shape, unsigned size) {
  const std::size_t body = size % (kBodyCap + 1);
  switch (kind) {
    case EKind::kPost: Length(c, body); break;
    case EKind::kChunked: Header(c, "Transfer-Encoding", "chunked"); break;
    case EKind::kContinue: Header(c, "Expect", "100-continue"), Length(c, body); break;
    case EKind::kHttp10:
      if (shape & 0x20) Header(c, "Connection", "keep-alive");
      if (shape & 0x10) Length(c, body);
      break;
    case EKind::kUpgrade: UpgradeLines(c, shape, size); break;
    case EKind::kOverCap: Length(c, kBodyCap + 1 + size); break;
    case EKind::kHugeLength: Header(c, "Content-Length", "999999999999"); break;
    case EKind::kBadLength: {
      static constexpr std::string_view kBad[] = {"5x", "-1", "", "0x5", "5, 5", "5 5"};
      if (shape & 0x80)
        Length(c, 5), Length(c, 6);
      else
        Header(c, "Content-Length", kBad[size % 6]);
      break;
    }
    case EKind::kLengthAndCoding: Length(c, 5), Header(c, "Transfer-Encoding", "chunked"); break;
    case EKind::kHostCount: if (shape & 0x20) Host(c, size + 1); break;
    case EKind::kUnknownCoding: Header(c, "Transfer-Encoding", (shape & 0x20) ? "gzip, chunked" : "gzip"); break;
    case EKind::kBadChunk: case EKind::kChunkedOverCap: Header(c, "Transfer-Encoding", "chunked"); break;
    case EKind::kControlByte: Text(c, "\x01: \x01\r\n"); break;
    default: break;
  }
  if (shape & 0x02) OwnHeaders(c, 1, size + 7);  // framing lines inside, not only at the end
  Text(c, "\r\n");
  Stop(c);
  if (kind == EKind::kPost || kind == EKind::kContinue || (kind == EKind::kHttp10 && (shape & 0x10)))
    Marks(c, body, size);
  if (kind == EKind::kChunked) ChunkedBody(c, body, size);
  if (kind == EKind::kLengthAndCoding || kind == EKind::kOverCap || kind == EKind::kBadLength) Marks(c, 5, size);
  if (kind == EKind::kBadChunk && (size & 1)) Text(c, "zz\r\n");                // a size that is not hex
  if (kind == EKind::kBadChunk && !(size & 1)) Text(c, "3\r\n"), Marks(c, 4, size);  // data without its line end
  if (kind == EKind::kChunkedOverCap) Chunk(c, kBodyCap / 2 + 1, size), Chunk(c, kBodyCap / 2 + 1, size);
}

// A head that passes the head limit: in a header line, or in the request line.
void OversizedHead(SClient& c, EKind kind, unsigned shape, unsigned size) {
  if (kind == EKind::kLineTooLong) {
    Text(c, "GET /"), Marks(c, kMaxHeadBytes + 16, size);
    Stop(c);
    Text(c, " HTTP/1.1\r\n\r\n");
    return;
  }
  RequestLine(c, MethodFor(kind, shape), "1.1", shape, size);
  Host(c, size);
  Marks(c, 3, size), Text(c, ": "), Marks(c, kMaxHeadBytes + 16, size), Text(c, "\r\n\r\n");
  Stop(c);
}

// Over 64 KiB in all, refused when its head ends: an incomplete head first,
// then its end with a huge length and a long body behind it.
void LargeRefused(SClient& c, unsigned shape, unsigned size) {
  RequestLine(c, "POST", "1.1", shape, size);
  Host(c, size);
  OwnHeaders(c, 3, size);
  Marks(c, 2, size), Text(c, ": "), Marks(c, 12000, size), Text(c, "\r\n");
  Stop(c);
  Header(c, "Content-Length", "999999999999");
  Text(c, "\r\n");
  Marks(c, 60000, size);
  Stop(c);
}

void QueueRequest(SClient& c, CProgram& program) {
  const EKind kind = EKind(program.Next() % unsigned(EKind::kCount));
  const unsigned shape = program.Next();  // which lines, and where they stand
  const unsigned size = program.Next();   // the body's length, where the letters start
  if (c.framesOnly || c.ended) return;
  if (kind == EKind::kHeadTooLarge || kind == EKind::kLineTooLong) return OversizedHead(c, kind, shape, size);
  if (kind == EKind::kLargeRefused) return LargeRefused(c, shape, size);
  RequestLine(c, MethodFor(kind, shape), VersionFor(kind, shape), shape, size);
  OwnHeaders(c, int(shape & 1) + int(shape >> 6 & 1), size);
  if (kind != EKind::kHostCount || (shape & 0x20)) Host(c, size);
  if ((shape & 0x09) == 0x09 && kind != EKind::kUpgrade && kind != EKind::kHttp10) Header(c, "Connection", "close");
  FramingAndBody(c, kind, shape, size);
  Stop(c);
  if (kind == EKind::kUpgrade) c.framesOnly = true;
}

// A client's frame: masked, unless the program asks for the protocol error.
void Frame(SClient& c, unsigned first, std::size_t length, bool masked, unsigned maskSeed, unsigned seed) {
  unsigned char header[8] = {static_cast<unsigned char>(first)};
  const unsigned char bit = masked ? 0x80 : 0;
  std::size_t n = 2;
  if (length < 126) {
    header[1] = static_cast<unsigned char>(bit | length);
  } else {
    header[1] = bit | 126;
    header[n++] = static_cast<unsigned char>(length >> 8);
    header[n++] = static_cast<unsigned char>(length);
  }
  unsigned char mask[4] = {};
  for (unsigned i = 0; masked && i < 4; ++i)
    mask[i] = header[n++] = static_cast<unsigned char>(maskSeed * (2 * i + 1) + 17 * i);
  Raw(c, header, n);
  unsigned char payload[126 + 255];
  FillMarks(reinterpret_cast<char*>(payload), c.index, length, seed);
  for (std::size_t i = 0; i < length; ++i) payload[i] ^= mask[i & 3];
  Raw(c, payload, length);
}

void QueueMessage(SClient& c, CProgram& program) {
  const unsigned form = program.Next();
  const unsigned size = program.Next();
  const unsigned maskSeed = program.Next();
  if (c.ended) return;
  const bool masked = !(form & 0x80);
  const std::size_t length = (form & 0x40) ? 126 + size : size % 100;  // past the cap, too
  switch (form % 5) {
    case 0: Frame(c, 0x81, length, masked, maskSeed, size); break;
    case 1: Frame(c, 0x82, length, masked, maskSeed, size); break;
    case 2:  // a text message in two fragments
      Frame(c, 0x01, length / 2, masked, maskSeed, size);
      Frame(c, 0x80, length - length / 2, masked, maskSeed + 1, size + 1);
      break;
    case 3: Frame(c, 0x89, length % 126, masked, maskSeed, size); break;
    default: Frame(c, 0x88, 0, masked, maskSeed, size); break;
  }
  Stop(c);
}

// --- the traffic -------------------------------------------------------------

// Writes up to `limit` more of the queued bytes, what the socket takes.
void Flush(SClient& c, std::size_t limit) {
  if (c.ended) return;
  const std::size_t n = std::min(limit, c.queued.size() - c.written);
  if (n == 0) return;
  const ssize_t w = send(c.fd, c.queued.data() + c.written, n, MSG_NOSIGNAL);
  if (w < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) c.ended = true;  // the server closed
    return;
  }
  c.written += std::size_t(w);
}

void FlushToStop(SClient& c) {
  for (std::size_t stop : c.stops)
    if (stop > c.written) return Flush(c, stop - c.written);
  Flush(c, c.queued.size());
}

void Pass(CEngineServer& server) {
  server.RunPass(0);
  char sink[65536];
  for (const SClient& c : g_clients)
    while (c.fd >= 0 && read(c.fd, sink, sizeof sink) > 0) {
    }
}

void Step(CEngineServer& server, CProgram& program) {
  const unsigned op = program.Next();
  SClient& c = g_clients[(op & 3) % unsigned(g_clientCount)];
  switch ((op >> 2) & 7) {
    case 0: case 1: QueueRequest(c, program); break;
    case 2: FlushToStop(c), Pass(server); break;
    case 3: {
      const unsigned n = program.Next();
      Flush(c, n ? n : c.queued.size());
      Pass(server);
      break;
    }
    case 4: Flush(c, c.queued.size()); break;  // to be read in the same pass as another's
    case 5: QueueMessage(c, program); break;
    case 6: Pass(server); break;
    default:
      Flush(c, c.queued.size());
      if (!c.ended) shutdown(c.fd, SHUT_WR), c.ended = true;
      Pass(server);
      break;
  }
}

// What is queued goes out, then every client ends; until the server is done.
void Finish(CEngineServer& server) {
  for (int pass = 0; pass < 256 && server.ConnectionCount() > 0; ++pass) {
    for (int i = 0; i < g_clientCount; ++i) {
      SClient& c = g_clients[i];
      Flush(c, c.queued.size());
      if (!c.ended && c.written == c.queued.size()) shutdown(c.fd, SHUT_WR), c.ended = true;
    }
    Pass(server);
  }
}

bool Connect(CEngineServer& server, SClient& c, int index) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return false;
  // A small send buffer, so that answers are written in parts.
  const int sendBuffer = 4096;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  c = SClient{};
  c.fd = fds[1];
  c.index = index;
  for (char ch : kMarkers[index]) c.own[static_cast<unsigned char>(ch)] = true;
  if (server.AdoptConnection(fds[0], 0x0100007f, std::uint16_t(kFirstPort + index))) return true;
  close(c.fd);
  c.fd = -1;
  return false;
}

// Every server has served before, as a running one has: one request first
// leaves its buffers with room, so that a head and its body can share one.
void WarmUp(CEngineServer& server) {
  SClient& c = g_clients[kMaxClients];
  if (!Connect(server, c, kMaxClients)) return;
  Text(c, "GET /"), Marks(c, 8, 0), Text(c, " HTTP/1.1\r\nHost: "), Marks(c, 4, 0);
  Text(c, "\r\nConnection: close\r\n"), Marks(c, 2, 0), Text(c, ": "), Marks(c, 2000, 0), Text(c, "\r\n\r\n");
  Flush(c, c.queued.size());
  shutdown(c.fd, SHUT_WR);
  c.ended = true;
  Pass(server);
}

void RunOnce(const std::uint8_t* data, std::size_t size, int clients, bool webSocket, bool keepAlive) {
  {
    CEngineServer server(nullptr, Handler);
    server.SetMaxBody(kBodyCap);
    if (webSocket) server.EnableWebSocket();
    if (keepAlive) server.EnableKeepAlive(kDefaultKeepAliveMs);
    for (SClient& c : g_clients) c = SClient{};
    WarmUp(server);
    g_clientCount = 0;
    for (int i = 0; i < clients && Connect(server, g_clients[i], i); ++i) ++g_clientCount;
    CProgram program(data, size);
    while (g_clientCount == clients && !program.Done()) Step(server, program);
    Finish(server);
  }
  for (const SClient& c : g_clients)
    if (c.fd >= 0) close(c.fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int clients = 2 + data[0] % 3;
  for (bool webSocket : {false, true})
    for (bool keepAlive : {false, true}) RunOnce(data + 1, size - 1, clients, webSocket, keepAlive);
  return 0;
}
