// One discovered device, as its last valid reply described it.
#pragma once

#include <cstdint>
#include <string>

struct DeviceInfo {
  std::string ip;         // the address the device states in its reply
  std::string local_ip;   // our listener's address that received the reply
  std::string remote_ip;  // the source address of the reply datagram
  std::string deviceid;   // also the registry key
  std::string devname;
  std::string qxversion;
  std::uint32_t port = 0;  // a port the device announces; stored, never used
};
