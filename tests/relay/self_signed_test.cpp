// The generated certificate: a bridge that trusts only the written CA file
// verifies the relay under each listening name.
#include <gtest/gtest.h>

#include <boost/asio/ssl/host_name_verification.hpp>

#include "relay/self_signed.h"
#include "relay_fixture.h"
#include "support/temp_dir.h"

namespace vemo::relay::test {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;

// A TLS handshake with 127.0.0.1:port, verifying `name` against `ca_file` only.
bool handshake_verified(std::uint16_t port, const std::filesystem::path& ca_file,
                        const std::string& name) {
  // Each call gets its own io_context, context and socket, so every check is a fresh connection
  // and handshake.
  net::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  // The client trusts only this CA file, so chain verification succeeds only for a server
  // certificate issued under it.
  ctx.load_verify_file(ca_file.string());
  ctx.set_verify_mode(ssl::verify_peer);
  ssl::stream<net::ip::tcp::socket> stream(ioc, ctx);
  // This check runs on top of chain verification: the certificate must also carry `name`, either
  // as a DNS name or as an IP address such as 127.0.0.1.
  stream.set_verify_callback(ssl::host_name_verification(name));
  // Sets the server name indication to the same name the certificate is checked against.
  SSL_set_tlsext_host_name(stream.native_handle(), name.c_str());
  stream.lowest_layer().connect({net::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  // The error_code overload returns a failed verification as `ec` instead of throwing, so a
  // rejected certificate yields false.
  stream.handshake(ssl::stream_base::client, ec);
  return !ec;
}

TEST(SelfSignedTest, GeneratedCertificateIsTrustedThroughItsCaFile) {
  vemo::test::TempDir dir;
  auto doc = test_config();
  // The three names mix DNS names and an IP literal, so the generated certificate has to cover
  // both kinds.
  doc["server_names"] = {"localhost", "127.0.0.1", "relay.example.org"};
  auto config = parse_relay_config(doc, dir / "relay.json");
  // prepare_tls returns the CA path, which must sit next to relay.json in the same directory.
  std::string ca = prepare_tls(config);
  EXPECT_EQ(ca, (dir / "relay-ca.pem").string());
  // Masking with group_all | others_all must give none, so only the owner may have any access to
  // the key file.
  EXPECT_EQ(std::filesystem::status(config.key_file).permissions() &
                (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);

  RelayServer server(config);
  server.start();
  auto port = server.ports().front();
  for (const char* name : {"localhost", "127.0.0.1", "relay.example.org"}) {
    EXPECT_TRUE(handshake_verified(port, ca, name)) << name;
  }
  // This name is not among server_names, so host name verification fails even though the chain is
  // trusted.
  EXPECT_FALSE(handshake_verified(port, ca, "other.example.org"));
  // This trusts a different CA, so chain verification fails even for a listed name.
  EXPECT_FALSE(handshake_verified(port, vemo::test::TestCa::shared().ca_file(), "localhost"));
}

TEST(SelfSignedTest, KeptWhileItCoversTheNamesAndRemadeOtherwise) {
  vemo::test::TempDir dir;
  // The directory is empty, so this call must generate a new certificate.
  auto first = ensure_self_signed(dir.path(), "r", {"localhost", "::1"});
  EXPECT_FALSE(first.reused);
  EXPECT_TRUE(certificate_covers(first.cert_file, {"localhost", "::1"}));
  auto cert = vemo::test::read_file(first.cert_file);

  // {"localhost"} is a subset of the covered names, so the file is kept byte for byte.
  auto again = ensure_self_signed(dir.path(), "r", {"localhost"});
  EXPECT_TRUE(again.reused);
  EXPECT_EQ(vemo::test::read_file(again.cert_file), cert);

  auto wider = ensure_self_signed(dir.path(), "r", {"localhost", "10.1.2.3"});
  EXPECT_FALSE(wider.reused);
  EXPECT_NE(vemo::test::read_file(wider.cert_file), cert);
  EXPECT_TRUE(certificate_covers(wider.cert_file, {"10.1.2.3"}));
  // A missing file covers nothing.
  EXPECT_FALSE(certificate_covers(dir / "none.pem", {"localhost"}));
}

}  // namespace
}  // namespace vemo::relay::test
