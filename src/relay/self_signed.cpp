/*
 * Creates, or reuses from an earlier run, a private CA and a server certificate it signs, both on
 * P-256 keys, so a relay without configured TLS files can still serve TLS and bridges can trust
 * the CA file. ensure_self_signed reuses the files when the CA and key files exist and
 * certificate_covers() finds that the first certificate in the chain file names every server name
 * and stays valid past tomorrow. Otherwise it builds a new CA and leaf and writes the key, the
 * chain and the CA through write_pem. Every OpenSSL failure becomes a runtime_error through
 * require().
 */
#include "relay/self_signed.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

namespace vemo::relay {
namespace {

namespace fs = std::filesystem;

// Adapts OpenSSL free functions to unique_ptr, so keys and certificates are released on every path
// that throws.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate generation: ") + what + " failed");
}

// The result decides between an IP entry and a DNS entry, both in the subject alternative names
// and in the coverage check.
bool is_ip(const std::string& name) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  return !ec;
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");
  return key;
}

void extend(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Passing the issuer lets extensions such as the authority key identifier refer to the issuer's
  // key.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  require(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const std::string& common_name, long days, X509* issuer) {
  Cert cert(X509_new());
  require(cert != nullptr, "X509_new");
  // The value 2 means X.509 v3, which is the version that carries extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  require(RAND_bytes(serial, sizeof serial) == 1, "serial number");
  // Clearing the top bit keeps the 128-bit serial number positive as a DER integer.
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Back-dating the start by one hour lets clients whose clocks run slightly behind accept a
  // freshly made certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("VemoStream relay"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // With no issuer given, the certificate names itself as issuer, which is what makes the CA
  // self-signed.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer ? issuer : cert.get()));
  return cert;
}

// Written to a temporary name and renamed, so a reader never sees half a file.
template <class Write>
void write_pem(const fs::path& path, bool secret, Write write) {
  fs::path tmp = path;
  tmp += ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  require(f != nullptr, ("open " + tmp.string()).c_str());
  // The permissions are narrowed before any key bytes are written.
  if (secret) fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write);
  bool ok = write(f);
  // fclose runs even when writing failed, and a failed close also counts as a failure.
  ok = (std::fclose(f) == 0) && ok;
  require(ok, ("write " + tmp.string()).c_str());
  fs::rename(tmp, path);
}

}  // namespace

bool certificate_covers(const fs::path& cert_file, const std::vector<std::string>& names) {
  FILE* f = std::fopen(cert_file.c_str(), "r");
  if (!f) return false;
  Cert cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!cert) return false;
  // Valid for at least another day.
  time_t tomorrow = time(nullptr) + 24 * 3600;
  // A certificate that expires within a day, or whose date cannot be compared, causes new files to
  // be generated.
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &tomorrow) <= 0) return false;
  for (const auto& name : names) {
    int ok = is_ip(name) ? X509_check_ip_asc(cert.get(), name.c_str(), 0)
                         : X509_check_host(cert.get(), name.c_str(), name.size(), 0, nullptr);
    if (ok != 1) return false;
  }
  return true;
}

GeneratedTls ensure_self_signed(const fs::path& dir, const std::string& prefix,
                                const std::vector<std::string>& names) {
  GeneratedTls out{dir / (prefix + "-ca.pem"), dir / (prefix + "-cert.pem"),
                   dir / (prefix + "-key.pem")};
  if (fs::exists(out.ca_file) && fs::exists(out.key_file) &&
      certificate_covers(out.cert_file, names)) {
    out.reused = true;
    return out;
  }
  // At least one name is needed, because the leaf's common name is names.front().
  require(!names.empty(), "a server name");

  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "VemoStream relay CA", 3650, nullptr);
  // pathlen:0 lets this CA sign only end certificates.
  extend(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  extend(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  extend(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  require(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "signing the CA");

  Key key = new_key();
  Cert cert = new_cert(key.get(), names.front(), 825, ca.get());
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "" : ",") + std::string(is_ip(n) ? "IP:" : "DNS:") + n;
  extend(cert.get(), ca.get(), NID_subject_alt_name, san);
  extend(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  extend(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  extend(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  extend(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  // The leaf is signed with the CA's key, so trusting the CA file is enough for a bridge.
  require(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "signing the certificate");

  fs::create_directories(dir);
  // The files are written in the order key, chain, CA. A run interrupted before the CA file is
  // written fails the existence check next time and generates everything again.
  write_pem(out.key_file, true, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  write_pem(out.cert_file, false, [&](FILE* f) {
    return PEM_write_X509(f, cert.get()) == 1 && PEM_write_X509(f, ca.get()) == 1;
  });
  write_pem(out.ca_file, false, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
  return out;
}

}  // namespace vemo::relay
