/*
 * Keeps devices in a list ordered by when each was last heard, beside a map whose keys view the
 * deviceids in the list's nodes. CPending prepares one node for each, and Store links them in
 * after expiring, replacing and evicting. List, map and byte total must change together.
 */
#include "discovery/device_registry.h"

CDeviceRegistry::CPending::CPending(SDeviceInfo&& device) {
  const std::size_t bytes = DeviceListObjectBytes(device);
  SEntry& entry = m_device.emplace_back();
  entry.m_device = std::move(device);
  entry.m_objectBytes = bytes;
  // A temporary map supplies the node. Its key views the deviceid where the move above put it, so
  // the move has to come first.
  Index made;
  made.emplace(m_device.front().m_device.deviceid, m_device.begin());
  m_key = made.extract(made.begin());
}

void CDeviceRegistry::Remove(Index::iterator at, Order& into, Index::node_type* key) {
  // Splicing moves list nodes without touching them, so the deviceid's bytes
  // stay where the index key points until the key goes.
  const Order::iterator device = at->second;
  m_objectBytes -= device->m_objectBytes;
  into.splice(into.end(), m_order, device);
  if (key && key->empty())
    *key = m_index.extract(at);
  else
    m_index.erase(at);
}

void CDeviceRegistry::Expire(Clock::time_point now, CDropped& dropped) {
  if (m_ttl <= Clock::duration::zero()) return;
  // The front is the oldest, so the first device within the limit ends the search; silence equal
  // to m_ttl stays.
  while (!m_order.empty() && now - m_order.front().m_heard > m_ttl) {
    Remove(m_index.find(m_order.front().m_device.deviceid), dropped.m_devices, nullptr);
    ++m_expiries;
  }
}

void CDeviceRegistry::Store(CPending& pending, Clock::time_point now) {
  Order& dropped = pending.m_dropped.m_devices;
  Expire(now, pending.m_dropped);
  const Order::iterator fresh = pending.m_device.begin();
  fresh->m_heard = now;
  const Index::iterator known = m_index.find(fresh->m_device.deviceid);
  // Done before evicting, so a replacement needs no extra room and its id is free for the insert.
  if (known != m_index.end()) Remove(known, dropped, &pending.m_droppedKey);
  // At 4096 held, one goes, leaving 4095 plus the new one.
  while (!m_order.empty() && (m_index.size() >= kMaxDevices ||
                              DeviceListBytes(m_index.size() + 1, m_objectBytes + fresh->m_objectBytes) >
                                  kMaxDeviceListBytes)) {
    Remove(m_index.find(m_order.front().m_device.deviceid), dropped, &pending.m_droppedKey);
    ++m_evictions;
  }
  m_order.splice(m_order.end(), pending.m_device, fresh);
  m_index.insert(std::move(pending.m_key));
  m_objectBytes += fresh->m_objectBytes;
  ++m_stores;
}

void CDeviceRegistry::Clear() {
  // Index first, so no key outlives the string it views.
  m_index.clear();
  m_order.clear();
  m_objectBytes = 0;
}

std::map<std::string, SDeviceInfo> CDeviceRegistry::Copy() const {
  std::map<std::string, SDeviceInfo> copy;
  for (const auto& entry : m_index) copy.emplace_hint(copy.end(), entry.first, entry.second->m_device);
  return copy;
}
