#include "http/tls_context.h"

#include <cstring>
#include <string_view>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509err.h>

#include "http/http_token.h"
#include "http/tls_ticket_keys.h"

namespace {

constexpr unsigned char kHttp11[] = "http/1.1";

// OpenSSL's reason for the last failure, and its queue emptied: a later
// failure on this thread must not read this one's. A failed system call
// (a file that cannot be opened) says more than what OpenSSL made of it.
std::string Reason(bool* mismatch = nullptr) {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    if (mismatch && ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH) *mismatch = true;
    if (!text.empty()) continue;  // the first is where it went wrong; the rest are its callers
    const char* reason = ERR_SYSTEM_ERROR(e) ? std::strerror(ERR_GET_REASON(e)) : ERR_reason_error_string(e);
    text = reason ? reason : "error " + std::to_string(ERR_GET_REASON(e));
  }
  ERR_clear_error();
  return text.empty() ? "unknown error" : text;
}

bool Fail(std::string* error, std::string_view what, const std::string& file, const std::string& reason) {
  *error = "tls: ";
  error->append(what).append(" ").append(file).append(": ").append(reason);
  return false;
}

// Only HTTP/1.1 is spoken: a client that offers protocols and not this one
// gets the no_application_protocol alert; one that offers none is served.
int SelectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                   unsigned inLength, void*) {
  for (unsigned i = 0; i < inLength;) {
    const unsigned n = in[i];
    if (i + 1 + n > inLength) break;
    if (n == sizeof kHttp11 - 1 && std::memcmp(in + i + 1, kHttp11, n) == 0) {
      *out = in + i + 1;
      *outLength = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// With "optional", a certificate that does not verify leaves the
// connection served as one without: the handler sees no subject.
int AcceptUnverified(int, X509_STORE_CTX*) { return 1; }

bool LoadPair(SSL_CTX* ctx, const STlsCertificate& pair, std::string* error) {
  if (SSL_CTX_use_certificate_chain_file(ctx, pair.certificate.c_str()) != 1)
    return Fail(error, "certificate", pair.certificate, Reason());
  bool mismatch = false;
  if (SSL_CTX_use_PrivateKey_file(ctx, pair.key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    const std::string reason = Reason(&mismatch);
    return Fail(error, "key", pair.key, mismatch ? "does not match certificate " + pair.certificate : reason);
  }
  X509* leaf = SSL_CTX_get0_certificate(ctx);
  if (!leaf || X509_cmp_current_time(X509_get0_notAfter(leaf)) <= 0)
    return Fail(error, "certificate", pair.certificate, "certificate has expired");
  return true;
}

bool Configure(SSL_CTX* ctx, const STlsSettings& s, std::size_t index, std::string* error) {
  SSL_CTX_set_min_proto_version(ctx, s.minVersion == 13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Records are written from where the output lies, a piece at a time, and
  // an idle connection holds no record buffers. A read takes what the socket
  // holds, not a record header first and its body after (http/tls_transport.cpp).
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Resumption is by ticket alone: no lock and no memory per session.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  UseProcessTicketKeys(ctx);
  SSL_CTX_set_alpn_select_cb(ctx, SelectProtocol, nullptr);
  // Sessions resume only where they began: this server, this pair of files.
  std::string bound = s.scope + "|" + std::to_string(index);
  for (const std::string& name : s.certificates[index].names) bound.append("|").append(name);
  unsigned char digest[SSL_MAX_SID_CTX_LENGTH];
  unsigned digestLength = 0;
  EVP_Digest(bound.data(), bound.size(), digest, &digestLength, EVP_sha256(), nullptr);
  SSL_CTX_set_session_id_context(ctx, digest, std::min(digestLength, unsigned(SSL_MAX_SID_CTX_LENGTH)));
  if (!LoadPair(ctx, s.certificates[index], error)) return false;
  if (s.clientVerify == ETlsClientVerify::kNone) return true;
  if (SSL_CTX_load_verify_locations(ctx, s.clientCa.c_str(), nullptr) != 1)
    return Fail(error, "client_ca", s.clientCa, Reason());
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s.clientCa.c_str());
  if (!names) return Fail(error, "client_ca", s.clientCa, "no certificate in the file");
  SSL_CTX_set_client_CA_list(ctx, names);
  if (s.clientVerify == ETlsClientVerify::kRequired)
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  else
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptUnverified);
  return true;
}

}  // namespace

std::shared_ptr<const CTlsContext> CTlsContext::Make(const STlsSettings& settings, std::string* error) {
  ERR_clear_error();
  std::shared_ptr<CTlsContext> made(new CTlsContext);
  // Room first, so that no context made below is lost to a failed push.
  made->m_contexts.reserve(settings.certificates.size());
  for (std::size_t i = 0; i < settings.certificates.size(); ++i) {
    // Pairs for the same names (an ECDSA and an RSA one) share a context,
    // which offers each client the one it can verify.
    const STlsCertificate& pair = settings.certificates[i];
    bool shared = false;
    for (SNamed& n : made->m_contexts)
      if (n.names == pair.names) {
        if (!LoadPair(n.ctx, pair, error)) return nullptr;
        shared = true;
      }
    if (shared) continue;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw std::bad_alloc();
    made->m_contexts.push_back({ctx, pair.names});
    if (!Configure(ctx, settings, i, error)) return nullptr;
    SSL_CTX_set_client_hello_cb(ctx, SelectByName, made.get());
  }
  if (made->m_contexts.empty()) {
    *error = "tls: no certificate";
    return nullptr;
  }
  return made;
}

CTlsContext::~CTlsContext() {
  for (SNamed& n : m_contexts) SSL_CTX_free(n.ctx);
}

SSL* CTlsContext::NewSession(int fd) const {
  SSL* ssl = SSL_new(m_contexts.front().ctx);
  if (!ssl) return nullptr;
  if (SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_accept_state(ssl);
  return ssl;
}

SSL_CTX* CTlsContext::ForName(std::string_view asked) const {
  for (const SNamed& n : m_contexts)
    for (const std::string& own : n.names)
      if (EqualsNoCase(own, asked)) return n.ctx;
  return m_contexts.front().ctx;
}

// The host name of a ClientHello's server_name extension (RFC 6066 3), or
// empty: a list of (type, length, name) entries, of which host_name is 0.
static std::string_view AskedName(SSL* ssl) {
  const unsigned char* p = nullptr;
  std::size_t n = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &n) != 1 || n < 2) return {};
  const std::size_t list = std::size_t(p[0]) << 8 | p[1];
  if (list + 2 > n || list < 3 || p[2] != TLSEXT_NAMETYPE_host_name) return {};
  const std::size_t length = std::size_t(p[3]) << 8 | p[4];
  if (length + 3 > list) return {};
  return std::string_view(reinterpret_cast<const char*>(p + 5), length);
}

// At the start of the ClientHello, before the session it offers is looked
// at: a session is bound to the context it was made under (its session id
// context), and would resume under another name if the switch came later.
// Called inside a handshake, which runs only while the server, and so this
// object, lives: connections never outlive their server.
int CTlsContext::SelectByName(SSL* ssl, int*, void* self) {
  const std::string_view name = AskedName(ssl);
  if (name.empty()) return SSL_CLIENT_HELLO_SUCCESS;
  SSL_CTX* chosen = static_cast<const CTlsContext*>(self)->ForName(name);
  if (chosen != SSL_get_SSL_CTX(ssl)) SSL_set_SSL_CTX(ssl, chosen);
  return SSL_CLIENT_HELLO_SUCCESS;
}
