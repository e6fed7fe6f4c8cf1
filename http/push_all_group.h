// The workers of one configured server that push_all reaches: for each
// generation and listening address, the queues of the WebSocket servers its
// workers made there. A stopping worker leaves before it stops polling, and
// a new generation's workers form a group of their own, so no message of one
// generation waits in a queue of another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "http/push_all_queue.h"

// Which group: a generation's configured server on one address and port.
struct SPushAllKey {
  std::uint64_t generation = 0;
  std::uint32_t server = 0;  // the configured server's place in its generation
  std::uint64_t address = 0;  // address and port, as the listening table keys them
  bool operator<(const SPushAllKey& o) const {
    if (generation != o.generation) return generation < o.generation;
    if (server != o.server) return server < o.server;
    return address < o.address;
  }
};

class CPushAllGroup;

// One worker's place in its group, with the queue the others fill. Used by
// the worker's own thread only; what it shares is behind the group's lock and
// the queue's (http/push_all_queue.h).
class CPushAllMembership {
 public:
  CPushAllMembership() = default;
  ~CPushAllMembership() { Leave(); }
  CPushAllMembership(CPushAllMembership&& other) noexcept = default;
  CPushAllMembership& operator=(CPushAllMembership&& other) noexcept;
  CPushAllMembership(const CPushAllMembership&) = delete;
  CPushAllMembership& operator=(const CPushAllMembership&) = delete;

  // Enters the group of that key, made when it is the first. May throw
  // std::bad_alloc, a member of none then.
  void Join(const SPushAllKey& key);
  // From now on no sender reaches this queue; what it held is let go.
  void Leave() noexcept;
  explicit operator bool() const { return m_queue != nullptr; }

  // Offers the message to every other member's queue; returns how many took
  // it, and in *refused how many were full. Waits for no member: a full
  // queue is passed over.
  std::size_t Offer(const CPushAllMessageRef& message, std::size_t* refused) const noexcept;
  // The members, this one included (for tests).
  std::size_t Members() const noexcept;
  CPushAllQueue& Queue() const { return *m_queue; }

 private:
  SPushAllKey m_key;
  std::shared_ptr<CPushAllGroup> m_group;
  std::unique_ptr<CPushAllQueue> m_queue;
};

// Groups that have members (for tests: a group goes with its last member).
std::size_t PushAllGroupCount();
