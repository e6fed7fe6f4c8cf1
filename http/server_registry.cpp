#include "http/server_registry.h"

#include <algorithm>
#include <mutex>

namespace {

struct SEntry {
  std::shared_ptr<SServerRecord> record;
  std::string listen;
};

// Taken when a server is made, listens, or ends, and by readers while they
// copy the list: never on the request path.
std::mutex g_serversLock;
std::vector<SEntry> g_servers;

}  // namespace

std::shared_ptr<SServerRecord> RegisterServer(std::string_view name, std::uint64_t generation, std::uint32_t worker) {
  auto record = std::make_shared<SServerRecord>(name, generation, worker);
  std::lock_guard<std::mutex> lock(g_serversLock);
  g_servers.push_back({record, {}});
  return record;
}

void SetServerListening(const SServerRecord& record, std::string_view text) {
  std::string listen(text);
  std::lock_guard<std::mutex> lock(g_serversLock);
  for (SEntry& entry : g_servers)
    if (entry.record.get() == &record) entry.listen.swap(listen);
}

// The listening text copied out goes after the lock: nothing is freed under it.
void UnregisterServer(const SServerRecord& record) {
  SEntry gone;
  std::lock_guard<std::mutex> lock(g_serversLock);
  const auto it = std::find_if(g_servers.begin(), g_servers.end(),
                               [&](const SEntry& entry) { return entry.record.get() == &record; });
  if (it == g_servers.end()) return;
  gone = std::move(*it);
  g_servers.erase(it);
}

std::vector<SLiveServer> LiveServers() {
  std::vector<SLiveServer> live;
  std::lock_guard<std::mutex> lock(g_serversLock);
  live.reserve(g_servers.size());
  for (const SEntry& entry : g_servers)
    live.push_back({entry.record->name, entry.listen, entry.record->generation, entry.record->worker, entry.record});
  return live;
}
