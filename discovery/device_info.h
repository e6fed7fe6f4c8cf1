// One discovered device, as its last valid reply described it, and the one
// list of its fields that the reply reader, the registry snapshot and the
// device list writer all go by.
#pragma once

#include <cstdint>
#include <string>

struct SDeviceInfo {
  std::string ip;         // the address the device states in its reply
  std::string local_ip;   // our listener's address that received the reply
  std::string remote_ip;  // the source address of the reply datagram
  std::string deviceid;   // also the registry key
  std::string devname;
  std::string qxversion;
  std::uint32_t port = 0;  // a port the device announces; stored, never used
};

struct SDeviceTextField {
  const char* m_name;
  std::string SDeviceInfo::*m_member;
  bool m_fromReply;  // a member of the reply datagram; the others are ours
};

// The text fields in device list order; "port" follows them in the list and
// is the reply's fifth member.
inline constexpr SDeviceTextField kDeviceTextFields[] = {
    {"ip", &SDeviceInfo::ip, true},
    {"local_ip", &SDeviceInfo::local_ip, false},
    {"remote_ip", &SDeviceInfo::remote_ip, false},
    {"deviceid", &SDeviceInfo::deviceid, true},
    {"devname", &SDeviceInfo::devname, true},
    {"qxversion", &SDeviceInfo::qxversion, true},
};
inline constexpr int kDeviceTextFieldCount = 6;
inline constexpr const char* kDevicePortName = "port";
