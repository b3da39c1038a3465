// A throw-away certificate authority for TLS tests: a CA and server
// certificates signed by it, written as PEM files into a temporary folder that
// is removed with the object. Not thread-safe; create it before starting
// threads (TestCa::shared() does that on first use).
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace vemo::test {

struct CertFiles {
  std::filesystem::path cert;  // PEM certificate
  std::filesystem::path key;   // PEM private key
};

class TestCa {
 public:
  // Makes the temporary folder, the CA key and the CA certificate (ca.pem).
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The process-wide CA. Its first call creates it and calls trust_for_process().
  static TestCa& shared();

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // A server certificate for `name` (subject CN and SAN DNS:name; IP:127.0.0.1
  // too when name is "localhost"), signed by this CA. Made once per name.
  const CertFiles& issue(const std::string& name);
  const CertFiles& localhost() { return issue("localhost"); }

  // Makes OpenSSL's default trust store of this process this CA alone:
  // SSL_CERT_FILE = ca_file(), SSL_CERT_DIR = an empty folder. Call it before
  // other threads run (setenv is not thread-safe).
  void trust_for_process() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  void* ca_key_ = nullptr;   // EVP_PKEY*
  void* ca_cert_ = nullptr;  // X509*
  long next_serial_ = 2;
  std::map<std::string, CertFiles> issued_;
};

}  // namespace vemo::test
