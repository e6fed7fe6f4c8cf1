// A TLS listener's contexts, made once from its settings and shared by every
// connection it accepts: each connection's session holds a reference, so a
// connection keeps the context it began with after a reload made new ones.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/tls_settings.h"

struct ssl_ctx_st;
struct ssl_st;

class CTlsContext {
 public:
  // Loads and checks every file. nullptr with *error naming the file and
  // OpenSSL's reason when one cannot be read, a key does not match its
  // certificate, or a certificate has expired. May throw std::bad_alloc.
  static std::shared_ptr<const CTlsContext> Make(const STlsSettings& settings, std::string* error);
  ~CTlsContext();
  CTlsContext(const CTlsContext&) = delete;
  CTlsContext& operator=(const CTlsContext&) = delete;

  // A server-side session on fd, or nullptr when OpenSSL has no memory.
  ssl_st* NewSession(int fd) const;

 private:
  CTlsContext() = default;
  // The context of the name a client asked for; the default one otherwise.
  ssl_ctx_st* ForName(std::string_view name) const;
  static int SelectByName(ssl_st* ssl, int* alert, void* self);

  struct SNamed {
    ssl_ctx_st* ctx;
    std::vector<std::string> names;
  };
  std::vector<SNamed> m_contexts;  // the first is the default, and the one sessions are made on
};
