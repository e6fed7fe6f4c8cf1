// Runs engine passes over one connection fed from the input through a socket
// pair: the first input byte sets how many bytes each write carries, so that
// heads, bodies and frames arrive split in every way. Each input runs on
// three servers: one request per connection, one that speaks WebSocket, and
// one that keeps connections, so that several requests share an input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include "http/engine_server.h"
#include "http/exchange.h"
#include "http/response_writer.h"

namespace {

// Large bodies handed over by reference: every token given must come back once.
int g_issued = 0;
int g_released = 0;
const std::string g_large(kHeldBodyBytes + 1000, 'L');

void Release(void*, int token) noexcept {
  if (token <= 0 || token > g_issued) __builtin_trap();  // a token never given
  ++g_released;
}

// Reads everything a script could read, and answers from the body's first byte.
void Handler(CExchange& x) noexcept {
  const SRequestHead& head = x.Head();
  unsigned sum = 0;
  for (int i = 0; i < head.headerCount; ++i)
    for (std::string_view v : {head.headers[i].name, head.headers[i].value})
      for (char ch : v) sum += unsigned(ch);
  for (char ch : x.Target().uri) sum += unsigned(ch);
  for (char ch : x.Target().query) sum += unsigned(ch);
  for (char ch : x.Content()) sum += unsigned(ch);
  for (char ch : head.method) sum += unsigned(ch);
  const std::string_view content = x.Content();
  const int choice = content.empty() ? 0 : content.front() & 3;
  try {
    if (choice == 1) x.SetStatus(304);
    if (choice >= 2) x.AddHeader("X-Sum", std::to_string(sum));
    if (choice == 3) x.Fail();
    // A quarter of the requests are left for the engine to answer; those
    // whose body starts with 'L' get a large one, written from where it lies.
    if (choice != 2 && !content.empty() && content.front() == 'L')
      x.Answer(g_large, SAnswerBytes{++g_issued});
    else if (choice != 2)
      x.Answer(content);
  } catch (...) {
  }
}

void Drain(int fd) {
  char sink[65536];
  while (read(fd, sink, sizeof sink) > 0) {
  }
}

enum class EServer { kClose, kWebSocket, kKeepAlive };

void RunOnce(const std::uint8_t* data, std::size_t size, std::size_t step, EServer kind) {
  const bool webSocket = kind == EServer::kWebSocket;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return;
  // A small send buffer, so that large answers are written in parts.
  const int sendBuffer = 4096;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  g_issued = g_released = 0;
  {
    CEngineServer server(nullptr, Handler);
    server.SetBodyRelease(Release);
    if (webSocket) server.EnableWebSocket();
    if (kind == EServer::kKeepAlive) server.EnableKeepAlive(kDefaultKeepAliveMs);
    // Every answer and refusal goes through the access log's reading of the input too.
    static std::FILE* const log = std::fopen("/dev/null", "w");
    if (log) server.EnableAccessLog(log);
    server.AdoptConnection(fds[0], 0x0100007f, 4242);
    std::size_t sent = 0;
    for (int pass = 0; pass < 10000 && server.ConnectionCount() > 0; ++pass) {
      if (sent < size) {
        const std::size_t n = size - sent < step ? size - sent : step;
        const ssize_t w = write(fds[1], data + sent, n);
        if (w > 0) sent += std::size_t(w);
        if (sent == size) shutdown(fds[1], SHUT_WR);
      }
      // A push between passes, as a script's poll loop makes them: short
      // ones copied, of either type, and now and then a large one written
      // from where it lies, shared with the connection's own output.
      if (webSocket && (pass & 7) == 3) {
        if ((pass & 63) == 59)
          server.Push(g_large, false, SAnswerBytes{++g_issued});
        else
          server.Push(std::string_view(reinterpret_cast<const char*>(data), size < 64 ? size : 64), pass & 8);
      }
      server.RunPass(0);
      Drain(fds[1]);
      if (sent == size && pass > 64) break;
    }
  }  // the last pass runs here, with the connection possibly still open
  Drain(fds[1]);
  close(fds[1]);
  if (g_released != g_issued) __builtin_trap();  // a body kept, or let go twice
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] ? data[0] : 4096;
  for (EServer kind : {EServer::kClose, EServer::kWebSocket, EServer::kKeepAlive}) RunOnce(data + 1, size - 1, step, kind);
  return 0;
}
