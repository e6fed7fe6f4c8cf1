// The table of listening sockets: who shares, who is refused, when a socket closes.
#include "http/listening_sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A port nobody listens on now (loopback only).
std::uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The socket behind a descriptor, as the kernel names it.
ino_t SocketOf(int fd) {
  struct stat st {};
  fstat(fd, &st);
  return st.st_ino;
}

bool Connects(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = Loopback(port);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST(ListeningSockets, GenerationsShareAndTheLastHolderCloses) {
  const std::uint16_t port = FreePort();
  const std::size_t before = ListeningSocketCount();
  CListeningClaim old = ClaimListeningSocket(Loopback(port), {1});
  ASSERT_TRUE(old);
  // Within a generation the address is taken.
  EXPECT_FALSE(ClaimListeningSocket(Loopback(port), {1}));
  // The next generation gets the same socket through a descriptor of its own.
  CListeningClaim next = ClaimListeningSocket(Loopback(port), {2});
  ASSERT_TRUE(next);
  EXPECT_NE(next.Fd(), old.Fd());
  EXPECT_EQ(SocketOf(next.Fd()), SocketOf(old.Fd()));
  EXPECT_EQ(ListeningSocketCount(), before + 1);
  // The old holder lets go: the socket stays open for the new one.
  old.Release();
  EXPECT_TRUE(Connects(port));
  // Its generation may claim the address again once it holds it no more.
  CListeningClaim again = ClaimListeningSocket(Loopback(port), {1});
  EXPECT_TRUE(again);
  again.Release();
  next.Release();
  EXPECT_EQ(ListeningSocketCount(), before);
  EXPECT_FALSE(Connects(port));
}

TEST(ListeningSockets, PortZeroIsNeverShared) {
  CListeningClaim a = ClaimListeningSocket(Loopback(0), {1});
  CListeningClaim b = ClaimListeningSocket(Loopback(0), {1});
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(SocketOf(a.Fd()), SocketOf(b.Fd()));
}

}  // namespace
