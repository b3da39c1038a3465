/*
 * Tests https_get against a local HTTPS test server. It checks that the request headers reach the
 * server and that a non-success status still comes back with its body. It also checks that a
 * certificate for another host, or an unusable URL, gives an empty result and an error text
 * containing the reason. Each call passes a 5-second timeout and a string for the error.
 */
#include "app/https_client.h"

#include <gtest/gtest.h>

#include "support/test_server.h"

namespace vemo {
namespace {

using std::chrono::milliseconds;
using test::TestAudioServer;
using test::TestCa;

// Sent on every request; the server records the API key and content type it received, which the
// first test reads back.
const std::map<std::string, std::string> kHeaders = {{"X-Api-Key", "key-123"},
                                                     {"Content-Type", "application/json"}};

TEST(HttpsClientTest, GetSendsHeadersAndReturnsStatusAndBody) {
  TestAudioServer server;
  // A 401 still yields a result, so https_get reports the status and leaves judging it to the
  // caller.
  for (int status : {200, 401}) {
    server.set_channels_answer(status, R"([{"id": "c1"}])");
    std::string error;
    auto res = https_get(server.base_url() + "apikey/channels", kHeaders, milliseconds(5000),
                         &error);
    ASSERT_TRUE(res) << error;
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->body, R"([{"id": "c1"}])");
  }
  auto requests = server.http_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/apikey/channels");
  EXPECT_EQ(requests[0].api_key, "key-123");
  EXPECT_EQ(requests[0].content_type, "application/json");
}

TEST(HttpsClientTest, CertificateForAnotherNameIsRefused) {
  // The server's certificate names another host, so verification fails before any request is sent
  // and the server records none.
  TestAudioServer server(TestCa::shared().issue("wrong.example"));
  std::string error;
  auto res = https_get(server.base_url() + "apikey/channels", kHeaders, milliseconds(5000), &error);
  EXPECT_FALSE(res);
  EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
  EXPECT_TRUE(server.http_requests().empty());
}

TEST(HttpsClientTest, UnusableUrlsAreRefusedWithAReason) {
  // A server created and destroyed in the block below leaves behind a port nobody listens on,
  // which gives the refused-connection case.
  std::uint16_t closed_port;
  {
    TestAudioServer gone;
    closed_port = gone.port();
  }
  // Each URL is paired with a text the error must contain: a non-https scheme, a port out of
  // range, an empty host and a closed port.
  struct Case {
    std::string url;
    std::string error_part;
  } cases[] = {
      {"http://localhost/apikey/channels", "https"},
      {"https://localhost:99999/x", "port"},
      {"https:///x", "host"},
      {"https://localhost:" + std::to_string(closed_port) + "/x", "Connection refused"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(https_get(c.url, kHeaders, milliseconds(5000), &error)) << c.url;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.url << ": " << error;
  }
}

}  // namespace
}  // namespace vemo
