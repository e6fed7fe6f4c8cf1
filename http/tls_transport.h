// The TLS side of one connection: an OpenSSL session on the connection's
// socket, read and written in place of recv and sendmsg. What OpenSSL wants
// next (to read, or to write) is kept per operation, so that the engine
// watches the socket for what that operation waits on.
#pragma once

#include <cstddef>
#include <sys/types.h>
#include <sys/uio.h>

struct ssl_st;

enum class ETlsHandshake { kWaiting, kDone, kFailed };

class CTlsSession {
 public:
  explicit CTlsSession(ssl_st* ssl) : m_ssl(ssl) {}
  ~CTlsSession();
  CTlsSession(const CTlsSession&) = delete;
  CTlsSession& operator=(const CTlsSession&) = delete;

  bool Started() const { return m_started; }
  bool Established() const { return m_established; }
  // One step of the handshake, as far as the socket allows.
  ETlsHandshake Handshake();
  // Decrypted bytes into buf, as recv returns: n > 0, 0 at the peer's end,
  // -1 with errno EAGAIN while more is wanted, another errno on failure.
  // Nothing is left inside the session: cap is at least kReadChunk.
  ssize_t Read(char* buf, std::size_t cap);
  // One record of what parts hold, from the front, as send returns. A piece
  // of at least a record's size goes straight from where it lies; smaller
  // pieces are gathered into one record.
  ssize_t Write(const iovec* parts, int count);
  // The plain-text answer to a client that spoke HTTP to this port: sent as
  // it is, outside the session, which is given up.
  void SpeakPlain() { m_plain = true; }
  bool Plain() const { return m_plain; }
  // close_notify, once, on a session that is established and has not failed.
  void Notify();

  // What the last read or write waits for: the socket's readability or writability.
  bool ReadWantsWrite() const { return m_readWantsWrite; }
  bool WriteWantsRead() const { return m_writeWantsRead; }

  // The session's facts, for the handler; nullptr where there are none.
  const char* Version() const;
  const char* Cipher() const;
  const char* ServerName() const;
  // Of a client certificate that verified, and nothing (0, false) without
  // one: its subject as RFC 2253 text, in out, its length returned (0 too
  // when it does not fit: a subject cut short must not pass for another);
  // its SHA-256 fingerprint as 64 lowercase hex digits and a NUL.
  std::size_t ClientSubject(char* out, std::size_t cap) const;
  bool ClientFingerprint(char (&hex)[65]) const;

 private:
  int Failed(int result, bool reading);

  ssl_st* m_ssl;
  std::size_t m_pendingWrite = 0;  // a record handed to OpenSSL that it could not send yet: retried alike
  bool m_started = false;
  bool m_established = false;
  bool m_failed = false;
  bool m_notified = false;
  bool m_plain = false;
  bool m_readWantsWrite = false;
  bool m_writeWantsRead = false;
};

// A record's plaintext at most.
constexpr std::size_t kTlsRecordBytes = 16384;
