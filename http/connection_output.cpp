#include "http/connection_output.h"

#include <algorithm>
#include <sys/socket.h>
#include <sys/uio.h>

ssize_t SendQueued(const SConnection& c) {
  iovec parts[3];
  int count = 0;
  auto add = [&](const char* p, std::size_t n) {
    if (n) parts[count++] = iovec{const_cast<char*>(p), n};
  };
  const std::string& out = c.m_out;
  if (const SHeldBody* held = c.m_held.get()) {
    add(out.data() + c.m_outSent, held->at - c.m_outSent);
    add(held->data + held->sent, held->size - held->sent);
    add(out.data() + held->at, out.size() - held->at);
  } else {
    add(out.data() + c.m_outSent, out.size() - c.m_outSent);
  }
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = std::size_t(count);
  return sendmsg(c.m_fd, &message, MSG_NOSIGNAL);
}

void TakeSent(SConnection& c, std::size_t n) {
  if (SHeldBody* held = c.m_held.get()) {
    const std::size_t before = std::min(n, held->at - c.m_outSent);
    c.m_outSent += before;
    n -= before;
    const std::size_t body = std::min(n, held->size - held->sent);
    held->sent += body;
    n -= body;
    if (held->sent < held->size) return;
    c.m_held.reset();
  }
  c.m_outSent += n;
}
