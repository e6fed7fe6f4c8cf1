// The session-ticket keys of the whole process: one ring shared by every
// TLS server's contexts, so that a ticket from before a reload still
// resumes after it. Made at the first use; rotated every 12 hours, with the
// key before still accepted (and its tickets renewed), so a ticket lives
// at most 24 hours. Sessions stay bound to the context that made them by
// its session id context (http/tls_context.cpp), not by the key.
#pragma once

#include <ctime>
#include <mutex>

struct ssl_ctx_st;

class CTicketKeyRing {
 public:
  static constexpr std::time_t kRotateSeconds = 12 * 3600;
  struct SKey {
    unsigned char name[16];
    unsigned char aes[32];
    unsigned char hmac[32];
  };
  // The key new tickets are sealed with, rotated first when due. False when
  // no random bytes could be had.
  bool Current(std::time_t now, SKey* key);
  // The key a ticket names: 1 for the current one, 2 for the one before
  // (the ticket is then renewed), 0 for none (a full handshake follows).
  int Find(const unsigned char (&name)[16], std::time_t now, SKey* key);

 private:
  bool RotateIfDue(std::time_t now);

  // Taken by the handshakes of every server thread, briefly, to copy a key.
  std::mutex m_lock;
  SKey m_keys[2] = {};  // current, previous
  std::time_t m_madeAt = 0;
  bool m_made = false;
  bool m_havePrevious = false;
};

// Seals and opens this context's tickets with the process's ring.
void UseProcessTicketKeys(ssl_ctx_st* ctx);
