// The two discovery datagrams, both ways: the hello we broadcast and a device
// reads, the reply a device sends and we read. Plain functions over bytes, no
// sockets; qxdevice, the tests and the benchmark use them too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/device_info.h"

// A reply whose deviceid, ip, devname or qxversion is longer than this (after
// escapes are resolved) is invalid: it bounds what one device can make the
// registry and the device list hold.
inline constexpr std::size_t kMaxFieldBytes = 1024;

// {"ip":"<ip>","port":<port>} with no white space and no line end.
std::string MakeHelloText(std::string_view ip, std::uint32_t port);

struct SHello {
  std::string ip;
  std::uint32_t port = 0;
};

// A hello as a device reads it: an object with "ip" and a "port" that reads
// as a UDP port (0..65535).
std::optional<SHello> ReadHello(std::string_view text);

// A reply naming the device's deviceid, ip, devname, qxversion and port.
std::string MakeReplyText(const SDeviceInfo& device);

// Reads a reply text. Fills ip, deviceid, devname, qxversion and port; the
// two host-side addresses stay empty for the listener to add. Returns nothing
// when the text is not a valid reply.
std::optional<SDeviceInfo> ReadReply(std::string_view text);

// A datagram's text is its bytes up to the first NUL byte.
std::string_view DatagramText(const char* bytes, std::size_t size);

// A "port" value as text: decimal digits with optional white space around
// them, fitting in 32 bits unsigned. No sign, fraction or exponent.
std::optional<std::uint32_t> ReadPortText(std::string_view text);

// Dotted-quad text, without leading zeros, of an IPv4 address given as a
// number in host byte order.
std::string FormatHostOrderIPv4(std::uint32_t address);
