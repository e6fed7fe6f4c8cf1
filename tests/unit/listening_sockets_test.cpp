// The table of listening sockets: who shares, who is refused, when a socket closes.
#include "http/listening_sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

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

// Who may hold a socket beside whom, in one generation and across two.
TEST(ListeningSockets, TheWorkersOfOneServerShareWithinAGeneration) {
  const std::uint16_t port = FreePort();
  struct Row {
    SListeningClaimant m_claimant;
    bool m_granted;
  };
  // Held first by generation 1, server 0, worker 0; each row asks beside what the rows before got.
  const Row rows[] = {
      {{1, 0, 1}, true},   // another worker of the same server
      {{1, 0, 3}, true},   // workers need not come in order
      {{1, 0, 1}, false},  // a worker holds a socket once
      {{1, 1, 0}, false},  // another server of the same generation
      {{1, 1, 2}, false},
      {{2, 1, 0}, true},   // the next generation, whichever server takes it over
      {{2, 1, 1}, true},
      {{2, 0, 0}, false},  // ... and then only that one's workers
  };
  CListeningClaim first = ClaimListeningSocket(Loopback(port), {1, 0, 0});
  ASSERT_TRUE(first);
  std::vector<CListeningClaim> held;
  for (const Row& row : rows) {
    const auto& c = row.m_claimant;
    SCOPED_TRACE(testing::Message() << "generation " << c.generation << " server " << c.server << " worker " << c.worker);
    CListeningClaim claim = ClaimListeningSocket(Loopback(port), c);
    EXPECT_EQ(bool(claim), row.m_granted);
    if (!claim) continue;
    EXPECT_EQ(SocketOf(claim.Fd()), SocketOf(first.Fd()));
    held.push_back(std::move(claim));
  }
  // A worker that let go may come back.
  held.front().Release();
  EXPECT_TRUE(ClaimListeningSocket(Loopback(port), {1, 0, 1}));
  first.Release();
  held.clear();
  EXPECT_FALSE(Connects(port));
}

// The fair share: over when a holder has more than the group's mean plus
// the slack, as the holders last published their counts.
TEST(ListeningSockets, FairShareFollowsWhatTheGroupPublished) {
  const std::uint16_t port = FreePort();
  CListeningClaim a = ClaimListeningSocket(Loopback(port), {1, 0, 0});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a.SharedInGroup());
  EXPECT_FALSE(a.FairShare().Over(1000000));  // alone, a holder takes everything
  CListeningClaim b = ClaimListeningSocket(Loopback(port), {1, 0, 1});
  CListeningClaim c = ClaimListeningSocket(Loopback(port), {1, 0, 2});
  ASSERT_TRUE(b && c);
  // Another generation's holder counts for nothing here.
  CListeningClaim next = ClaimListeningSocket(Loopback(port), {2, 0, 0});
  next.Publish(500);
  EXPECT_TRUE(a.SharedInGroup());
  a.Publish(40);
  b.Publish(20);
  c.Publish(0);
  const SFairShare share = a.FairShare();
  EXPECT_EQ(share.holders, 3u);
  EXPECT_EQ(share.others, 20u);
  // (20 + mine) / 3 + 16 < mine from mine = 35 on.
  EXPECT_FALSE(share.Over(34));
  EXPECT_TRUE(share.Over(35));
  EXPECT_TRUE(c.FairShare().Over(60));
  EXPECT_FALSE(c.FairShare().Over(36));
  // A holder that leaves takes its count with it.
  a.Release();
  EXPECT_EQ(c.FairShare().others, 20u);
  EXPECT_EQ(c.FairShare().holders, 2u);
}

// A holder that gives up the socket pokes the others, once each, and not itself.
TEST(ListeningSockets, ReleasePokesTheHoldersLeft) {
  const std::uint16_t port = FreePort();
  CListeningClaim a = ClaimListeningSocket(Loopback(port), {1, 0, 0});
  CListeningClaim b = ClaimListeningSocket(Loopback(port), {1, 0, 1});
  CListeningClaim next = ClaimListeningSocket(Loopback(port), {2, 0, 0});
  ASSERT_TRUE(a && b && next);
  EXPECT_FALSE(b.Poked());
  b.Poke();
  EXPECT_FALSE(b.Poked());
  EXPECT_TRUE(a.Poked());
  EXPECT_FALSE(a.Poked());
  a.Release();
  EXPECT_TRUE(b.Poked());
  EXPECT_TRUE(next.Poked());  // across generations: the socket's queue is one
}

TEST(ListeningSockets, PortZeroIsNeverShared) {
  CListeningClaim a = ClaimListeningSocket(Loopback(0), {1});
  CListeningClaim b = ClaimListeningSocket(Loopback(0), {1});
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(SocketOf(a.Fd()), SocketOf(b.Fd()));
}

}  // namespace
