// The relay's own certificate when the configuration names none: a private CA
// and a server certificate for the listening names, signed by it. The CA's key
// is thrown away once the server certificate is signed, so no further
// certificate can be made with it. The files are kept and reused on the next
// start while they are valid and cover the names; otherwise made afresh.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vemo::relay {

struct GeneratedTls {
  std::filesystem::path ca_file;    // give bridges this as SSL_CERT_FILE
  std::filesystem::path cert_file;  // server certificate
  std::filesystem::path key_file;   // server key (owner-only permissions)
  bool reused = false;              // true when earlier files were taken
};

// Files "<prefix>-ca.pem", "<prefix>-cert.pem" and "<prefix>-key.pem" in
// `dir`. `names` are DNS names or IP addresses; throws std::runtime_error.
GeneratedTls ensure_self_signed(const std::filesystem::path& dir, const std::string& prefix,
                                const std::vector<std::string>& names);

// Whether the certificate file is valid now and covers every name.
bool certificate_covers(const std::filesystem::path& cert_file,
                        const std::vector<std::string>& names);

}  // namespace vemo::relay
