// The memory that request bodies held by all the engine servers of the
// process may take together. Each server's own cap bounds one body; this
// bounds their sum, so that many uploads at once cannot take the process
// past its memory limit, where every one of them would fail: a body that
// would pass the budget is refused (503) before its bytes are read, and the
// bodies inside it complete.
//
// The count is one atomic for every server thread. A request's share is a
// CBodyCharge in its own record, which gives it back exactly once: when the
// engine releases it (the body was dispatched, refused, or its connection
// closed), or else when the record is reset or destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

// Set by the host at start-up and at a reload; a budget lowered below what
// is held refuses new bodies until enough is given back. Until it is set
// there is no bound (tests and tools that run an engine alone).
void SetBodyMemoryBudget(std::uint64_t bytes);
// Bytes charged now, over all servers.
std::uint64_t BodyMemoryInUse();

class CBodyCharge {
 public:
  CBodyCharge() = default;
  ~CBodyCharge() { Release(); }
  CBodyCharge(CBodyCharge&& other) noexcept : m_bytes(std::exchange(other.m_bytes, 0)) {}
  CBodyCharge& operator=(CBodyCharge&& other) noexcept {
    if (this != &other) {
      Release();
      m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
  }
  CBodyCharge(const CBodyCharge&) = delete;
  CBodyCharge& operator=(const CBodyCharge&) = delete;

  // Raises this charge to total bytes; false, and nothing more taken, when
  // the rise would pass the budget. A total below the charge changes nothing.
  // Inline where nothing changes: every request passes both.
  bool GrowTo(std::uint64_t total) { return total <= m_bytes || Take(total); }
  // Gives the whole charge back; a second call gives nothing.
  void Release() noexcept {
    if (m_bytes != 0) GiveBack();
  }
  std::uint64_t Bytes() const { return m_bytes; }

 private:
  bool Take(std::uint64_t total);
  void GiveBack() noexcept;

  std::uint64_t m_bytes = 0;
};
