// The process's listening sockets, by address and port, so that a server of
// a new generation takes over the very socket of an old server on the same
// address: no new bind, and the kernel's accept queue stays open while the
// servers change hands.
#pragma once

#include <cstdint>
#include <netinet/in.h>

// One server's hold on a listening socket: a descriptor of its own (a
// duplicate of the table's), which it watches and closes without touching
// the other holders'. The socket itself closes with its last holder.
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
  // Closes this holder's descriptor (the caller has unwatched it first).
  void Release() noexcept;

 private:
  friend CListeningClaim ClaimListeningSocket(const sockaddr_in& address, std::uint64_t generation);
  int m_fd = -1;
  std::uint64_t m_key = 0;  // address and port; 0: a socket of its own, not in the table
  std::uint64_t m_generation = 0;
};

// The listening socket of that address for a server of that generation:
// the one already open when only other generations hold it, a new one when
// nobody does. Fails (an empty claim) when a server of the same generation
// holds it already, or when a bind, listen or dup fails. Port 0 is never
// shared: each claim binds a port of its own. Thread-safe.
CListeningClaim ClaimListeningSocket(const sockaddr_in& address, std::uint64_t generation);

// Sockets in the table (for tests: the table must not keep what no server holds).
std::size_t ListeningSocketCount();
