#include "http/connection.h"

#include <netinet/in.h>
#include <sys/socket.h>

// Asked only when a script reads it, so the common request pays no system call.
void LocalAddress(const SConnection& c, std::uint32_t* ipNetworkOrder, std::uint16_t* port) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  *ipNetworkOrder = 0;
  *port = 0;
  if (getsockname(c.m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET) {
    *ipNetworkOrder = a.sin_addr.s_addr;
    *port = ntohs(a.sin_port);
  }
}

