/*
 * Reads a port, with or without an IPv4 address before it, into a socket address, and opens a
 * listening TCP socket on such an address.
 */
#include "http/listen_address.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool ParsePort(const char* s, in_port_t* port) {
  if (!*s) return false;
  unsigned long v = 0;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
    v = v * 10 + unsigned(*s - '0');
    // Checked after each digit, so a long run of digits is refused before v can overflow.
    if (v > 65535) return false;
  }
  *port = htons(in_port_t(v));
  return true;
}

}  // namespace

bool ParseListeningText(const char* text, sockaddr_in* out) {
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  const char* colon = std::strchr(text, ':');
  if (!colon) {
    out->sin_addr.s_addr = htonl(INADDR_ANY);
    return ParsePort(text, &out->sin_port);
  }
  const std::string host(text, std::size_t(colon - text));
  // An empty host, as in ":80", is refused by inet_pton and not taken for every address.
  return inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1 && ParsePort(colon + 1, &out->sin_port);
}

int OpenListeningSocket(const sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 128) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}
