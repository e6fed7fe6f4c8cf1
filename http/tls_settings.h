// What a TLS listener is made from: file paths and choices, as the script
// gave them. Plain data; http/tls_context.* turns it into a context.
#pragma once

#include <string>
#include <vector>

struct STlsCertificate {
  std::string certificate;         // PEM; may hold the chain after the leaf
  std::string key;                 // PEM
  std::vector<std::string> names;  // SNI names this pair answers; the first pair is the default
};

enum class ETlsClientVerify { kNone, kOptional, kRequired };

struct STlsSettings {
  std::vector<STlsCertificate> certificates;  // at least one
  int minVersion = 12;                         // 12: TLS 1.2, 13: TLS 1.3
  std::string clientCa;                        // PEM; empty for none
  ETlsClientVerify clientVerify = ETlsClientVerify::kNone;
  // What sessions are bound to besides the certificate's names: the
  // listening address. It stays the same across reloads, so that a client
  // resumes after a renewal, and differs between servers.
  std::string scope;
};
