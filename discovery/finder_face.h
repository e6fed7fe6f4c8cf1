// What script/ sees of discovery: the operations on the process's one device
// finder and the values they return, nothing of the finder's sockets, lock or
// registry. Every operation does nothing (or returns nothing) while there is
// no finder: a `--check` run, or a test without one.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "discovery/device_list.h"

// Raised by a hello whose address text is not an IP address.
class CAddressError : public std::invalid_argument {
 public:
  explicit CAddressError(const std::string& text) : std::invalid_argument(text) {}
};

// What became of one hello.
enum class EHelloResult {
  kSent,     // the datagram went out
  kGivenUp,  // its binds kept failing; nothing went out, and the next sweep rescans
  kFailed,   // the system refused a socket, an option or the send
};

// True when the process has a device finder.
bool DiscoveryRunning();

// One discovery sweep to `port`.
void DiscoverySweep(std::int32_t port);

// One sweep per configured broadcast port, in configuration order.
void DiscoverySweepConfiguredPorts();

// Broadcasts `message` to the low 16 bits of `port`; throws CAddressError when
// `address` is not an IP address text. kFailed without a finder.
EHelloResult DiscoveryHello(const std::string& address, std::int32_t port, const std::string& message);

// The device list text; "\"\"" without a finder.
std::string DiscoveryDeviceList();

// The devices at one moment, in device list order, each with how long it had
// been silent; empty without a finder.
CDeviceSnapshot DiscoveryDevices();

// Devices silent for longer than `seconds` expire; 0 turns expiry off.
void DiscoverySetDeviceTtl(std::uint32_t seconds);

// What the registry holds and has done since start-up; all zero without a finder.
struct SDiscoveryFigures {
  std::uint64_t devices = 0;          // in the registry now (after expiry)
  std::uint64_t repliesStored = 0;    // replies stored, replacements included
  std::uint64_t repliesRejected = 0;  // datagrams that were no valid reply: invalid, over a cap, too deep
  std::uint64_t evicted = 0;          // devices that made room for another
  std::uint64_t expired = 0;          // devices silent past the time to live
};
SDiscoveryFigures DiscoveryFigures();
