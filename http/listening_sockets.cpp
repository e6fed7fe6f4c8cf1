/*
 * Lets several workers, in one generation or across several, listen on one address through a
 * single socket. A table under a mutex maps each address and port to that socket, its holders by
 * generation and their shared counters. ClaimListeningSocket hands each holder a duplicate of the
 * descriptor, and the release of the last claim closes the table's own. In between, holders
 * publish their open figures and poke one another through relaxed atomics, without the lock.
 */
#include "http/listening_sockets.h"

#include <algorithm>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "http/listen_address.h"

namespace {

// The holders a socket has in one generation: workers of one configured server.
struct SGenerationHold {
  std::uint32_t server = 0;
  std::vector<std::uint32_t> workers;
  std::shared_ptr<SListeningGroup> group;
};

// The fd here is the table's own, apart from the holders' duplicates, so the socket goes on
// listening while workers come and go.
struct SListeningEntry {
  int fd = -1;
  std::map<std::uint64_t, SGenerationHold> holds;  // by generation
  std::shared_ptr<SListeningShare> share;
};

std::mutex g_tableMutex;
std::map<std::uint64_t, SListeningEntry>& Table() {
  static auto* table = new std::map<std::uint64_t, SListeningEntry>();  // never destroyed: threads may outlive main
  return *table;
}

std::uint64_t KeyOf(const sockaddr_in& a) {
  return (std::uint64_t(a.sin_addr.s_addr) << 16) | std::uint64_t(ntohs(a.sin_port));
}

// Whether the claimant may hold the entry's socket beside those holding it.
bool MayJoin(const SListeningEntry& entry, const SListeningClaimant& claimant) {
  const auto hold = entry.holds.find(claimant.generation);
  // A generation without a hold may join whoever is there, so a new one can take the address
  // before the old one lets go. Within a generation only further workers of the same server may.
  if (hold == entry.holds.end()) return true;
  const std::vector<std::uint32_t>& workers = hold->second.workers;
  return hold->second.server == claimant.server &&
         std::find(workers.begin(), workers.end(), claimant.worker) == workers.end();
}

// After a claim that failed half way: what it made and nobody holds goes,
// and the socket with it when no generation holds it. Under the table's lock.
void DropUnheld(std::uint64_t key, std::uint64_t generation) noexcept {
  auto& table = Table();
  const auto it = table.find(key);
  if (it == table.end()) return;
  const auto hold = it->second.holds.find(generation);
  if (hold != it->second.holds.end() && hold->second.workers.empty()) it->second.holds.erase(hold);
  if (it->second.holds.empty()) {
    close(it->second.fd);
    table.erase(it);
  }
}

}  // namespace

CListeningClaim& CListeningClaim::operator=(CListeningClaim&& other) noexcept {
  if (this != &other) {
    Release();
    m_fd = other.m_fd;
    m_key = other.m_key;
    m_claimant = other.m_claimant;
    m_share = std::move(other.m_share);
    m_group = std::move(other.m_group);
    m_published = other.m_published;
    m_pokesSeen = other.m_pokesSeen;
    // With no descriptor left, a later Release of the source returns at once, so the counters go
    // down once per claim.
    other.m_fd = -1;
    other.m_key = 0;
    other.m_published = 0;
  }
  return *this;
}

void CListeningClaim::Release() noexcept {
  if (m_fd < 0) return;
  close(m_fd);
  m_fd = -1;
  // A socket opened for port 0 has no table entry and no counters to settle.
  if (!m_key) return;
  // Takes this holder's figure out of the group's total while m_group is still held.
  Publish(0);
  m_group->holders.fetch_sub(1, std::memory_order_relaxed);
  // fetch_sub returns the count before the subtraction, so above 1 means that others remain to be
  // told of the change.
  if (m_share->holders.fetch_sub(1, std::memory_order_relaxed) > 1) Poke();
  const std::uint64_t key = m_key;
  m_key = 0;
  std::lock_guard<std::mutex> lock(g_tableMutex);
  m_group.reset();
  m_share.reset();
  auto& table = Table();
  const auto it = table.find(key);
  if (it == table.end()) return;
  const auto hold = it->second.holds.find(m_claimant.generation);
  if (hold != it->second.holds.end()) {
    std::vector<std::uint32_t>& workers = hold->second.workers;
    workers.erase(std::remove(workers.begin(), workers.end(), m_claimant.worker), workers.end());
  }
  DropUnheld(key, m_claimant.generation);
}

// The group's total is a sum over its holders, so only the change is applied: going from 5 to 3
// subtracts 2. Comparing first keeps the unsigned difference from wrapping.
void CListeningClaim::Publish(std::size_t open) noexcept {
  if (!m_group || open == m_published) return;
  if (open > m_published)
    m_group->open.fetch_add(open - m_published, std::memory_order_relaxed);
  else
    m_group->open.fetch_sub(m_published - open, std::memory_order_relaxed);
  m_published = open;
}

SFairShare CListeningClaim::FairShare() const noexcept {
  SFairShare share;
  if (!m_group) return share;
  share.holders = m_group->holders.load(std::memory_order_relaxed);
  // The others' figures may lag a pass behind theirs, never behind this one's.
  const std::size_t open = m_group->open.load(std::memory_order_relaxed);
  // A total of 10 with 4 of this holder's own leaves 6 for the others.
  share.others = open > m_published ? open - m_published : 0;
  return share;
}

void CListeningClaim::Poke() noexcept {
  if (!m_share) return;
  // Its own poke is no news to this holder.
  m_pokesSeen = m_share->pokes.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Several pokes between two calls are reported once.
bool CListeningClaim::Poked() noexcept {
  if (!m_share) return false;
  const std::uint32_t pokes = m_share->pokes.load(std::memory_order_relaxed);
  if (pokes == m_pokesSeen) return false;
  m_pokesSeen = pokes;
  return true;
}

CListeningClaim ClaimListeningSocket(const sockaddr_in& address, const SListeningClaimant& claimant) {
  CListeningClaim claim;
  // The system picks a free port for port 0, so each such claim gets a socket of its own.
  if (address.sin_port == 0) {
    claim.m_fd = OpenListeningSocket(address);
    return claim;
  }
  const std::uint64_t key = KeyOf(address);
  std::lock_guard<std::mutex> lock(g_tableMutex);
  try {
    auto& table = Table();
    auto it = table.find(key);
    if (it != table.end() && !MayJoin(it->second, claimant)) return claim;  // taken within the generation
    if (it == table.end()) {
      auto share = std::make_shared<SListeningShare>();
      const int fd = OpenListeningSocket(address);
      if (fd < 0) return claim;
      try {
        it = table.emplace(key, SListeningEntry{fd, {}, std::move(share)}).first;
      } catch (...) {
        // No entry owns the descriptor yet, so it is closed here before the outer handler turns
        // the exception into an empty claim.
        close(fd);
        throw;
      }
    }
    SListeningEntry& entry = it->second;
    SGenerationHold& hold = entry.holds[claimant.generation];
    if (!hold.group) {
      hold.server = claimant.server;
      hold.group = std::make_shared<SListeningGroup>();
    }
    hold.workers.reserve(hold.workers.size() + 1);  // so that nothing below throws
    // The duplicate refers to the same socket and its queue of connections, yet each holder can
    // close its own.
    const int fd = fcntl(entry.fd, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) {
      hold.workers.push_back(claimant.worker);
      hold.group->holders.fetch_add(1, std::memory_order_relaxed);
      entry.share->holders.fetch_add(1, std::memory_order_relaxed);
      claim.m_fd = fd;
      claim.m_key = key;
      claim.m_claimant = claimant;
      claim.m_share = entry.share;
      claim.m_group = hold.group;
      // Pokes from before the claim are not news to it.
      claim.m_pokesSeen = entry.share->pokes.load(std::memory_order_relaxed);
      return claim;
    }
  } catch (...) {
    // Out of memory: no claim, which the caller reports as a bind failure.
  }
  // Reached with the lock still held, when duplicating failed or memory ran out.
  DropUnheld(key, claimant.generation);
  return claim;
}

std::size_t ListeningSocketCount() {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  return Table().size();
}
