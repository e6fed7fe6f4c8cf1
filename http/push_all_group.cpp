#include "http/push_all_group.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

// The queues of one group's members. A sender holds m_mutex while it offers,
// so a member leaving (under the same lock) waits for that offer to end and
// is never offered to once it has left. Lock order: the registry's lock,
// then a group's, then a queue's; never the other way.
class CPushAllGroup {
 public:
  std::mutex m_mutex;
  std::vector<CPushAllQueue*> m_queues;  // under m_mutex
};

namespace {

std::mutex g_groupsMutex;
std::map<SPushAllKey, std::weak_ptr<CPushAllGroup>>& Groups() {
  static auto* groups = new std::map<SPushAllKey, std::weak_ptr<CPushAllGroup>>();  // threads may outlive main
  return *groups;
}

}  // namespace

CPushAllMembership& CPushAllMembership::operator=(CPushAllMembership&& other) noexcept {
  if (this != &other) {
    Leave();
    m_key = other.m_key;
    m_group = std::move(other.m_group);
    m_queue = std::move(other.m_queue);
  }
  return *this;
}

void CPushAllMembership::Join(const SPushAllKey& key) {
  Leave();
  auto queue = std::make_unique<CPushAllQueue>();
  std::shared_ptr<CPushAllGroup> group;
  std::lock_guard<std::mutex> lock(g_groupsMutex);
  try {
    std::weak_ptr<CPushAllGroup>& slot = Groups()[key];
    group = slot.lock();
    if (!group) {
      group = std::make_shared<CPushAllGroup>();
      slot = group;
    }
    std::lock_guard<std::mutex> members(group->m_mutex);
    group->m_queues.push_back(queue.get());
  } catch (...) {
    // A group made for this member alone goes with it.
    group.reset();
    const auto it = Groups().find(key);
    if (it != Groups().end() && it->second.expired()) Groups().erase(it);
    throw;
  }
  m_key = key;
  m_group = std::move(group);
  m_queue = std::move(queue);
}

void CPushAllMembership::Leave() noexcept {
  if (!m_group) return;
  {
    std::lock_guard<std::mutex> members(m_group->m_mutex);
    std::vector<CPushAllQueue*>& queues = m_group->m_queues;
    queues.erase(std::remove(queues.begin(), queues.end(), m_queue.get()), queues.end());
  }
  m_queue.reset();
  std::lock_guard<std::mutex> lock(g_groupsMutex);
  m_group.reset();
  const auto it = Groups().find(m_key);
  if (it != Groups().end() && it->second.expired()) Groups().erase(it);
}

std::size_t CPushAllMembership::Offer(const CPushAllMessageRef& message, std::size_t* refused) const noexcept {
  std::size_t took = 0;
  *refused = 0;
  if (!m_group) return 0;
  std::lock_guard<std::mutex> members(m_group->m_mutex);
  for (CPushAllQueue* queue : m_group->m_queues) {
    if (queue == m_queue.get()) continue;
    if (queue->Offer(message))
      ++took;
    else
      ++*refused;
  }
  return took;
}

std::size_t CPushAllMembership::Members() const noexcept {
  if (!m_group) return 0;
  std::lock_guard<std::mutex> members(m_group->m_mutex);
  return m_group->m_queues.size();
}

std::size_t PushAllGroupCount() {
  std::lock_guard<std::mutex> lock(g_groupsMutex);
  return Groups().size();
}
