// The engine's side of TLS connections: the session made at accept, the
// handshake under the head's deadline and the pass's budget, and the plain
// answer to a client that spoke HTTP to a TLS port.
#include <cerrno>
#include <new>
#include <string_view>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/connection.h"
#include "http/engine_inline.h"
#include "http/engine_server.h"
#include "http/reason_phrase.h"

// A session writes each record by a send of its own (the handshake's flight,
// tickets, the answer, close_notify): without TCP_NODELAY, Nagle would hold
// each behind the peer's delayed ACK of the one before.
bool CEngineServer::OpenTls(SConnection* c) {
  const int one = 1;
  setsockopt(c->m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (ssl_st* ssl = m_tlsContext->NewSession(c->m_fd)) {
    c->m_tls.reset(new (std::nothrow) CTlsSession(ssl));
    if (c->m_tls) return true;
    CTlsSession doomed(ssl);  // frees it
  }
  close(c->m_fd);
  delete c;
  return false;
}

// As recv: the handshake's steps come first, and read nothing the handler
// sees. A handshake runs under the head's deadline from its first byte; the
// head's own starts again once it is done.
ssize_t CEngineServer::ReadTls(SConnection* c) {
  CTlsSession& tls = *c->m_tls;
  if (!tls.Established()) {
    if (!tls.Started()) {
      // The socket stays readable: a later pass begins it.
      if (m_handshakesLeft == 0) {
        errno = EAGAIN;
        return -1;
      }
      char first = 0;
      const ssize_t peeked = recv(c->m_fd, &first, 1, MSG_PEEK);
      if (peeked <= 0) return peeked;
      if (!c->m_request) TakeRequestRecord(c);
      StartRequest(c);
      // A TLS record starts with its type, 20 to 23; a request line with a method's letter.
      if (first >= 'A' && first <= 'Z') {
        RefusePlain(c);
        errno = EAGAIN;
        return -1;
      }
      --m_handshakesLeft;
    }
    switch (tls.Handshake()) {
      case ETlsHandshake::kWaiting:
        errno = EAGAIN;
        return -1;
      case ETlsHandshake::kFailed:
        errno = ECONNRESET;
        return -1;
      case ETlsHandshake::kDone:
        EndRequest(c);
        c->m_request->startedMs = 0;
        break;
    }
  }
  return tls.Read(m_scratch.get(), kReadChunk);
}

// What nginx does too: a short answer the user can read, in plain text,
// instead of a handshake failure; then the close.
void CEngineServer::RefusePlain(SConnection* c) {
  static constexpr std::string_view kBody = "This port speaks TLS: use https:// to reach it.\n";
  c->m_tls->SpeakPlain();
  std::string& out = c->m_out;
  out.append(StatusLine(400)).append(DateLine());
  out.append("Connection: close\r\nContent-Type: text/plain\r\nContent-Length: ");
  out.append(std::to_string(kBody.size())).append("\r\n\r\n").append(kBody);
  Refuse(c, 400);
}
