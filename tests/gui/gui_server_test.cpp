#include "gui/gui_server.h"

#include <gtest/gtest.h>

#include "gui_fixture.h"
#include "loopback_client.h"

namespace vemo::test {
namespace {

namespace http = boost::beast::http;

TEST_F(GuiServerTest, ServesThePageWithContentTypes) {
  start_server();
  auto index = http_request(port(), "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(index.body, read_file(web_ / "index.html"));

  auto js = http_request(port(), "/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.content_type, "text/javascript; charset=utf-8");

  auto head = http_request(port(), "/sub/page.css", http::verb::head);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.content_length, "6");
  EXPECT_TRUE(head.body.empty());
}

TEST_F(GuiServerTest, NeverServesTheEnvironmentFileOrAnythingOutside) {
  std::filesystem::create_directory_symlink(dir_.path(), web_ / "up");
  start_server();
  for (const char* target : {"/.env", "/%2eenv", "/sub/../.env", "/../secret.txt",
                             "/%2e%2e/secret.txt", "/%2e%2e%2fsecret.txt", "/..\\secret.txt",
                             "/up/secret.txt", "/up/web/.env"}) {
    auto reply = http_request(port(), target);
    EXPECT_NE(reply.status, 200) << target;
    EXPECT_NE(reply.status, 0) << target;
    EXPECT_EQ(reply.body.find("SECRET"), std::string::npos) << target;
  }
}

TEST_F(GuiServerTest, OnlyGetAndHead) {
  start_server();
  EXPECT_EQ(http_request(port(), "/", http::verb::post).status, 405);
  EXPECT_EQ(http_request(port(), "/", http::verb::put).status, 405);
  EXPECT_EQ(http_request(port(), "/", http::verb::delete_).status, 405);
}

TEST_F(GuiServerTest, HostHeaderMustNameThisMachine) {
  start_server();
  auto p = std::to_string(port());
  EXPECT_EQ(http_request(port(), "/", http::verb::get, "evil.example:" + p).status, 403);
  EXPECT_EQ(http_request(port(), "/", http::verb::get, "localhost:" + p).status, 200);
  EXPECT_EQ(http_request(port(), "/", http::verb::get, "127.0.0.1:" + p).status, 200);
  EXPECT_EQ(http_request(port(), "/", http::verb::get, "10.1.2.3:" + p).status, 200);
  EXPECT_EQ(http_request(port(), "/", http::verb::get, "[::1]:" + p).status, 200);
}

TEST_F(GuiServerTest, BridgeOnlyFromThePagesOwnOrigin) {
  start_server();
  BridgeClient foreign(port(), "http://evil.example");
  EXPECT_FALSE(foreign.connected());
  EXPECT_EQ(foreign.handshake_status(), 403);

  BridgeClient missing(port(), "");
  EXPECT_FALSE(missing.connected());

  BridgeClient other_port(port(), "http://127.0.0.1:1");
  EXPECT_FALSE(other_port.connected());

  BridgeClient rebinding(port(), "http://evil.example:" + std::to_string(port()),
                         "evil.example:" + std::to_string(port()));
  EXPECT_FALSE(rebinding.connected());

  BridgeClient own(port(), origin());
  EXPECT_TRUE(own.connected());
  BridgeClient by_name(port(), "http://localhost:" + std::to_string(port()),
                       "localhost:" + std::to_string(port()));
  EXPECT_TRUE(by_name.connected());
}

TEST_F(GuiServerTest, StopEndsServingAndIsIdempotent) {
  start_server();
  auto p = port();
  server_->stop();
  server_->stop();
  EXPECT_EQ(http_request(p, "/").status, 0);
}

}  // namespace
}  // namespace vemo::test
