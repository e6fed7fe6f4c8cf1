#include "discovery/device_registry.h"

CDeviceRegistry::CPending::CPending(DeviceInfo&& device) {
  m_device.push_back(std::move(device));
  Index made;
  made.emplace(m_device.front().deviceid, m_device.begin());
  m_key = made.extract(made.begin());
}

void CDeviceRegistry::Store(CPending& pending) {
  // Splicing moves list nodes without touching them, so the new node's
  // iterator and its deviceid's bytes stay where the pending key points.
  const Order::iterator fresh = pending.m_device.begin();
  const Index::iterator known = m_index.find(fresh->deviceid);
  if (known != m_index.end()) {
    pending.m_dropped.splice(pending.m_dropped.end(), m_order, known->second);
    pending.m_droppedKey = m_index.extract(known);
  } else if (m_index.size() >= kMaxDevices) {
    const Order::iterator oldest = m_order.begin();
    pending.m_droppedKey = m_index.extract(oldest->deviceid);
    pending.m_dropped.splice(pending.m_dropped.end(), m_order, oldest);
  }
  m_order.splice(m_order.end(), pending.m_device, fresh);
  m_index.insert(std::move(pending.m_key));
  ++m_stores;
}

void CDeviceRegistry::Clear() {
  m_index.clear();
  m_order.clear();
}

std::map<std::string, DeviceInfo> CDeviceRegistry::Copy() const {
  std::map<std::string, DeviceInfo> copy;
  for (const auto& entry : m_index) copy.emplace_hint(copy.end(), entry.first, *entry.second);
  return copy;
}
