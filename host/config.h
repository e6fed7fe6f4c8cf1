// Reading qxhost.conf: which servers exist, on which port, in file order, and
// which UDP ports discovery sweeps go to, and how long a silent device stays.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "shared_dict/dict_registry.h"

struct SPendingServer {
  std::string m_name;  // whole, a NUL written as \u0000 included
  std::uint16_t m_port = 0;
  // The server's whole member of the file, as compact JSON: what its script
  // gets as server.config.
  std::string m_config;
  // "workers": threads serving it, each with a Lua state of its own.
  unsigned m_workers = 1;
  bool m_accessLog = false;  // "access_log": true logs every request of its HTTP servers
};

struct SConfiguration {
  std::vector<SPendingServer> m_servers;
  std::vector<std::uint32_t> m_broadcastPorts;
  std::uint32_t m_deviceTtl = 0;  // "device_ttl": seconds, 1..86400; 0 when absent or bad (devices never expire)
  int m_stopTimeoutSeconds = 10;  // "stop_timeout": how long a stop may take before qxhost gives up on it
  // "body_memory": bytes that request bodies held in memory may take in all
  // the servers together; 0 when absent or bad (DefaultBodyMemory then).
  std::uint64_t m_bodyMemory = 0;
  // "shared": the shared dictionaries, name to byte cap, in file order.
  std::vector<SSharedDeclaration> m_shared;
  int m_rejected = 0;  // values reported as errors and skipped, a missing broadcast_ports included
};

enum class EConfigResult {
  Ok,          // servers (possibly none) and broadcast ports were read
  Unreadable,  // the file could not be opened or read
  ParseError,  // the text is not JSON
  NoServers,   // "servers" is missing or is not an object
};

// "stop_timeout" is accepted from 1 to 3600 seconds.
constexpr int kMinStopTimeout = 1;
constexpr int kMaxStopTimeout = 3600;

// "workers" is accepted from 1 to kMaxWorkers, or as "auto": the online
// CPUs, at most kMaxAutoWorkers.
constexpr unsigned kMaxWorkers = 256;
constexpr unsigned kMaxAutoWorkers = 64;

// "body_memory" is accepted as a whole number of bytes from 1 to 2^53, the
// largest range in which a JSON number is read exactly.
constexpr std::uint64_t kMaxBodyMemory = std::uint64_t(1) << 53;

// A shared dictionary's cap is a whole number of bytes in the same range.
constexpr std::uint64_t kMaxSharedCapacity = kMaxBodyMemory;

// Without "body_memory": a quarter of the machine's physical memory.
std::uint64_t DefaultBodyMemory();

// Reads the whole file into text. On failure reports one line on report.
bool LoadConfigurationFile(const char* path, std::string& text, std::FILE* report);

// Interprets the configuration text, reporting every accepted server (unless
// announce is false: a check starts none) and every rejected value on report,
// each with one formatted-output call. Names and keys in reports are escaped
// (http/log_text.h), so that none can end a report line or forge another.
EConfigResult ReadConfiguration(const std::string& text, SConfiguration& config, std::FILE* report,
                               bool announce = true);
