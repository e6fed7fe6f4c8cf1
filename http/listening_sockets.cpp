#include "http/listening_sockets.h"

#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>

#include "http/listen_address.h"

namespace {

struct SListeningEntry {
  int fd = -1;
  // Holders by generation: a generation holds a socket at most once.
  std::map<std::uint64_t, int> holders;
};

std::mutex g_tableMutex;
std::map<std::uint64_t, SListeningEntry>& Table() {
  static auto* table = new std::map<std::uint64_t, SListeningEntry>();  // never destroyed: threads may outlive main
  return *table;
}

std::uint64_t KeyOf(const sockaddr_in& a) {
  return (std::uint64_t(a.sin_addr.s_addr) << 16) | std::uint64_t(ntohs(a.sin_port));
}

}  // namespace

CListeningClaim& CListeningClaim::operator=(CListeningClaim&& other) noexcept {
  if (this != &other) {
    Release();
    m_fd = other.m_fd;
    m_key = other.m_key;
    m_generation = other.m_generation;
    other.m_fd = -1;
    other.m_key = 0;
  }
  return *this;
}

void CListeningClaim::Release() noexcept {
  if (m_fd < 0) return;
  close(m_fd);
  m_fd = -1;
  if (!m_key) return;
  std::lock_guard<std::mutex> lock(g_tableMutex);
  auto& table = Table();
  const auto it = table.find(m_key);
  m_key = 0;
  if (it == table.end()) return;
  auto holder = it->second.holders.find(m_generation);
  if (holder != it->second.holders.end() && --holder->second == 0) it->second.holders.erase(holder);
  if (it->second.holders.empty()) {
    close(it->second.fd);
    table.erase(it);
  }
}

CListeningClaim ClaimListeningSocket(const sockaddr_in& address, std::uint64_t generation) {
  CListeningClaim claim;
  if (address.sin_port == 0) {
    claim.m_fd = OpenListeningSocket(address);
    return claim;
  }
  const std::uint64_t key = KeyOf(address);
  std::lock_guard<std::mutex> lock(g_tableMutex);
  try {
    auto& table = Table();
    auto it = table.find(key);
    if (it != table.end() && it->second.holders.count(generation)) return claim;  // taken within the generation
    if (it == table.end()) {
      const int fd = OpenListeningSocket(address);
      if (fd < 0) return claim;
      it = table.emplace(key, SListeningEntry{fd, {}}).first;
    }
    const int fd = fcntl(it->second.fd, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) {
      ++it->second.holders[generation];
      claim.m_fd = fd;
      claim.m_key = key;
      claim.m_generation = generation;
    } else if (it->second.holders.empty()) {
      close(it->second.fd);
      table.erase(it);
    }
  } catch (...) {
    // Out of memory: no claim, which the caller reports as a bind failure.
  }
  return claim;
}

std::size_t ListeningSocketCount() {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  return Table().size();
}
