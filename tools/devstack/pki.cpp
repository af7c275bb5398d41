// SPDX-License-Identifier: MIT
#include "pki.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store.h"

namespace devstack {

namespace fs = std::filesystem;

namespace {

// These deleters let unique_ptr free OpenSSL objects on every early return. OpenSSL hands out
// plain pointers, so each one a function owns should go into such a holder at once.
struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
// unique_ptr doesn't call its deleter for null, so a failed fopen never gets as far as fclose,
// which must not be given null.
struct FileClose {
  void operator()(FILE* f) const { (void)std::fclose(f); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Reports the oldest error in the calling thread's OpenSSL queue and drops the rest, so that
// leftovers don't turn up in the message of a later failure. Call it right after the failing call,
// on the same thread.
std::string openssl_error(const std::string& what) {
  const unsigned long code = ERR_get_error();
  char buffer[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buffer, sizeof buffer);
  ERR_clear_error();
  return what + ": " + buffer;
}

Result<KeyPtr> new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(openssl_error("could not make a key"));
  return key;
}

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE,pathlen:0". Some values
// are worked out from the context: "hash" from the public key of cert, "keyid:always" from the key
// identifier of issuer. Both certificates must hold those parts already.
Result<void> add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // ctx starts uninitialised, so this call and the next are both needed before it is used.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr)
    return std::unexpected(openssl_error(std::string("could not make the extension ") + value));
  // X509_add_ext stores a copy, at the end of the list for -1, so ext is freed here whether or not
  // the call worked.
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return std::unexpected(openssl_error("could not add a certificate extension"));
  return {};
}

// A certificate for `key` named `common_name`, signed by `issuer_key` (self-signed when `issuer` is null).
Result<CertPtr> make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                                 long valid_days,
                                 const std::vector<std::pair<int, const char*>>& extensions) {
  CertPtr cert(X509_new());
  std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
  // A random serial keeps certificates from the same CA distinct without a stored counter. 127
  // bits fit in 16 bytes as a positive number, within the 20 bytes X.509 allows.
  if (!cert || !serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr)
    return std::unexpected(openssl_error("could not start a certificate"));
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // Starting an hour back lets a client whose clock runs slightly behind accept a certificate made
  // just now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_days * 24 * 3600);
  // Must come before the extensions, as the subject key identifier is a hash of this key.
  X509_set_pubkey(cert.get(), key);
  // Points into the certificate, so the entries added below change it directly and name must not
  // be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Brisvane dev stack"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  // Copies the name, so for a self-signed certificate both entries have to be in place by now.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* issuer_cert = issuer != nullptr ? issuer : cert.get();
  for (const auto& [nid, value] : extensions) {
    if (auto ok = add_extension(cert.get(), issuer_cert, nid, value); !ok) return std::unexpected(ok.error());
  }
  // The signature covers all fields and extensions, so nothing may be changed after it. X509_sign
  // returns the signature's length, which is why failure is 0 and success isn't 1.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0)
    return std::unexpected(openssl_error("could not sign a certificate"));
  return cert;
}

// Writes the certificate if cert is given, else the key; callers pass null for the other. Encoding
// goes to memory first, so a failure there leaves the file at path untouched. The key is stored
// without a passphrase, and read_key supplies none.
Result<void> write_pem(const fs::path& path, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  const bool ok = cert != nullptr
                      ? PEM_write_bio_X509(bio.get(), cert) == 1
                      : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (!ok) return std::unexpected(openssl_error("could not encode " + path.string()));
  char* data = nullptr;
  // data points into the BIO's own buffer, so bio must outlive the write below and data isn't
  // freed separately.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return write_file_atomic(path, std::string_view(data, static_cast<std::size_t>(size)));
}

Result<KeyPtr> read_key(const fs::path& path) {
  std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected("could not open \"" + path.string() + "\"");
  KeyPtr key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (!key) return std::unexpected(openssl_error("could not read \"" + path.string() + "\""));
  return key;
}

Result<CertPtr> read_cert(const fs::path& path) {
  std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected("could not open \"" + path.string() + "\"");
  CertPtr cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
  if (!cert) return std::unexpected(openssl_error("could not read \"" + path.string() + "\""));
  return cert;
}

// Only builds names and touches no disk. The CA's key isn't part of Pki; its path is spelled out
// in ensure_ca and in issue_server_certificate, and the two must agree.
Pki paths(const fs::path& data_dir) {
  const fs::path tls = data_dir / "tls";
  return {tls / "ca.pem", tls / "server.pem", tls / "server.key"};
}

}  // namespace

Result<Pki> ensure_ca(const fs::path& data_dir) {
  const Pki pki = paths(data_dir);
  const fs::path ca_key = data_dir / "tls" / "ca.key";
  std::error_code ec;
  // If either file is missing, a new pair replaces both, and clients that trusted the former
  // ca.pem need the new one. Only existence is checked here, not content.
  if (fs::exists(pki.ca_file, ec) && fs::exists(ca_key, ec)) return pki;
  fs::create_directories(data_dir / "tls", ec);
  if (ec) return std::unexpected("could not create \"" + (data_dir / "tls").string() + "\": " + ec.message());
  auto key = new_key();
  if (!key) return std::unexpected(key.error());
  // A null issuer and the certificate's own key make it self-signed. pathlen:0 lets it sign server
  // certificates but no further CA.
  auto cert = make_certificate(key->get(), "Brisvane dev stack CA", nullptr, key->get(), 3650,
                               {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                {NID_subject_key_identifier, "hash"}});
  if (!cert) return std::unexpected(cert.error());
  // The key first: a CA file without its key would be kept and never usable.
  if (auto ok = write_pem(ca_key, nullptr, key->get()); !ok) return std::unexpected(ok.error());
  // Written last, this file completes the pair: a stop between the two writes leaves only ca.key,
  // and the next call starts over.
  if (auto ok = write_pem(pki.ca_file, cert->get(), nullptr); !ok) return std::unexpected(ok.error());
  fs::permissions(
      pki.ca_file,
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read, ec);
  return pki;
}

// Runs ensure_ca itself, so it needs no earlier call. Clients trust the CA and not this
// certificate, so replacing it at each start goes unnoticed by them.
Result<Pki> issue_server_certificate(const fs::path& data_dir) {
  auto pki = ensure_ca(data_dir);
  if (!pki) return std::unexpected(pki.error());
  auto ca_key = read_key(data_dir / "tls" / "ca.key");
  if (!ca_key) return std::unexpected(ca_key.error());
  auto ca_cert = read_cert(pki->ca_file);
  if (!ca_cert) return std::unexpected(ca_cert.error());
  auto key = new_key();
  if (!key) return std::unexpected(key.error());
  auto cert = make_certificate(key->get(), "127.0.0.1", ca_cert->get(), ca_key->get(), 30,
                               {{NID_basic_constraints, "critical,CA:FALSE"},
                                {NID_key_usage, "critical,digitalSignature"},
                                {NID_ext_key_usage, "serverAuth"},
                                {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                {NID_authority_key_identifier, "keyid:always"}});
  if (!cert) return std::unexpected(cert.error());
  // A stop between these two writes leaves a key and certificate that don't match, but the next
  // start issues both again before loading them.
  if (auto ok = write_pem(pki->key_file, nullptr, key->get()); !ok) return std::unexpected(ok.error());
  if (auto ok = write_pem(pki->cert_file, cert->get(), nullptr); !ok) return std::unexpected(ok.error());
  return pki;
}

}  // namespace devstack
