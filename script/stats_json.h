// The text of getServerStatsJSON(): every live HTTP server of the process,
// with its counters and latency histogram, and the discovery figures.
#pragma once

#include <span>
#include <string>

#include "discovery/finder_face.h"
#include "http/server_counters.h"
#include "http/server_registry.h"

struct SServerStatsEntry {
  const SLiveServer* server;
  SServerFigures figures;
};

// {"servers":[{"name":..,"listen":..,"generation":..,<counters>,"handler_seconds":{..}},..],
//  "discovery":{"devices":..,"replies_stored":..,"replies_rejected":..,"evicted":..,"expired":..}}
// on one line. May throw std::bad_alloc.
std::string WriteStatsJson(std::span<const SServerStatsEntry> servers, const SDiscoveryFigures& discovery);

// The figures of every live server and of discovery, read now; no lock of a
// server's is taken. May throw std::bad_alloc.
std::string ServerStatsJson();
