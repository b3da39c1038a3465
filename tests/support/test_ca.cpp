/*
 * Builds a throw-away certificate authority with OpenSSL. The constructor makes a temporary
 * folder, a P-256 CA key and a self-signed CA certificate written as ca.pem, and keeps the key and
 * certificate as untyped pointers that the destructor frees along with the folder. issue() makes a
 * fresh key and a CA-signed server certificate per name, writes both as PEM files and caches their
 * paths, so later calls for the same name reuse them. Each checked OpenSSL step goes through
 * check(), which throws runtime_error naming the step. shared() gives one static instance that
 * also installs itself as the process trust store.
 */
#include "support/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace vemo::test {
namespace {

namespace fs = std::filesystem;

// Deleter that lets unique_ptr free keys with EVP_PKEY_free; X509Free does the same for
// certificates.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

PkeyPtr make_key() {
  // P-256 keys are made in microseconds, unlike RSA, which matters under sanitizers.
  PkeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // With no config database, the extension values must be given in full. The issuer and subject
  // set next are what values such as "hash" and "keyid:always" read their key identifiers from.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, valid from an hour ago for a day. With
// no issuer it is self-signed.
X509Ptr make_cert(EVP_PKEY* key, const std::string& cn, long serial, X509* issuer) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The value 2 means an X.509 v3 certificate, which is the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("VemoStream tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Only the issuer name is set here. The signature is made later by sign(), after all extensions
  // are added, because the signature covers them.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  return cert;
}

// Uses a SHA-256 digest. X509_sign returns the signature size, so any positive value means
// success.
void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "X509_sign"); }

void write_cert(const fs::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open certificate file");
  // The file is closed before the result is checked, so a failed write still releases the FILE.
  bool ok = PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  check(ok, "PEM_write_X509");
}

void write_key(const fs::path& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open key file");
  // A null cipher and no password write the key unencrypted.
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "PEM_write_PrivateKey");
}

}  // namespace

TestCa::TestCa() {
  std::string tmpl = (fs::temp_directory_path() / "vemo-test-ca-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the folder, which gives each object a unique
  // directory.
  check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  dir_ = tmpl;
  // This empty folder becomes SSL_CERT_DIR in trust_for_process().
  fs::create_directory(dir_ / "empty");
  ca_file_ = dir_ / "ca.pem";

  PkeyPtr key = make_key();
  X509Ptr cert = make_cert(key.get(), "VemoStream test CA", 1, nullptr);
  // The CA signs its own extensions, so its certificate is passed as both issuer and subject. The
  // subject key identifier made from "hash" is what issued certificates' "keyid:always" refers to.
  add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  sign(cert.get(), key.get());
  write_cert(ca_file_, cert.get());
  // Ownership moves to the raw pointers only after every step has succeeded. A throw before this
  // frees the key and certificate through their unique_ptrs.
  ca_key_ = key.release();
  ca_cert_ = cert.release();
}

TestCa::~TestCa() {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(ca_key_));
  X509_free(static_cast<X509*>(ca_cert_));
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

TestCa& TestCa::shared() {
  static TestCa ca;
  // The comma expression runs trust_for_process() once, at the first call, under the same static
  // initialisation that creates ca.
  static const bool trusted = (ca.trust_for_process(), true);
  (void)trusted;
  return ca;
}

const CertFiles& TestCa::issue(const std::string& name) {
  // A cache hit returns the stored paths without making a new key, so each name maps to one
  // certificate for the life of the object.
  if (auto it = issued_.find(name); it != issued_.end()) return it->second;
  auto* ca_cert = static_cast<X509*>(ca_cert_);
  auto* ca_key = static_cast<EVP_PKEY*>(ca_key_);
  PkeyPtr key = make_key();
  // Serials start at 2, since the CA took 1, and go up by one for each newly issued name.
  X509Ptr cert = make_cert(key.get(), name, next_serial_++, ca_cert);
  std::string san = "DNS:" + name;
  if (name == "localhost") san += ",IP:127.0.0.1";
  add_ext(cert.get(), ca_cert, NID_subject_alt_name, san);
  add_ext(cert.get(), ca_cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), ca_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(cert.get(), ca_cert, NID_ext_key_usage, "serverAuth");
  // "keyid:always" needs the CA's subject key identifier, which ca_cert carries from the
  // constructor. A failure here throws through check().
  add_ext(cert.get(), ca_cert, NID_authority_key_identifier, "keyid:always");
  sign(cert.get(), ca_key);
  CertFiles files{dir_ / (name + ".crt.pem"), dir_ / (name + ".key.pem")};
  write_cert(files.cert, cert.get());
  write_key(files.key, key.get());
  // Returns a reference into the map; std::map keeps it valid while later names are added.
  return issued_.emplace(name, std::move(files)).first->second;
}

void TestCa::trust_for_process() const {
  // The overwrite flag 1 replaces any values already set in the environment.
  setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
  setenv("SSL_CERT_DIR", (dir_ / "empty").c_str(), 1);
}

}  // namespace vemo::test
