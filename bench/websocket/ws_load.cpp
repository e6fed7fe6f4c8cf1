// WebSocket echo load: CONNS connections, each a closed loop keeping DEPTH
// masked 32-byte text messages in flight (a new one for every echo), spread
// over THREADS threads that poll without sleeping, so that the servers pay no
// wake-ups of the load's threads. Prints the round trips per second over
// SECONDS after a one-second warm-up. With --idle it only opens the
// connections, prints READY and holds them.
//   ws_load PORT CONNS SECONDS THREADS [DEPTH]
//   ws_load PORT CONNS --idle HOLD_SECONDS
// Talks to 127.0.0.1 only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kPayload[] = "0123456789abcdef0123456789abcdef";
constexpr std::size_t kPayloadLength = sizeof kPayload - 1;

std::atomic<bool> g_counting{false};
std::atomic<bool> g_stop{false};

// A masked client frame; the zero key leaves the payload as it is, and the
// server unmasks it all the same.
std::string Message() {
  std::string f{char(0x81), char(0x80 | kPayloadLength), 0, 0, 0, 0};
  return f + kPayload;
}

int Open(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const char request[] =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      send(fd, request, sizeof request - 1, 0) != ssize_t(sizeof request - 1)) {
    close(fd);
    return -1;
  }
  // Byte by byte up to the empty line, so no frame is read with the head.
  std::string head;
  char c;
  while (head.size() < 4096 && recv(fd, &c, 1, 0) == 1) {
    head.push_back(c);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct SConn {
  int fd;
  std::string in;
};

void Drive(std::vector<SConn>* conns, int depth, std::atomic<long>* total, std::atomic<long>* errors) {
  const int ep = epoll_create1(0);
  const std::string message = Message();
  std::string burst;
  for (int i = 0; i < depth; ++i) burst += message;
  const std::size_t echoLength = 2 + kPayloadLength;
  for (SConn& c : *conns) {
    epoll_event ev{EPOLLIN, {.ptr = &c}};
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    send(c.fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  long count = 0;
  std::string next;
  char buf[65536];
  epoll_event events[256];
  while (!g_stop.load(std::memory_order_relaxed)) {
    const int n = epoll_wait(ep, events, 256, 0);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<SConn*>(events[i].data.ptr);
      const ssize_t r = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r <= 0) {
        if (r == 0) {
          ++*errors;
          epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
        }
        continue;
      }
      c->in.append(buf, std::size_t(r));
      std::size_t done = 0;
      next.clear();
      while (c->in.size() - done >= echoLength) {
        const char* f = c->in.data() + done;
        if (f[0] != char(0x81) || std::size_t(f[1]) != kPayloadLength ||
            std::memcmp(f + 2, kPayload, kPayloadLength) != 0) {
          ++*errors;
          break;
        }
        done += echoLength;
        if (g_counting.load(std::memory_order_relaxed)) ++count;
        next += message;
      }
      c->in.erase(0, done);
      if (!next.empty()) send(c->fd, next.data(), next.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
  *total += count;
  close(ep);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: ws_load PORT CONNS SECONDS THREADS [DEPTH] | ws_load PORT CONNS --idle HOLD_SECONDS\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int conns = std::atoi(argv[2]);
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) {
    const int fd = Open(port);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  if (std::strcmp(argv[3], "--idle") == 0) {
    std::printf("READY opened=%zu\n", fds.size());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[4])));
    return 0;
  }
  if (int(fds.size()) != conns) {
    std::fprintf(stderr, "opened %zu of %d connections\n", fds.size(), conns);
    return 1;
  }
  const int seconds = std::atoi(argv[3]);
  const int threads = std::max(1, std::atoi(argv[4]));
  const int depth = argc > 5 ? std::max(1, std::atoi(argv[5])) : 1;
  std::vector<std::vector<SConn>> groups(static_cast<std::size_t>(threads));
  for (std::size_t i = 0; i < fds.size(); ++i) groups[i % groups.size()].push_back(SConn{fds[i], {}});
  std::atomic<long> total{0};
  std::atomic<long> errors{0};
  std::vector<std::thread> workers;
  for (auto& g : groups) workers.emplace_back(Drive, &g, depth, &total, &errors);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  g_counting = true;
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  g_counting = false;
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_stop = true;
  for (auto& t : workers) t.join();
  std::printf("%.0f round trips/s, %ld errors\n", double(total.load()) / took, errors.load());
  return errors.load() ? 1 : 0;
}
