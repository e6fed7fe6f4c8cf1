#include "http/tls_transport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

// Small pieces of one record, gathered: head, framing, small bodies. Filled
// and handed to SSL_write within one Write call, which encrypts them into
// the session's own buffer before it returns; so nothing keeps a pointer
// into it past the call, and one per thread serves every connection of the
// thread's servers in turn.
thread_local char t_stage[kTlsRecordBytes];

std::size_t Gather(const iovec* parts, int count, std::size_t want) {
  std::size_t have = 0;
  for (int i = 0; i < count && have < want; ++i) {
    const std::size_t n = std::min(parts[i].iov_len, want - have);
    std::memcpy(t_stage + have, parts[i].iov_base, n);
    have += n;
  }
  return have;
}

}  // namespace

CTlsSession::~CTlsSession() { SSL_free(m_ssl); }

// Maps what OpenSSL says onto recv's and send's answers. The thread's error
// queue is left empty, since SSL_get_error reads it at the next failure.
int CTlsSession::Failed(int result, bool reading) {
  const int e = SSL_get_error(m_ssl, result);
  const int systemError = errno;
  ERR_clear_error();
  switch (e) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      (reading ? m_readWantsWrite : m_writeWantsRead) = (e == (reading ? SSL_ERROR_WANT_WRITE : SSL_ERROR_WANT_READ));
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_ZERO_RETURN:  // the peer's close_notify
      if (reading) return 0;
      errno = EPIPE;
      return -1;
    case SSL_ERROR_SYSCALL:
      m_failed = true;
      if (systemError == 0 && reading) return 0;  // the peer ended without close_notify
      errno = systemError && systemError != EAGAIN ? systemError : ECONNRESET;
      return -1;
    default:
      m_failed = true;
      errno = ECONNRESET;
      return -1;
  }
}

ETlsHandshake CTlsSession::Handshake() {
  m_started = true;
  ERR_clear_error();
  const int r = SSL_do_handshake(m_ssl);
  if (r == 1) {
    m_established = true;
    m_readWantsWrite = false;
    return ETlsHandshake::kDone;
  }
  errno = 0;
  if (Failed(r, true) < 0 && errno == EAGAIN) return ETlsHandshake::kWaiting;
  m_failed = true;
  return ETlsHandshake::kFailed;
}

// One read of the socket a call, as on a plain connection: what else waits
// in the kernel wakes the event loop again. The session reads ahead (one
// read takes whatever the socket holds, up to its buffer), so the records
// that read brought are taken here, while SSL_has_pending says some are
// still inside the session, where the event loop cannot see them. They
// hold less than one read-ahead buffer and one record, far under cap.
ssize_t CTlsSession::Read(char* buf, std::size_t cap) {
  std::size_t total = 0;
  m_readWantsWrite = false;
  do {
    std::size_t got = 0;
    errno = 0;
    const int r = SSL_read_ex(m_ssl, buf + total, cap - total, &got);
    if (r != 1) {
      const int n = Failed(r, true);
      // What came before the end or the failure is served first; the next read meets it again.
      if (total > 0) break;
      return n;
    }
    total += got;
  } while (total < cap && SSL_has_pending(m_ssl));
  return ssize_t(total);
}

ssize_t CTlsSession::Write(const iovec* parts, int count) {
  if (m_plain) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(parts);
    message.msg_iovlen = std::size_t(count);
    return sendmsg(SSL_get_fd(m_ssl), &message, MSG_NOSIGNAL);
  }
  if (count == 0) return 0;
  // A record OpenSSL could not send yet is offered again from the same
  // bytes: the output only grows behind them until they are taken.
  std::size_t want = m_pendingWrite;
  if (want == 0) {
    want = std::min(parts[0].iov_len, kTlsRecordBytes);
    if (want < kTlsRecordBytes)
      for (int i = 1; i < count && want + parts[i].iov_len <= kTlsRecordBytes; ++i) want += parts[i].iov_len;
  }
  const void* data = parts[0].iov_base;
  if (parts[0].iov_len < want) {
    want = Gather(parts, count, want);
    data = t_stage;
  }
  std::size_t written = 0;
  errno = 0;
  const int r = SSL_write_ex(m_ssl, data, want, &written);
  if (r == 1) {
    m_pendingWrite = 0;
    m_writeWantsRead = false;
    return ssize_t(written);
  }
  m_pendingWrite = want;
  return Failed(r, false);
}

void CTlsSession::Notify() {
  if (!m_established || m_failed || m_notified || m_plain) return;
  m_notified = true;
  if (SSL_shutdown(m_ssl) < 0) ERR_clear_error();
}

const char* CTlsSession::Version() const { return m_established ? SSL_get_version(m_ssl) : nullptr; }

const char* CTlsSession::Cipher() const {
  const SSL_CIPHER* cipher = m_established ? SSL_get_current_cipher(m_ssl) : nullptr;
  return cipher ? SSL_CIPHER_get_name(cipher) : nullptr;
}

const char* CTlsSession::ServerName() const { return SSL_get_servername(m_ssl, TLSEXT_NAMETYPE_host_name); }

// The verify result stays with the session, a resumed one too.
static X509* VerifiedPeer(SSL* ssl) {
  X509* peer = SSL_get0_peer_certificate(ssl);
  return peer && SSL_get_verify_result(ssl) == X509_V_OK ? peer : nullptr;
}

std::size_t CTlsSession::ClientSubject(char* out, std::size_t cap) const {
  X509* peer = m_established ? VerifiedPeer(m_ssl) : nullptr;
  BIO* text = peer ? BIO_new(BIO_s_mem()) : nullptr;
  if (!text) return 0;
  std::size_t length = 0;
  if (X509_NAME_print_ex(text, X509_get_subject_name(peer), 0, XN_FLAG_RFC2253) >= 0) {
    char* bytes = nullptr;
    const long n = BIO_get_mem_data(text, &bytes);
    if (n > 0 && std::size_t(n) <= cap) {
      std::memcpy(out, bytes, std::size_t(n));
      length = std::size_t(n);
    }
  }
  BIO_free(text);
  return length;
}

bool CTlsSession::ClientFingerprint(char (&hex)[65]) const {
  X509* peer = m_established ? VerifiedPeer(m_ssl) : nullptr;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (!peer || X509_digest(peer, EVP_sha256(), digest, &length) != 1 || length != 32) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < length; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 15];
  }
  hex[64] = 0;
  return true;
}
