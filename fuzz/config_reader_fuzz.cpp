// Feeds arbitrary bytes to the configuration reader, as if they were qxhost.conf.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "host/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  const std::string text(reinterpret_cast<const char*>(data), size);
  SConfiguration config;
  ReadConfiguration(text, config, sink);
  for (const SPendingServer& server : config.m_servers) (void)server.m_name.size();
  return 0;
}
