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
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "http/tls_context.h"
#include "http/tls_transport.h"

namespace {

// A P-256 pair made once, in files, since contexts load from files.
std::shared_ptr<const CTlsContext> MakeContext() {
  char dir[] = "/tmp/qxhost-tls-fuzz-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  const std::string cert = std::string(dir) + "/c.pem", key = std::string(dir) + "/k.pem";
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_sign(x, pkey, EVP_sha256());
  FILE* f = std::fopen(cert.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key.c_str(), "w");
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(pkey);
  STlsSettings settings;
  settings.certificates.push_back({cert, key, {"fuzz.lan"}});
  settings.scope = "fuzz";
  std::string error;
  std::shared_ptr<const CTlsContext> context = CTlsContext::Make(settings, &error);
  unlink(cert.c_str());
  unlink(key.c_str());
  rmdir(dir);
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
