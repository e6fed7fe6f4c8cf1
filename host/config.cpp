#include "host/config.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include <cJSON.h>

#include "host/config_keys.h"
#include "http/log_text.h"

namespace {

constexpr const char* kFileName = "qxhost.conf";

struct SJsonDeleter {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonTree = std::unique_ptr<cJSON, SJsonDeleter>;

// The parser's integer reading of any value: numbers truncated toward zero and
// clamped to int, true as 1, everything else 0.
int IntegerValue(const cJSON* item) { return item->valueint; }

// What stands between the brackets when the parser has no error position (a
// lookup that failed after a successful parse): nothing.
const char* ErrorPosition() {
  const char* position = cJSON_GetErrorPtr();
  return position ? position : "";
}

// A member as compact JSON; "{}" if memory for the text cannot be had.
std::string MemberText(const cJSON* member) {
  const std::unique_ptr<char, void (*)(void*)> text(cJSON_PrintUnformatted(member), cJSON_free);
  return text ? std::string(text.get()) : std::string("{}");
}

// A server's "workers": absent means 1; 0 for a value that is none of a
// whole number 1..kMaxWorkers and "auto".
unsigned WorkersOf(const cJSON* member) {
  const cJSON* workers = cJSON_GetObjectItem(member, "workers");
  if (!workers) return 1;
  if (cJSON_IsString(workers) && std::strcmp(workers->valuestring, "auto") == 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online < 1 ? 1u : unsigned(std::min<long>(online, kMaxAutoWorkers));
  }
  const double value = cJSON_IsNumber(workers) ? workers->valuedouble : 0;
  if (value >= 1 && value <= kMaxWorkers && value == double(unsigned(value))) return unsigned(value);
  return 0;
}

// "access_log", optional: true or false; another value is reported and
// leaves it off, the server starting all the same.
bool ReadAccessLog(const cJSON* member, const std::string& shownName, SConfiguration& config, std::FILE* report) {
  const cJSON* flag = cJSON_GetObjectItem(member, "access_log");
  if (!flag) return false;
  if (cJSON_IsBool(flag)) return cJSON_IsTrue(flag);
  std::unique_ptr<char, void (*)(void*)> text(cJSON_PrintUnformatted(flag), cJSON_free);
  std::fprintf(report, "error in '%s' key '%s' 'access_log' : %s\n", kFileName, shownName.c_str(),
               ReportText(text ? text.get() : "").c_str());
  ++config.m_rejected;
  return false;
}

void ReadServers(const std::string& source, const cJSON* root, const cJSON* servers, SConfiguration& config,
                 std::FILE* report, bool announce) {
  const std::vector<std::string> names = WholeMemberKeys(source.c_str(), root, servers);
  std::size_t index = 0;
  for (const cJSON* member = servers->child; member; member = member->next, ++index) {
    const std::string& name = names[index];
    const std::string shown = ReportText(name);
    const cJSON* port = cJSON_IsObject(member) ? cJSON_GetObjectItem(member, "port") : nullptr;
    if (!port) {
      std::fprintf(report, "error in '%s' key '%s' 'port' : missing\n", kFileName, shown.c_str());
      ++config.m_rejected;
      continue;
    }
    const int value = IntegerValue(port);
    if (static_cast<std::uint32_t>(value) >= 65536u) {
      std::fprintf(report, "error in '%s' key '%s' 'port' : %d\n", kFileName, shown.c_str(), value);
      ++config.m_rejected;
      continue;
    }
    const unsigned workers = WorkersOf(member);
    if (workers == 0) {
      // Like a bad port, it skips the server: guessing a count could start
      // far more or fewer threads than the operator meant.
      std::fprintf(report, "error in '%s' key '%s' 'workers' : %s\n", kFileName, shown.c_str(),
                   MemberText(cJSON_GetObjectItem(member, "workers")).c_str());
      ++config.m_rejected;
      continue;
    }
    const bool accessLog = ReadAccessLog(member, shown, config, report);
    if (!announce) {
    } else if (workers == 1) {
      std::fprintf(report, "server '%s' starting...\n", shown.c_str());
    } else {
      std::fprintf(report, "server '%s' starting %u workers...\n", shown.c_str(), workers);
    }
    config.m_servers.push_back({name, static_cast<std::uint16_t>(value), MemberText(member), workers, accessLog});
  }
}

void ReadBroadcastPorts(const cJSON* root, SConfiguration& config, std::FILE* report) {
  const cJSON* ports = cJSON_GetObjectItem(root, "broadcast_ports");
  if (!ports) {
    std::fprintf(report, "error in '%s' key 'broadcast_ports' : [%s]\n", kFileName, ErrorPosition());
    ++config.m_rejected;
    return;
  }
  // One walk of the children: looking each up by index walks the list again
  // from its head, which made a long list cost seconds at every start and reload.
  config.m_broadcastPorts.reserve(static_cast<std::size_t>(cJSON_GetArraySize(ports)));
  const cJSON* entry = nullptr;
  cJSON_ArrayForEach(entry, ports) {
    const int value = IntegerValue(entry);
    if (static_cast<std::uint32_t>(value) - 1u < 65535u) {
      config.m_broadcastPorts.push_back(static_cast<std::uint32_t>(value));
    } else {
      std::fprintf(report, "error in '%s' key 'broadcast_ports' : [%d]\n", kFileName, value);
      ++config.m_rejected;
    }
  }
}

// "device_ttl", optional: a whole number of seconds from 1 to 86400.
void ReadDeviceTtl(const cJSON* root, SConfiguration& config, std::FILE* report) {
  constexpr double kLongestTtl = 86400;
  const cJSON* ttl = cJSON_GetObjectItem(root, "device_ttl");
  if (!ttl) return;
  const double value = cJSON_IsNumber(ttl) ? ttl->valuedouble : 0;
  if (value >= 1 && value <= kLongestTtl && value == static_cast<double>(static_cast<std::uint32_t>(value))) {
    config.m_deviceTtl = static_cast<std::uint32_t>(value);
    return;
  }
  std::unique_ptr<char, void (*)(void*)> text(cJSON_PrintUnformatted(ttl), cJSON_free);
  std::fprintf(report, "error in '%s' key 'device_ttl' : %s\n", kFileName, text ? text.get() : "");
  ++config.m_rejected;
}

// Optional: without the key the default stands, and a bad value is reported
// and leaves the default too.
void ReadStopTimeout(const cJSON* root, SConfiguration& config, std::FILE* report) {
  const cJSON* timeout = cJSON_GetObjectItem(root, "stop_timeout");
  if (!timeout) return;
  const int value = IntegerValue(timeout);
  if (cJSON_IsNumber(timeout) && value >= kMinStopTimeout && value <= kMaxStopTimeout) {
    config.m_stopTimeoutSeconds = value;
  } else {
    std::fprintf(report, "error in '%s' key 'stop_timeout' : %d\n", kFileName, value);
    ++config.m_rejected;
  }
}

// Optional, like "stop_timeout": a bad value is reported and the default stands.
void ReadBodyMemory(const cJSON* root, SConfiguration& config, std::FILE* report) {
  const cJSON* bytes = cJSON_GetObjectItem(root, "body_memory");
  if (!bytes) return;
  const double value = cJSON_IsNumber(bytes) ? bytes->valuedouble : 0;
  if (value >= 1 && value <= double(kMaxBodyMemory) && value == double(std::uint64_t(value))) {
    config.m_bodyMemory = std::uint64_t(value);
    return;
  }
  std::unique_ptr<char, void (*)(void*)> text(cJSON_PrintUnformatted(bytes), cJSON_free);
  std::fprintf(report, "error in '%s' key 'body_memory' : %s\n", kFileName, text ? text.get() : "");
  ++config.m_rejected;
}

bool IsWholeBytes(const cJSON* item, std::uint64_t most) {
  const double value = cJSON_IsNumber(item) ? item->valuedouble : 0;
  return value >= 1 && value <= double(most) && value == double(std::uint64_t(value));
}

// "shared", optional: an object of dictionary names and their byte caps. A
// bad cap is reported and its dictionary skipped; of a repeated name the
// first counts, and the others are reported.
void ReadShared(const cJSON* root, SConfiguration& config, std::FILE* report) {
  const cJSON* shared = cJSON_GetObjectItem(root, "shared");
  if (!shared) return;
  if (!cJSON_IsObject(shared)) {
    std::fprintf(report, "error in '%s' key 'shared' : %s\n", kFileName, MemberText(shared).c_str());
    ++config.m_rejected;
    return;
  }
  std::set<std::string_view> names;  // views of the tree's keys, which outlive it
  for (const cJSON* member = shared->child; member; member = member->next) {
    const char* name = member->string;
    const bool repeated = !names.insert(name).second;
    if (!repeated && IsWholeBytes(member, kMaxSharedCapacity)) {
      config.m_shared.push_back({name, std::uint64_t(member->valuedouble)});
      continue;
    }
    const std::string value = repeated ? std::string("repeated") : MemberText(member);
    std::fprintf(report, "error in '%s' key 'shared' '%s' : %s\n", kFileName, ReportText(name).c_str(), value.c_str());
    ++config.m_rejected;
  }
}

}  // namespace

std::uint64_t DefaultBodyMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  // A machine that does not say: no bound beyond the servers' own body caps.
  if (pages <= 0 || pageSize <= 0) return kMaxBodyMemory;
  return std::uint64_t(pages) * std::uint64_t(pageSize) / 4;
}

bool LoadConfigurationFile(const char* path, std::string& text, std::FILE* report) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "rb"), &std::fclose);
  long length = -1;
  struct stat info {};
  if (file && fstat(fileno(file.get()), &info) == 0 && !S_ISREG(info.st_mode))
    errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;  // only a regular file has a length to read
  else if (file && std::fseek(file.get(), 0, SEEK_END) == 0) length = std::ftell(file.get());
  if (length < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) {
    std::fprintf(report, "error in '%s' : cannot read the file (%s)\n", kFileName, std::strerror(errno));
    return false;
  }
  text.resize(static_cast<std::size_t>(length));
  const std::size_t got = std::fread(text.data(), 1, text.size(), file.get());
  if (got != text.size() || std::ferror(file.get())) {
    std::fprintf(report, "error in '%s' : cannot read the file (%s)\n", kFileName,
                 std::strerror(errno ? errno : EIO));
    return false;
  }
  return true;
}

EConfigResult ReadConfiguration(const std::string& text, SConfiguration& config, std::FILE* report, bool announce) {
  // std::string keeps a NUL after its last byte, which is where the parser stops.
  JsonTree root(cJSON_Parse(text.c_str()));
  if (!root) {
    std::fprintf(report, "error in '%s' : [%s]\n", kFileName, ErrorPosition());
    return EConfigResult::ParseError;
  }
  const cJSON* servers = cJSON_GetObjectItem(root.get(), "servers");
  if (!servers) {
    std::fprintf(report, "error in '%s' key 'servers' : [%s]\n", kFileName, ErrorPosition());
    return EConfigResult::NoServers;
  }
  if (!cJSON_IsObject(servers)) {
    // An array or a scalar names no server: refuse rather than guess.
    std::fprintf(report, "error in '%s' key 'servers' : [not an object]\n", kFileName);
    return EConfigResult::NoServers;
  }
  ReadServers(text, root.get(), servers, config, report, announce);
  ReadBroadcastPorts(root.get(), config, report);
  ReadDeviceTtl(root.get(), config, report);
  ReadStopTimeout(root.get(), config, report);
  ReadBodyMemory(root.get(), config, report);
  ReadShared(root.get(), config, report);
  return EConfigResult::Ok;
}
