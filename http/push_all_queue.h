// What srv:push_all hands from one worker's thread to the other workers of
// its server: one copy of each message, counted by every queue and frame
// that holds it, and one bounded queue per worker that its own poll empties.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

#include "http/limits.h"

// One message of a push_all: its opcode and a copy of its payload, made once
// by the sender and never written into afterwards. Held by the sender while
// it offers it, by the queues that took it, and by the frame each worker
// builds around it (CSharedFrame, whose release lets go of it): those live on
// different threads, so the count is atomic. The last holder frees it; it
// holds nothing of the sender, so a worker that keeps one keeps no server or
// Lua state alive.
class CPushAllMessage {
 public:
  // A message held once; nullptr when memory cannot be had.
  static CPushAllMessage* Make(unsigned char opcode, std::string_view payload) noexcept;
  unsigned char Opcode() const { return m_opcode; }
  std::string_view Payload() const { return std::string_view(reinterpret_cast<const char*>(this + 1), m_length); }
  // The bytes a queue counts for it: the frame it becomes, header included.
  std::size_t FrameSize() const { return m_frameSize; }

  void Hold() noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept;
  // A frame's BodyRelease: the owner is the message.
  static void ReleaseFrame(void* message, int) noexcept { static_cast<CPushAllMessage*>(message)->Release(); }

 private:
  CPushAllMessage() = default;
  std::atomic<std::size_t> m_refs{1};
  std::size_t m_length = 0;
  std::size_t m_frameSize = 0;
  unsigned char m_opcode = 0;
};

// One hold on a message; empty, or holding it alive.
class CPushAllMessageRef {
 public:
  CPushAllMessageRef() = default;
  // Takes over a hold the caller had (Make's).
  explicit CPushAllMessageRef(CPushAllMessage* adopted) : m_message(adopted) {}
  CPushAllMessageRef(const CPushAllMessageRef& other) : m_message(other.m_message) {
    if (m_message) m_message->Hold();
  }
  CPushAllMessageRef(CPushAllMessageRef&& other) noexcept : m_message(other.m_message) { other.m_message = nullptr; }
  CPushAllMessageRef& operator=(CPushAllMessageRef other) noexcept {
    CPushAllMessage* old = m_message;
    m_message = other.m_message;
    other.m_message = old;
    return *this;
  }
  ~CPushAllMessageRef() {
    if (m_message) m_message->Release();
  }
  explicit operator bool() const { return m_message != nullptr; }
  CPushAllMessage* Get() const { return m_message; }
  const CPushAllMessage* operator->() const { return m_message; }

 private:
  CPushAllMessage* m_message = nullptr;
};

// A worker's push_all inbox holds at most this many messages and bytes. The
// bytes match what one WebSocket connection may have queued, so that a full
// inbox delivered at once still fits a connection that had nothing waiting.
constexpr std::size_t kMaxPushAllQueued = 256;
constexpr std::size_t kMaxPushAllQueuedBytes = kMaxWebSocketQueued;

// Owner rule. One queue per worker's server, made and destroyed by that
// server's thread. Senders (the other workers' threads, inside push_all)
// only Offer, under m_mutex, while their group's lock keeps the queue alive
// (http/push_all_group.h). The owner alone calls Take, which swaps the
// queued messages into m_taken under m_mutex and returns them to be
// delivered outside the lock; m_taken is the owner's alone between Take
// and Delivered, and empty otherwise. No call waits for anything but the
// lock, which is held for a few stores: a full queue refuses at once.
class CPushAllQueue {
 public:
  CPushAllQueue();  // may throw std::bad_alloc: room for every message is taken now
  CPushAllQueue(const CPushAllQueue&) = delete;
  CPushAllQueue& operator=(const CPushAllQueue&) = delete;

  // A sender: false, taking nothing, when the message would pass a bound.
  bool Offer(const CPushAllMessageRef& message) noexcept;
  // The owner: whether Take may find anything (a look without the lock; a
  // message offered meanwhile is seen at a later look).
  bool MayHaveMessages() const { return m_pending.load(std::memory_order_acquire); }
  // The owner: what was queued, oldest first, until Delivered.
  const std::vector<CPushAllMessageRef>& Take() noexcept;
  void Delivered() noexcept { m_taken.clear(); }

 private:
  std::mutex m_mutex;
  std::vector<CPushAllMessageRef> m_queued;  // under m_mutex
  std::size_t m_queuedBytes = 0;             // under m_mutex
  std::atomic<bool> m_pending{false};
  std::vector<CPushAllMessageRef> m_taken;  // the owner's
};
