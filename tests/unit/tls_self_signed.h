// A server context on a fresh self-signed P-256 pair, for the unit tests and
// the fuzz targets. Contexts load their pair from files, so the pair goes
// through a private temporary directory that is gone again on return.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "http/tls_context.h"

// nullptr, with *error set by the context, when it cannot be made.
inline std::shared_ptr<const CTlsContext> MakeSelfSignedContext(std::vector<std::string> names, std::string scope,
                                                                 std::string* error) {
  char dir[] = "/tmp/qxhost-tls-pair-XXXXXX";
  if (!mkdtemp(dir)) {
    *error = "cannot make a temporary directory";
    return nullptr;
  }
  const std::string cert = std::string(dir) + "/c.pem", key = std::string(dir) + "/k.pem";
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("qxhost test"), -1, -1, 0);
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
  settings.certificates.push_back({cert, key, std::move(names)});
  settings.scope = std::move(scope);
  std::shared_ptr<const CTlsContext> context = CTlsContext::Make(settings, error);
  unlink(cert.c_str());
  unlink(key.c_str());
  rmdir(dir);
  return context;
}
