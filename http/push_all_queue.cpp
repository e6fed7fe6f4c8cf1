/*
 * Builds each message in one counted block and passes it through a bounded queue of two vectors.
 * Offer fills one under the lock; Take swaps it with the other, so delivery needs no lock.
 */
#include "http/push_all_queue.h"

#include <cstring>
#include <new>

#include "http/websocket_writer.h"

// The payload lies right behind the message, in the same block.
CPushAllMessage* CPushAllMessage::Make(unsigned char opcode, std::string_view payload) noexcept {
  void* block = ::operator new(sizeof(CPushAllMessage) + payload.size(), std::nothrow);
  if (!block) return nullptr;
  auto* message = new (block) CPushAllMessage;
  message->m_length = payload.size();
  message->m_frameSize = WebSocketHeaderLength(payload.size()) + payload.size();
  message->m_opcode = opcode;
  if (!payload.empty()) std::memcpy(static_cast<char*>(block) + sizeof(CPushAllMessage), payload.data(), payload.size());
  return message;
}

void CPushAllMessage::Release() noexcept {
  // Acquire-release makes every other holder's use of the message happen before the last one
  // destroys it.
  if (m_refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  this->~CPushAllMessage();
  ::operator delete(this);
}

CPushAllQueue::CPushAllQueue() {
  m_queued.reserve(kMaxPushAllQueued);
  m_taken.reserve(kMaxPushAllQueued);
}

// Both vectors keep room for every message, so neither an offer nor a take allocates.
bool CPushAllQueue::Offer(const CPushAllMessageRef& message) noexcept {
  const std::size_t bytes = message->FrameSize();
  std::lock_guard<std::mutex> lock(m_mutex);
  // m_queuedBytes never passes the bound, so the subtraction cannot wrap.
  if (m_queued.size() >= kMaxPushAllQueued || bytes > kMaxPushAllQueuedBytes - m_queuedBytes) return false;
  m_queued.push_back(message);
  m_queuedBytes += bytes;
  m_pending.store(true, std::memory_order_release);
  return true;
}

const std::vector<CPushAllMessageRef>& CPushAllQueue::Take() noexcept {
  std::lock_guard<std::mutex> lock(m_mutex);
  // m_taken must have been cleared by Delivered, or its old messages would be queued again,
  // uncounted.
  m_queued.swap(m_taken);
  m_queuedBytes = 0;
  m_pending.store(false, std::memory_order_relaxed);
  return m_taken;
}
