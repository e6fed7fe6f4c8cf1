/*
 * Keeps each entry in a recency list that owns it, a hash index that views its key, and, if it
 * expires, a multimap sorted by deadline. Nodes move between lists by splice, so the iterators,
 * views and pointers to them stay valid. Store and Incr build a new entry before locking; under
 * the lock the expired go first, then the change is made, then the cap is enforced. Removed nodes
 * collect in a local list declared before the lock, so they are freed after it.
 */
#include "shared_dict/shared_dict.h"

#include <algorithm>
#include <iterator>

namespace {

CSharedDict::Clock::duration TtlDuration(double seconds) {
  // Written as a negation so that NaN also means no expiry.
  if (!(seconds > 0)) return {};
  const std::chrono::duration<double> exact(std::min(seconds, CSharedDict::kMaxTtlSeconds));
  const auto ttl = std::chrono::duration_cast<CSharedDict::Clock::duration>(exact);
  // A positive time shorter than one clock tick is cut to zero by the cast, and zero would mean
  // never expires; it becomes one tick instead.
  return ttl.count() > 0 ? ttl : CSharedDict::Clock::duration(1);
}

}  // namespace

CSharedDict::CSharedDict(std::uint64_t capacity, Now now) : m_now(now), m_capacity(capacity) {}

// A three-byte key with a number counts 3 + 8 + 192 = 203 bytes; with the string "hello" it counts
// 200.
std::uint64_t CSharedDict::EntryBytes(std::string_view key, const SSharedValueView& value) {
  std::uint64_t valueBytes = kNumberBytes;
  if (value.m_type == ESharedType::kString) valueBytes = value.m_text.size();
  if (value.m_type == ESharedType::kBoolean) valueBytes = kBooleanBytes;
  return key.size() + valueBytes + kEntryOverhead;
}

CSharedDict::Order::iterator CSharedDict::Find(std::string_view key) {
  const Index::iterator at = m_index.find(key);
  return at == m_index.end() ? m_order.end() : at->second;
}

void CSharedDict::Remove(Order::iterator at, Order& dropped) {
  m_index.erase(std::string_view(at->m_key));
  if (at->m_expires) m_expiry.erase(at->m_expiry);
  m_used -= at->m_bytes;
  // The splice frees nothing, so at stays valid and the entry's memory is released only when the
  // caller's dropped goes.
  dropped.splice(dropped.end(), m_order, at);
}

// An entry whose deadline equals now is already gone. The key is looked up again because the
// multimap holds a pointer to the entry, while Remove needs its list iterator.
void CSharedDict::Reclaim(Clock::time_point now, Order& dropped) {
  while (!m_expiry.empty() && m_expiry.begin()->first <= now) Remove(Find(m_expiry.begin()->second->m_key), dropped);
}

// With a cap of 500, two entries of 203 bytes and a third just added make 609; the last one goes,
// 406 remain and 1 is returned. Callers that pass a keep have already checked that it fits alone,
// so m_used is within the cap when the lock is released.
std::size_t CSharedDict::EvictFor(Order::const_iterator keep, Order& dropped) {
  std::size_t evicted = 0;
  while (m_used > m_capacity && !m_order.empty()) {
    const Order::iterator last = std::prev(m_order.end());
    if (last == keep) break;
    Remove(last, dropped);
    ++evicted;
  }
  return evicted;
}

// Moves the one entry of fresh to the front, indexed. What can throw comes
// first, and is undone when what follows throws: nothing changes then.
void CSharedDict::Insert(Order& fresh, Clock::time_point now) {
  SEntry& entry = fresh.front();
  // The key must not be in the index yet, or emplace would return the old entry. The view and the
  // iterator both refer to the list node, and both survive the splice below.
  const Index::iterator at = m_index.emplace(std::string_view(entry.m_key), fresh.begin()).first;
  if (entry.m_ttl.count() > 0) {
    try {
      entry.m_expiry = m_expiry.emplace(now + entry.m_ttl, &entry);
    } catch (...) {
      m_index.erase(at);
      throw;
    }
    entry.m_expires = true;
  }
  m_used += entry.m_bytes;
  m_order.splice(m_order.begin(), fresh, fresh.begin());
}

bool CSharedDict::Get(std::string_view key, SSharedValue& out) {
  Order dropped;  // freed after the unlock
  const std::lock_guard lock(m_mutex);
  Reclaim(m_now(), dropped);
  const Order::iterator at = Find(key);
  if (at == m_order.end()) return false;
  Touch(at);
  out.m_type = at->m_value.m_type;
  out.m_number = at->m_value.m_number;
  out.m_text.assign(at->m_value.m_text);
  return true;
}

SStoreResult CSharedDict::Store(std::string_view key, const SSharedValueView& value, double ttlSeconds,
                                EStoreMode mode) {
  // The entry is made before the lock; what it replaces or evicts is freed after it.
  Order fresh, dropped;
  SEntry& entry = fresh.emplace_back();
  entry.m_key.assign(key);
  entry.m_value.m_type = value.m_type;
  entry.m_value.m_number = value.m_number;
  entry.m_value.m_text.assign(value.m_text);
  entry.m_bytes = EntryBytes(key, value);
  entry.m_ttl = TtlDuration(ttlSeconds);
  SStoreResult result;
  const std::lock_guard lock(m_mutex);
  const Clock::time_point now = m_now();
  Reclaim(now, dropped);
  const Order::iterator known = Find(key);
  // The bytes of the entry being replaced count as free. With a cap of 1000 and 950 used, putting
  // 260 bytes in place of 203 makes 1007: kRefuse turns it down, kEvict removes others.
  const std::uint64_t replaced = known == m_order.end() ? 0 : known->m_bytes;
  // Tested first, so an oversized entry is kTooLarge even where kOnlyAbsent would find the key
  // taken.
  if (entry.m_bytes > m_capacity) {
    result.m_status = EStoreStatus::kTooLarge;
  } else if (known != m_order.end() && mode == EStoreMode::kOnlyAbsent) {
    result.m_status = EStoreStatus::kExists;
  } else if (m_used - replaced + entry.m_bytes > m_capacity && mode == EStoreMode::kRefuse) {
    result.m_status = EStoreStatus::kNoMemory;
  } else if (known == m_order.end()) {
    Insert(fresh, now);
    result.m_evicted = EvictFor(m_order.begin(), dropped);
  } else {
    Replace(*known, entry, now);
    // Moving the entry to the front must come before the eviction: were it still last, EvictFor
    // would stop at it at once and leave the cap exceeded.
    Touch(known);
    result.m_evicted = EvictFor(known, dropped);
  }
  return result;
}

// The known entry takes the value, size and time to live of fresh, whose
// value is then the old one.
void CSharedDict::Replace(SEntry& known, SEntry& fresh, Clock::time_point now) {
  Expiry::iterator expiry{};
  // The new deadline is added before the old one is erased, so a throw leaves the entry as it was.
  if (fresh.m_ttl.count() > 0) expiry = m_expiry.emplace(now + fresh.m_ttl, &known);  // the one step that can throw
  if (known.m_expires) m_expiry.erase(known.m_expiry);
  known.m_expires = fresh.m_ttl.count() > 0;
  known.m_expiry = expiry;
  known.m_ttl = fresh.m_ttl;
  // The swap hands the old text to fresh, to be freed after the unlock. The key stays in place
  // because the index views it.
  std::swap(known.m_value, fresh.m_value);
  m_used = m_used - known.m_bytes + fresh.m_bytes;
  known.m_bytes = fresh.m_bytes;
}

SStoreResult CSharedDict::Incr(std::string_view key, double step, std::optional<double> init) {
  Order fresh, dropped;
  // Whether the key exists is known only under the lock, so the entry is made whenever init is
  // given and simply discarded if not needed.
  if (init) {
    SEntry& entry = fresh.emplace_back();
    entry.m_key.assign(key);
    entry.m_value.m_number = *init + step;
    entry.m_bytes = EntryBytes(key, SSharedValueView{});
  }
  SStoreResult result;
  const std::lock_guard lock(m_mutex);
  const Clock::time_point now = m_now();
  Reclaim(now, dropped);
  const Order::iterator known = Find(key);
  if (known != m_order.end()) {
    if (known->m_value.m_type != ESharedType::kNumber) {
      result.m_status = EStoreStatus::kNotNumber;
    } else {
      // A number's size does not change, so neither m_used nor the cap is involved, and init is
      // ignored: a missing key with init 10 and step 5 becomes 15, and the same call again gives
      // 20.
      known->m_value.m_number += step;
      result.m_number = known->m_value.m_number;
      Touch(known);
    }
  } else if (!init) {
    result.m_status = EStoreStatus::kNotFound;
  } else if (fresh.front().m_bytes > m_capacity) {
    result.m_status = EStoreStatus::kTooLarge;
  } else {
    result.m_number = fresh.front().m_value.m_number;
    Insert(fresh, now);
    result.m_evicted = EvictFor(m_order.begin(), dropped);
  }
  return result;
}

bool CSharedDict::Delete(std::string_view key) {
  Order dropped;
  const std::lock_guard lock(m_mutex);
  Reclaim(m_now(), dropped);
  const Order::iterator at = Find(key);
  // An expired entry was reclaimed just above, so deleting it reports false.
  if (at == m_order.end()) return false;
  Remove(at, dropped);
  return true;
}

std::optional<double> CSharedDict::Ttl(std::string_view key) {
  Order dropped;
  const std::lock_guard lock(m_mutex);
  const Clock::time_point now = m_now();
  Reclaim(now, dropped);
  const Order::iterator at = Find(key);
  if (at == m_order.end()) return std::nullopt;
  if (!at->m_expires) return 0.0;
  // Reclaim removed every deadline up to now, so the result is above zero and cannot be mistaken
  // for the 0 of an entry that never expires.
  return std::chrono::duration<double>(at->m_expiry->first - now).count();
}

std::vector<std::string> CSharedDict::Keys(std::size_t limit) {
  Order dropped;
  std::vector<std::string> keys;
  const std::lock_guard lock(m_mutex);
  Reclaim(m_now(), dropped);
  const std::size_t count = limit == 0 ? m_index.size() : std::min(limit, m_index.size());
  keys.reserve(count);
  // count is at most the number of entries, so at stays short of the end. Listing does not touch
  // the entries, so the eviction order is unchanged.
  for (auto at = m_order.begin(); keys.size() < count; ++at) keys.push_back(at->m_key);
  return keys;
}

std::uint64_t CSharedDict::Capacity() {
  const std::lock_guard lock(m_mutex);
  return m_capacity;
}

std::uint64_t CSharedDict::Free() {
  Order dropped;
  const std::lock_guard lock(m_mutex);
  Reclaim(m_now(), dropped);
  return m_used < m_capacity ? m_capacity - m_used : 0;
}

std::size_t CSharedDict::Size() {
  Order dropped;
  const std::lock_guard lock(m_mutex);
  Reclaim(m_now(), dropped);
  return m_index.size();
}

std::size_t CSharedDict::SetCapacity(std::uint64_t capacity) {
  Order dropped;
  const std::lock_guard lock(m_mutex);
  Reclaim(m_now(), dropped);
  m_capacity = capacity;
  // end() matches no entry, so nothing is spared and a cap of 0 empties the dictionary. Entries
  // that had expired are not in the returned count.
  return EvictFor(m_order.end(), dropped);
}
