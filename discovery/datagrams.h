// The two discovery datagrams: the hello we broadcast and the reply a device
// sends back. Plain functions over bytes, no sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/device_info.h"

// {"ip":"<ip>","port":<port>} with no white space and no line end.
std::string MakeHelloText(std::string_view ip, std::uint32_t port);

// Dotted-quad text of an IPv4 address in host order, without leading zeros.
std::string FormatIPv4(std::uint32_t address);

// The reply's text is the datagram up to its first NUL byte.
std::string_view ReplyText(const char* bytes, std::size_t size);

// Reads a reply text. Fills ip, deviceid, devname, qxversion and port; the
// two host-side addresses stay empty for the listener to add. Returns nothing
// when the text is not a valid reply.
std::optional<DeviceInfo> ReadReply(std::string_view text);

// A "port" value: decimal digits with optional white space around them,
// fitting in 32 bits unsigned. No sign, fraction or exponent.
std::optional<std::uint32_t> ReadReplyPort(std::string_view text);
