// The process's live engine servers, every server thread's, for the readers
// of their counters on other threads. A server enters at its making and
// leaves at its end; its counter block is owned jointly by the server and by
// readers, so a server collected while another thread reads its figures
// leaves that reader a block that is still there. The lock guards only the
// list and the listening texts: the request path never takes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/server_counters.h"

struct SServerRecord {
  SServerRecord(std::string_view serverName, std::uint64_t serverGeneration, std::uint32_t serverWorker)
      : name(serverName), generation(serverGeneration), worker(serverWorker) {}
  const std::string name;          // the configured server the thread runs
  const std::uint64_t generation;  // the reload generation of its thread
  const std::uint32_t worker;      // which of the configured server's workers the thread is
  CServerCounters counters;
};

// Enters a server; throws std::bad_alloc.
std::shared_ptr<SServerRecord> RegisterServer(std::string_view name, std::uint64_t generation, std::uint32_t worker);
// What the server listens on, as its script wrote it; throws std::bad_alloc.
void SetServerListening(const SServerRecord& record, std::string_view text);
void UnregisterServer(const SServerRecord& record);

// One live server as a reader sees it.
struct SLiveServer {
  std::string name;
  std::string listen;
  std::uint64_t generation = 0;
  std::uint32_t worker = 0;
  std::shared_ptr<const SServerRecord> record;  // its counters stay readable while this lives
};

// Every live server, in the order they were made; throws std::bad_alloc.
std::vector<SLiveServer> LiveServers();
