// The process's listening sockets, by address and port, so that a server of
// a new generation takes over the very socket of an old server on the same
// address: no new bind, and the kernel's accept queue stays open while the
// servers change hands. The workers of one configured server share one
// socket too, each through a descriptor of its own, and see here how many
// connections their siblings hold, so that none takes more than its share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <netinet/in.h>

// Who asks for a socket: a worker of a configured server of a generation.
struct SListeningClaimant {
  std::uint64_t generation = 0;
  std::uint32_t server = 0;  // the configured server's place in its generation
  std::uint32_t worker = 0;
};

// What the holders of one socket share, beside the socket. Every member is
// an atomic any holder's thread reads and writes without the table's lock.
struct SListeningShare {
  // Holders of every generation; the balancing below is for more than one.
  std::atomic<std::uint32_t> holders{0};
  // Raised by a holder that may have taken a wake-up meant for the socket
  // and not accepted (it gave up the socket, or its share was full): the
  // kernel wakes one waiter of a shared socket, and the others must look.
  std::atomic<std::uint32_t> pokes{0};
};
// One generation's holders of a socket: the workers of one configured server.
struct SListeningGroup {
  std::atomic<std::uint32_t> holders{0};
  std::atomic<std::size_t> open{0};  // connections the holders last said they had
};

// The balance a holder keeps with its group, as read once: over its share
// when it has more connections than the group's mean plus kFairShareSlack.
struct SFairShare {
  static constexpr std::size_t kFairShareSlack = 16;
  std::size_t others = 0;  // the open connections of the rest of the group
  std::uint32_t holders = 1;
  bool Over(std::size_t mine) const { return holders > 1 && mine > (others + mine) / holders + kFairShareSlack; }
  bool AboveMean(std::size_t mine) const { return holders > 1 && mine * holders > others + mine; }
};

// One server's hold on a listening socket: a descriptor of its own (a
// duplicate of the table's), which it watches and closes without touching
// the other holders'. The socket itself closes with its last holder. Used
// by one thread; what it shares with the other holders is atomic.
class CListeningClaim {
 public:
  CListeningClaim() = default;
  ~CListeningClaim() { Release(); }
  CListeningClaim(CListeningClaim&& other) noexcept { *this = static_cast<CListeningClaim&&>(other); }
  CListeningClaim& operator=(CListeningClaim&& other) noexcept;
  CListeningClaim(const CListeningClaim&) = delete;
  CListeningClaim& operator=(const CListeningClaim&) = delete;

  explicit operator bool() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }
  // Closes this holder's descriptor (the caller has unwatched it first); the
  // holders left are poked, since this one may have taken a wake-up with it.
  void Release() noexcept;

  // Other workers of this generation hold the socket too.
  bool SharedInGroup() const { return m_group && m_group->holders.load(std::memory_order_relaxed) > 1; }
  // Tells the group how many connections this holder has open now.
  void Publish(std::size_t open) noexcept;
  SFairShare FairShare() const noexcept;
  // See SListeningShare::pokes. Poked() is true once for every poke since the last look.
  void Poke() noexcept;
  bool Poked() noexcept;

 private:
  friend CListeningClaim ClaimListeningSocket(const sockaddr_in& address, const SListeningClaimant& claimant);
  int m_fd = -1;
  std::uint64_t m_key = 0;  // address and port; 0: a socket of its own, not in the table
  SListeningClaimant m_claimant;
  std::shared_ptr<SListeningShare> m_share;
  std::shared_ptr<SListeningGroup> m_group;
  std::size_t m_published = 0;
  std::uint32_t m_pokesSeen = 0;
};

// The listening socket of that address for that claimant: the one already
// open when no other configured server of its generation holds it and the
// same worker does not hold it already, a new one when nobody does. Fails
// (an empty claim) then, or when a bind, listen or dup fails. Port 0 is
// never shared: each claim binds a port of its own. Thread-safe.
CListeningClaim ClaimListeningSocket(const sockaddr_in& address, const SListeningClaimant& claimant);

// Sockets in the table (for tests: the table must not keep what no server holds).
std::size_t ListeningSocketCount();
