#include "http/tls_ticket_keys.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

namespace {

bool NewKey(CTicketKeyRing::SKey* key) {
  return RAND_bytes(key->name, sizeof key->name) == 1 && RAND_bytes(key->aes, sizeof key->aes) == 1 &&
         RAND_bytes(key->hmac, sizeof key->hmac) == 1;
}

CTicketKeyRing g_ticketKeys;

bool SetMacKey(EVP_MAC_CTX* mac, unsigned char* key, std::size_t length) {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key, length),
                         OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  return EVP_MAC_CTX_set_params(mac, params) == 1;
}

// OpenSSL's ticket callback: 1 sealed or opened, 2 opened with the key
// before (renew), 0 unknown key, -1 failure.
int SealOrOpen(SSL* ssl, unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, int seal) {
  CTicketKeyRing::SKey key;
  const std::time_t now = std::time(nullptr);
  int found = 1;
  if (seal) {
    if (!g_ticketKeys.Current(now, &key) || RAND_bytes(iv, 16) != 1) return -1;
    std::memcpy(name, key.name, sizeof key.name);
    if (EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes, iv) != 1) return -1;
  } else {
    unsigned char asked[16];
    std::memcpy(asked, name, sizeof asked);
    found = g_ticketKeys.Find(asked, now, &key);
    if (found == 0) return 0;
    if (EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes, iv) != 1) return -1;
  }
  const bool ok = SetMacKey(mac, key.hmac, sizeof key.hmac);
  OPENSSL_cleanse(&key, sizeof key);
  // A TLS 1.3 client uses each ticket once: a resumed session gets a fresh
  // one only when the ticket is renewed, or its next connection is a full
  // handshake.
  if (found == 1 && !seal && SSL_version(ssl) == TLS1_3_VERSION) found = 2;
  return ok ? found : -1;
}

}  // namespace

bool CTicketKeyRing::RotateIfDue(std::time_t now) {
  if (m_made && now - m_madeAt < kRotateSeconds) return true;
  SKey fresh;
  if (!NewKey(&fresh)) return false;
  // A ring unused for a whole second period has no key worth keeping.
  m_havePrevious = m_made && now - m_madeAt < 2 * kRotateSeconds;
  m_keys[1] = m_keys[0];
  m_keys[0] = fresh;
  OPENSSL_cleanse(&fresh, sizeof fresh);
  m_madeAt = m_made ? m_madeAt + kRotateSeconds * ((now - m_madeAt) / kRotateSeconds) : now;
  m_made = true;
  return true;
}

bool CTicketKeyRing::Current(std::time_t now, SKey* key) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!RotateIfDue(now)) return false;
  *key = m_keys[0];
  return true;
}

int CTicketKeyRing::Find(const unsigned char (&name)[16], std::time_t now, SKey* key) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!RotateIfDue(now)) return 0;
  for (int i = 0; i < (m_havePrevious ? 2 : 1); ++i)
    if (std::memcmp(m_keys[i].name, name, sizeof name) == 0) {
      *key = m_keys[i];
      return i + 1;
    }
  return 0;
}

void UseProcessTicketKeys(SSL_CTX* ctx) { SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, SealOrOpen); }
