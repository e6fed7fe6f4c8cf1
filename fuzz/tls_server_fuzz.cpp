// Feeds the server side of a TLS session from the input through an
// in-memory BIO pair, as the engine's session meets a socket: the first
// byte sets how many bytes each delivery carries, the second how small the
// pair's buffers are (so that the server's writes meet WANT_WRITE). The
// rest is the client's bytes: hellos, records, alerts, garbage. Whatever
// the handshake gives up, reads and writes go on until it is done.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "http/tls_context.h"
#include "http/tls_transport.h"
#include "tests/unit/tls_self_signed.h"

namespace {

std::shared_ptr<const CTlsContext> MakeContext() {
  std::string error;
  std::shared_ptr<const CTlsContext> context = MakeSelfSignedContext({"fuzz.lan"}, "fuzz", &error);
  if (!context) std::abort();
  return context;
}

void Drain(BIO* client) {
  char sink[4096];
  while (BIO_ctrl_pending(client) > 0 && BIO_read(client, sink, sizeof sink) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<const CTlsContext> context = MakeContext();
  if (size < 2) return 0;
  const std::size_t step = std::size_t(data[0]) + 1;
  const std::size_t buffer = 512 + std::size_t(data[1]) * 64;
  data += 2;
  size -= 2;
  SSL* ssl = context->NewSession(-1);
  if (!ssl) return 0;
  BIO *server = nullptr, *client = nullptr;
  if (BIO_new_bio_pair(&server, buffer, &client, buffer) != 1) {
    SSL_free(ssl);
    return 0;
  }
  SSL_set_bio(ssl, server, server);
  CTlsSession session(ssl);  // frees the session and the server's end
  static char plain[65536];
  const std::string answer(20000, 'a');  // more than a record: written in pieces
  std::size_t answered = 0;
  for (std::size_t at = 0; at < size || BIO_ctrl_pending(client) > 0;) {
    if (at < size) {
      const int n = BIO_write(client, data + at, int(std::min(step, size - at)));
      if (n > 0) at += std::size_t(n);
    }
    Drain(client);
    if (!session.Established()) {
      if (session.Handshake() == ETlsHandshake::kFailed) break;
      Drain(client);
      if (!session.Established()) {
        if (at >= size) break;
        continue;
      }
    }
    const ssize_t n = session.Read(plain, sizeof plain);
    if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    if (answered < answer.size()) {
      // A small piece and a large one: gathered, then written from where it lies.
      const std::size_t left = answer.size() - answered, first = std::min<std::size_t>(10, left);
      char* p = const_cast<char*>(answer.data()) + answered;
      const iovec parts[] = {{p, first}, {p + first, left - first}};
      const ssize_t w = session.Write(parts, left > first ? 2 : 1);
      if (w > 0) answered += std::size_t(w);
    }
    Drain(client);
    if (at >= size) break;
  }
  session.Notify();
  BIO_free(client);
  return 0;
}
