/*
 * Builds one line of JSON by appending to a single string. ServerStatsJson takes the live servers,
 * reads each one's figures and passes both, with the discovery figures, to WriteStatsJson. The
 * helpers below it append their own text and no comma around it, so whoever adds a member must
 * also place its separator in the caller.
 */
#include "script/stats_json.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "discovery/json_escape.h"

namespace {

// The largest 64-bit value has 20 digits, so with the terminator it fits in 24 bytes and length is
// what was really written.
void AppendNumber(std::string& out, std::uint64_t n) {
  char text[24];
  const int length = std::snprintf(text, sizeof text, "%" PRIu64, n);
  out.append(text, std::size_t(length));
}

// Seconds to the nanosecond, written from the integer: no rounding.
void AppendSeconds(std::string& out, std::uint64_t ns) {
  // %09 keeps the leading zeros of the fraction: 1000000005 ns gives 1.000000005, where a plain
  // number would give 1.5. The longest result is 21 characters.
  char text[40];
  const int length = std::snprintf(text, sizeof text, "%" PRIu64 ".%09" PRIu64, ns / 1'000'000'000u,
                                   ns % 1'000'000'000u);
  out.append(text, std::size_t(length));
}

// name goes out unescaped, so it must hold no quote, backslash or control character; text from
// outside belongs in AppendText's last argument.
void AppendMember(std::string& out, const char* name, std::uint64_t n) {
  out.append("\"").append(name).append("\":");
  AppendNumber(out, n);
}

void AppendText(std::string& out, const char* name, std::string_view text) {
  out.append("\"").append(name).append("\":\"");
  AppendJsonEscaped(out, text);
  out.append("\"");
}

void AppendHistogram(std::string& out, const SServerFigures& f) {
  out.append("\"handler_seconds\":{\"buckets\":[");
  for (int i = 0; i < kLatencyBucketCount; ++i) {
    if (i) out.push_back(',');
    AppendNumber(out, f.buckets[i]);
  }
  // +Inf is no JSON number: the last bound is the text Prometheus gives it.
  out.append("],\"bounds\":[");
  // The bounds go out unquoted, so each text must itself be a JSON number. The comma after the
  // last one is right because "+Inf" follows.
  for (const char* bound : kLatencyBoundTexts) out.append(bound).append(",");
  out.append("\"+Inf\"],");
  AppendMember(out, "count", f.latencyCount);
  out.append(",\"sum\":");
  AppendSeconds(out, f.latencySumNs);
  out.append("}");
}

void AppendServer(std::string& out, const SServerStatsEntry& entry) {
  out.append("{");
  AppendText(out, "name", entry.server->name);
  out.append(",");
  AppendText(out, "listen", entry.server->listen);
  out.append(",");
  AppendMember(out, "generation", entry.server->generation);
  out.append(",");
  AppendMember(out, "worker", entry.server->worker);
  for (int i = 0; i < kCounterCount; ++i) {
    out.append(",");
    AppendMember(out, kCounterNames[i], entry.figures.values[i]);
  }
  out.append(",");
  AppendHistogram(out, entry.figures);
  out.append("}");
}

}  // namespace

std::string WriteStatsJson(std::span<const SServerStatsEntry> servers, const SDiscoveryFigures& discovery) {
  std::string out = "{\"servers\":[";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i) out.append(",");
    AppendServer(out, servers[i]);
  }
  out.append("],\"discovery\":{");
  AppendMember(out, "devices", discovery.devices);
  out.append(",");
  AppendMember(out, "replies_stored", discovery.repliesStored);
  out.append(",");
  AppendMember(out, "replies_rejected", discovery.repliesRejected);
  out.append(",");
  AppendMember(out, "evicted", discovery.evicted);
  out.append(",");
  AppendMember(out, "expired", discovery.expired);
  out.append("}}");
  return out;
}

std::string ServerStatsJson() {
  const std::vector<SLiveServer> live = LiveServers();
  std::vector<SServerStatsEntry> entries;
  entries.reserve(live.size());
  // Each entry points into live, which must therefore stay alive and unchanged until
  // WriteStatsJson returns.
  for (const SLiveServer& server : live) entries.push_back({&server, ReadFigures(server.record->counters)});
  return WriteStatsJson(entries, DiscoveryFigures());
}
