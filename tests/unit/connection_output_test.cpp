// The gathering send of a connection's output: its own bytes, a held body
// and frames shared with another connection come out in the order queued,
// however the socket splits them, and each owner's bytes are let go once.
#include "http/connection_output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "http/engine_invariants.h"
#include "http/websocket_frame.h"
#include "http/websocket_writer.h"

namespace {

std::map<int, int> g_released;  // token -> times let go

void Release(void*, int token) noexcept { ++g_released[token]; }

struct SPeer {
  int fds[2] = {-1, -1};
  SPeer() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    const int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  ~SPeer() {
    close(fds[0]);
    close(fds[1]);
  }
};

// A WebSocket connection writing to fd, its output empty.
std::unique_ptr<SConnection> Connection(int fd) {
  auto c = std::make_unique<SConnection>();
  c->m_fd = fd;
  c->m_webSocket = std::make_unique<SWebSocketState>(kMaxBodyBytes);
  return c;
}

void Own(SConnection& c, const std::string& bytes, std::string& want) {
  c.m_out.append(bytes);
  c.m_webSocket->queue.push_back(SQueuedFrame{c.m_out.size(), {}, 0});
  want += bytes;
}

void Shared(SConnection& c, const CSharedFrameRef& frame, std::string& want) {
  c.m_webSocket->queue.push_back(SQueuedFrame{c.m_out.size(), frame, 0});
  c.m_webSocket->sharedQueued += frame->Size();
  want.append(frame->Header()).append(frame->Payload());
}

// Sends what is queued while the peer reads at most `bite` bytes at a time.
std::string Drain(SConnection& c, int peer, std::size_t bite) {
  std::string got;
  char buffer[65536];
  for (int rounds = 0; QueuedOutput(c) > 0 && rounds < 100000; ++rounds) {
    EXPECT_TRUE(FrameQueueConsistent(c));
    const ssize_t n = SendQueued(c);
    if (n > 0) TakeSent(c, std::size_t(n));
    if (n < 0) {
      EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    }
    const ssize_t r = read(peer, buffer, bite);
    if (r > 0) got.append(buffer, std::size_t(r));
  }
  for (ssize_t r; (r = read(peer, buffer, sizeof buffer)) > 0;) got.append(buffer, std::size_t(r));
  return got;
}

TEST(ConnectionOutput, OwnBytesHeldBodyAndSharedFramesGoOutInOrder) {
  for (std::size_t bite : {std::size_t(1000), std::size_t(7), std::size_t(65536)}) {
    SCOPED_TRACE(bite);
    g_released.clear();
    SPeer a, b;
    auto first = Connection(a.fds[0]);
    auto second = Connection(b.fds[0]);
    const std::string large(30000, 'x'), heldBytes(20000, 'h');
    std::string wantFirst, wantSecond;
    {
      // Made the way a push makes them: one from where it lies, one copied.
      const CSharedFrameRef big = CSharedFrame::Make(kOpBinary, large, Release, nullptr, 1);
      const CSharedFrameRef small = CSharedFrame::Make(kOpText, "small", nullptr, nullptr, 0);
      // The first connection: a response whose body is held, then the
      // handshake answer, and frames of its own between the shared ones,
      // more of them than one send gathers.
      first->m_out = "HEAD";
      first->m_held = std::make_unique<SHeldBody>(heldBytes, Release, nullptr, 2);
      first->m_held->at = first->m_out.size();
      wantFirst = "HEAD" + heldBytes;
      Own(*first, "101", wantFirst);
      Shared(*first, big, wantFirst);
      for (int i = 0; i < 20; ++i) {
        Own(*first, "pong" + std::to_string(i), wantFirst);
        Shared(*first, small, wantFirst);
      }
      Shared(*first, small, wantFirst);
      Own(*first, "tail", wantFirst);
      // The second takes the large one alone.
      Own(*second, "101", wantSecond);
      Shared(*second, big, wantSecond);
    }
    EXPECT_EQ(g_released[1], 0);
    EXPECT_EQ(Drain(*first, a.fds[1], bite), wantFirst);
    EXPECT_EQ(g_released[2], 1);  // the held body, once sent whole
    EXPECT_EQ(g_released[1], 0);  // the second connection still holds the frame
    EXPECT_EQ(first->m_webSocket->sharedQueued, 0u);
    EXPECT_EQ(Drain(*second, b.fds[1], bite), wantSecond);
    EXPECT_EQ(g_released[1], 1);  // let go as its last byte went, before any connection
  }
}

TEST(ConnectionOutput, AClosedConnectionLetsItsShareGo) {
  g_released.clear();
  SPeer a;
  std::string want;
  // A frame made with a token sends from the caller's bytes: they outlive it.
  const std::string payload(20000, 's');
  {
    auto c = Connection(a.fds[0]);
    Shared(*c, CSharedFrame::Make(kOpText, payload, Release, nullptr, 3), want);
    const ssize_t n = SendQueued(*c);
    ASSERT_GT(n, 0);
    TakeSent(*c, std::size_t(n));
    EXPECT_EQ(g_released[3], 0);
  }
  EXPECT_EQ(g_released[3], 1);
}

}  // namespace
