#include "http/body_budget.h"

#include <atomic>
#include <limits>

namespace {

// Relaxed order is enough: the counts guard no other memory, and a thread
// that reads a stale budget for one request changes no outcome that matters.
std::atomic<std::uint64_t> g_bodyMemoryBudget{std::numeric_limits<std::uint64_t>::max()};
std::atomic<std::uint64_t> g_bodyMemoryInUse{0};

}  // namespace

void SetBodyMemoryBudget(std::uint64_t bytes) { g_bodyMemoryBudget.store(bytes, std::memory_order_relaxed); }

std::uint64_t BodyMemoryInUse() { return g_bodyMemoryInUse.load(std::memory_order_relaxed); }

bool CBodyCharge::Take(std::uint64_t total) {
  const std::uint64_t more = total - m_bytes;
  const std::uint64_t budget = g_bodyMemoryBudget.load(std::memory_order_relaxed);
  std::uint64_t used = g_bodyMemoryInUse.load(std::memory_order_relaxed);
  do {
    if (used > budget || more > budget - used) return false;
  } while (!g_bodyMemoryInUse.compare_exchange_weak(used, used + more, std::memory_order_relaxed));
  m_bytes = total;
  return true;
}

void CBodyCharge::GiveBack() noexcept {
  g_bodyMemoryInUse.fetch_sub(m_bytes, std::memory_order_relaxed);
  m_bytes = 0;
}
