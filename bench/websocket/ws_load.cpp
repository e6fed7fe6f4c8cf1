// WebSocket echo load: CONNS connections, each a closed loop keeping DEPTH
// masked text messages of SIZE bytes in flight (a new one for every echo),
// spread over THREADS threads that poll without sleeping, so that the servers
// pay no wake-ups of the load's threads. Every echo is read whole and checked
// byte for byte. Prints the round trips per second over SECONDS after a
// one-second warm-up. With --idle it only opens the connections, prints READY
// and holds them.
//   ws_load [--tls] PORT CONNS SECONDS THREADS [DEPTH] [SIZE]     (DEPTH 1, SIZE 32)
//   ws_load [--tls] PORT CONNS --idle HOLD_SECONDS
// --tls speaks wss (any certificate accepted). Talks to 127.0.0.1 only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

SSL_CTX* g_tls = nullptr;  // with --tls
std::atomic<bool> g_counting{false};
std::atomic<bool> g_stop{false};

// The header of a frame carrying `length` bytes: 7-, 16- or 64-bit length.
std::string FrameHeader(bool masked, std::size_t length) {
  const char mask = masked ? char(0x80) : 0;
  std::string h{char(0x81)};
  if (length < 126) {
    h += char(mask | char(length));
  } else if (length < 65536) {
    h += char(mask | 126);
    h += char(length >> 8);
    h += char(length);
  } else {
    h += char(mask | 127);
    for (int shift = 56; shift >= 0; shift -= 8) h += char(std::uint64_t(length) >> shift);
  }
  return h;
}

// Printable ASCII, so that the message is valid text whatever its size.
std::string Payload(std::size_t size) {
  static const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string p(size, '\0');
  for (std::size_t i = 0; i < size; ++i) p[i] = kAlphabet[i % (sizeof kAlphabet - 1)];
  return p;
}

// A masked client frame. The key is not zero, so an echo that comes back
// matching the payload shows the server unmasked it.
std::string ClientFrame(const std::string& payload) {
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string f = FrameHeader(true, payload.size());
  f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += char(payload[i] ^ key[i & 3]);
  return f;
}

// The request and the head of its answer, over TLS or not.
bool SendAll(int fd, SSL* ssl, const char* p, std::size_t n) {
  return ssl ? SSL_write(ssl, p, int(n)) == int(n) : send(fd, p, n, 0) == ssize_t(n);
}
bool RecvByte(int fd, SSL* ssl, char* c) { return ssl ? SSL_read(ssl, c, 1) == 1 : recv(fd, c, 1, 0) == 1; }

int Open(int port, SSL** ssl) {
  *ssl = nullptr;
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
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  if (g_tls) {
    *ssl = SSL_new(g_tls);
    SSL_set_fd(*ssl, fd);
    if (SSL_connect(*ssl) != 1) {
      SSL_free(*ssl);
      close(fd);
      return -1;
    }
  }
  // Byte by byte up to the empty line, so no frame is read with the head.
  std::string head;
  char c;
  bool sent = SendAll(fd, *ssl, request, sizeof request - 1);
  while (sent && head.size() < 4096 && RecvByte(fd, *ssl, &c)) {
    head.push_back(c);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    if (*ssl) SSL_free(*ssl);
    close(fd);
    return -1;
  }
  // The closed loops never block: a TLS call that would wait says so instead.
  if (*ssl) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

struct SConn {
  int fd;
  SSL* ssl;
  std::string in;
  std::string out;  // what a full send buffer left unsent
  bool alive = true;
  bool watching_out = false;
};

// Sends what `c` has pending; a remainder waits for EPOLLOUT, so a large
// burst is never cut short (a lost message would stall the closed loop).
void Flush(int ep, SConn* c, std::atomic<long>* errors) {
  std::size_t sent = 0;
  while (sent < c->out.size()) {
    ssize_t w;
    if (c->ssl) {
      w = SSL_write(c->ssl, c->out.data() + sent, int(std::min<std::size_t>(c->out.size() - sent, 1 << 30)));
      if (w <= 0) {
        const int e = SSL_get_error(c->ssl, int(w));
        errno = e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ ? EAGAIN : EPIPE;
        w = -1;
      }
    } else {
      w = send(c->fd, c->out.data() + sent, c->out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (w > 0) {
      sent += std::size_t(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ++*errors;
    c->alive = false;
    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
    return;
  }
  c->out.erase(0, sent);
  if (c->watching_out == c->out.empty()) {
    c->watching_out = !c->out.empty();
    epoll_event ev{EPOLLIN | (c->watching_out ? unsigned(EPOLLOUT) : 0u), {.ptr = c}};
    epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
  }
}

void Drive(std::vector<SConn>* conns, int depth, std::size_t size, std::atomic<long>* total,
           std::atomic<long>* errors) {
  const int ep = epoll_create1(0);
  const std::string payload = Payload(size);
  const std::string message = ClientFrame(payload);
  const std::string echo = FrameHeader(false, size) + payload;
  for (SConn& c : *conns) {
    epoll_event ev{EPOLLIN, {.ptr = &c}};
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    for (int i = 0; i < depth; ++i) c.out += message;
    Flush(ep, &c, errors);
  }
  long count = 0;
  std::vector<char> buf(std::max<std::size_t>(65536, 2 * echo.size()));
  epoll_event events[256];
  while (!g_stop.load(std::memory_order_relaxed)) {
    const int n = epoll_wait(ep, events, 256, 0);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<SConn*>(events[i].data.ptr);
      if (!c->alive) continue;
      if ((events[i].events & EPOLLOUT) && !c->out.empty()) Flush(ep, c, errors);
      if (!c->alive || !(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      ssize_t r;
      if (c->ssl) {
        r = SSL_read(c->ssl, buf.data(), int(buf.size()));
        if (r <= 0) {
          const int e = SSL_get_error(c->ssl, int(r));
          errno = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? EAGAIN : ECONNRESET;
          r = -1;
        }
      } else {
        r = recv(c->fd, buf.data(), buf.size(), MSG_DONTWAIT);
      }
      if (r <= 0) {
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          ++*errors;
          c->alive = false;
          epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
        }
        continue;
      }
      c->in.append(buf.data(), std::size_t(r));
      std::size_t done = 0;
      const bool had_output = !c->out.empty();
      while (c->in.size() - done >= echo.size()) {
        if (std::memcmp(c->in.data() + done, echo.data(), echo.size()) != 0) {
          // Not the echo sent: count it and stop this connection's loop.
          ++*errors;
          c->alive = false;
          epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
          break;
        }
        done += echo.size();
        if (g_counting.load(std::memory_order_relaxed)) ++count;
        c->out += message;
      }
      if (!c->alive) continue;
      c->in.erase(0, done);
      if (!had_output && !c->out.empty()) Flush(ep, c, errors);
    }
  }
  *total += count;
  close(ep);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--tls") == 0) {
    g_tls = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(g_tls, SSL_VERIFY_NONE, nullptr);
    // The output may grow and move while a record waits to be sent again.
    SSL_CTX_set_mode(g_tls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    --argc;
    ++argv;
  }
  if (argc < 5) {
    std::fprintf(stderr, "usage: ws_load [--tls] PORT CONNS SECONDS THREADS [DEPTH] [SIZE] | "
                         "ws_load [--tls] PORT CONNS --idle HOLD_SECONDS\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int conns = std::atoi(argv[2]);
  std::vector<int> fds;
  std::vector<SSL*> sessions;
  for (int i = 0; i < conns; ++i) {
    SSL* ssl = nullptr;
    const int fd = Open(port, &ssl);
    if (fd < 0) break;
    fds.push_back(fd);
    sessions.push_back(ssl);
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
  const long size = argc > 6 ? std::atol(argv[6]) : 32;
  if (size < 1 || size > (16L << 20)) {
    std::fprintf(stderr, "SIZE must be 1 to %ld bytes\n", 16L << 20);
    return 2;
  }
  std::vector<std::vector<SConn>> groups(static_cast<std::size_t>(threads));
  for (std::size_t i = 0; i < fds.size(); ++i) groups[i % groups.size()].push_back(SConn{fds[i], sessions[i], {}, {}});
  std::atomic<long> total{0};
  std::atomic<long> errors{0};
  std::vector<std::thread> workers;
  for (auto& g : groups) workers.emplace_back(Drive, &g, depth, std::size_t(size), &total, &errors);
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
