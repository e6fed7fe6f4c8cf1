// Runs engine passes over one connection fed from the input through a socket
// pair: the first input byte sets how many bytes each write carries, so that
// heads, bodies and frames arrive split in every way. Each input runs twice:
// on a server without WebSocket, and on one that speaks the protocol.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include "http/connection.h"
#include "http/engine_server.h"
#include "http/response_writer.h"

namespace {

// Reads everything a script could read, and answers from the body's first byte.
void Handler(SConnection* c) noexcept {
  const SRequest& r = DispatchedRequest(*c);
  unsigned sum = 0;
  for (int i = 0; i < r.head.headerCount; ++i)
    for (std::string_view v : {r.head.headers[i].name, r.head.headers[i].value})
      for (char ch : v) sum += unsigned(ch);
  for (char ch : r.target.uri) sum += unsigned(ch);
  for (char ch : r.target.query) sum += unsigned(ch);
  for (char ch : r.content) sum += unsigned(ch);
  for (char ch : r.head.method) sum += unsigned(ch);
  const int choice = r.content.empty() ? 0 : r.content.front() & 3;
  try {
    if (choice == 1) SetResponseStatus(*c, 304);
    if (choice >= 2) AddResponseHeader(*c, "X-Sum", std::to_string(sum));
    if (choice == 3) FailResponse(*c);
    // A quarter of the requests are left for the engine to answer.
    if (choice != 2) Respond(*c, r.content);
  } catch (...) {
  }
}

void Drain(int fd) {
  char sink[65536];
  while (read(fd, sink, sizeof sink) > 0) {
  }
}

void RunOnce(const std::uint8_t* data, std::size_t size, std::size_t step, bool webSocket) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return;
  {
    CEngineServer server(nullptr, Handler);
    if (webSocket) server.EnableWebSocket();
    server.AdoptConnection(fds[0], 0x0100007f, 4242);
    std::size_t sent = 0;
    for (int pass = 0; pass < 10000 && server.ConnectionCount() > 0; ++pass) {
      if (sent < size) {
        const std::size_t n = size - sent < step ? size - sent : step;
        const ssize_t w = write(fds[1], data + sent, n);
        if (w > 0) sent += std::size_t(w);
        if (sent == size) shutdown(fds[1], SHUT_WR);
      }
      // A push between passes, as a script's poll loop makes them.
      if (webSocket && (pass & 7) == 3) server.Push(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
      server.RunPass(0);
      Drain(fds[1]);
      if (sent == size && pass > 64) break;
    }
  }  // the last pass runs here, with the connection possibly still open
  Drain(fds[1]);
  close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] ? data[0] : 4096;
  RunOnce(data + 1, size - 1, step, false);
  RunOnce(data + 1, size - 1, step, true);
  return 0;
}
