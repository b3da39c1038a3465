/*
 * End-to-end tests of GuiServer over real loopback sockets, built on GuiServerTest. They cover
 * content types, refusal of hidden or outside files, allowed methods, Host and Origin checks, the
 * session secret given by cookie or token query, accept back-off when descriptors run out, and
 * stop. Each test starts the server, then talks to it through http_request or BridgeClient. Those
 * clients report status 0 or an unconnected client instead of hanging.
 */
#include "gui/gui_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "gui_fixture.h"
#include "loopback_client.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace vemo::test {
namespace {

namespace http = boost::beast::http;

TEST_F(GuiServerTest, ServesThePageWithContentTypes) {
  start_server();
  // Every request carries cookie(), because without the session secret the server answers 403.
  auto index = http_request(port(), "/", http::verb::get, std::nullopt, cookie());
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(index.body, read_file(web_ / "index.html"));

  auto js = http_request(port(), "/app.js", http::verb::get, std::nullopt, cookie());
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.content_type, "text/javascript; charset=utf-8");

  auto head = http_request(port(), "/sub/page.css", http::verb::head, std::nullopt, cookie());
  EXPECT_EQ(head.status, 200);
  // "body{}" is 6 bytes. HEAD reports that length but sends no body.
  EXPECT_EQ(head.content_length, "6");
  EXPECT_TRUE(head.body.empty());
}

TEST_F(GuiServerTest, NeverServesTheEnvironmentFileOrAnythingOutside) {
  // "up" links to the parent of web_, "public" to a dot-directory, and notes.txt to a file inside
  // it, so following links would reach hidden or outside files.
  std::filesystem::create_directory_symlink(dir_.path(), web_ / "up");
  write_file(web_ / ".private" / "notes.txt", "SECRET notes");
  std::filesystem::create_directory_symlink(web_ / ".private", web_ / "public");
  std::filesystem::create_symlink(web_ / ".private" / "notes.txt", web_ / "notes.txt");
  start_server();
  // The targets try plain, percent-encoded, dot-dot, encoded-slash and backslash forms of the same
  // escapes, plus each symlink.
  for (const char* target : {"/.env", "/%2eenv", "/sub/../.env", "/../secret.txt",
                             "/%2e%2e/secret.txt", "/%2e%2e%2fsecret.txt", "/..\\secret.txt",
                             "/up/secret.txt", "/up/web/.env", "/public/notes.txt", "/notes.txt"}) {
    auto reply = http_request(port(), target, http::verb::get, std::nullopt, cookie());
    EXPECT_NE(reply.status, 200) << target;
    // A nonzero status proves the server answered rather than dropping the connection.
    EXPECT_NE(reply.status, 0) << target;
    EXPECT_EQ(reply.body.find("SECRET"), std::string::npos) << target;
  }
}

TEST_F(GuiServerTest, OnlyGetAndHead) {
  start_server();
  EXPECT_EQ(http_request(port(), "/", http::verb::post, std::nullopt, cookie()).status, 405);
  EXPECT_EQ(http_request(port(), "/", http::verb::put, std::nullopt, cookie()).status, 405);
  EXPECT_EQ(http_request(port(), "/", http::verb::delete_, std::nullopt, cookie()).status, 405);
}

TEST_F(GuiServerTest, HostHeaderMustNameThisMachine) {
  start_server();
  auto p = std::to_string(port());
  auto c = cookie();
  EXPECT_EQ(http_request(port(), "/", http::verb::get, "evil.example:" + p, c).status, 403);
  EXPECT_EQ(http_request(port(), "/", http::verb::get, "localhost:" + p, c).status, 200);
  EXPECT_EQ(http_request(port(), "/", http::verb::get, "127.0.0.1:" + p, c).status, 200);
  EXPECT_EQ(http_request(port(), "/", http::verb::get, "10.1.2.3:" + p, c).status, 200);
  EXPECT_EQ(http_request(port(), "/", http::verb::get, "[::1]:" + p, c).status, 200);
}

TEST_F(GuiServerTest, BridgeOnlyFromThePagesOwnOrigin) {
  start_server();
  BridgeClient foreign(port(), "http://evil.example", "", "/bridge", cookie());
  EXPECT_FALSE(foreign.connected());
  EXPECT_EQ(foreign.handshake_status(), 403);

  BridgeClient missing(port(), "", "", "/bridge", cookie());
  EXPECT_FALSE(missing.connected());

  // The host matches but the port does not, so Origin must match the port too.
  BridgeClient other_port(port(), "http://127.0.0.1:1", "", "/bridge", cookie());
  EXPECT_FALSE(other_port.connected());

  // Host and Origin agree with each other and carry the right port, but naming a foreign host is
  // still refused.
  BridgeClient rebinding(port(), "http://evil.example:" + std::to_string(port()),
                         "evil.example:" + std::to_string(port()), "/bridge", cookie());
  EXPECT_FALSE(rebinding.connected());

  BridgeClient own(port(), origin(), "", "/bridge", cookie());
  EXPECT_TRUE(own.connected());
  BridgeClient by_name(port(), "http://localhost:" + std::to_string(port()),
                       "localhost:" + std::to_string(port()), "/bridge", cookie());
  EXPECT_TRUE(by_name.connected());
}

TEST_F(GuiServerTest, PageAndBridgeNeedTheSessionSecret) {
  start_server();
  const std::string token = kToken;
  const std::string name = "vemo_session_" + std::to_string(port());
  const std::string wrong = std::string(token.size(), '0');
  struct Case {
    std::string target;
    std::string cookie;
    int status;
    std::string location;
    bool sets_cookie;
  } cases[] = {
      {"/", "", 403, "", false},
      {"/app.js", "", 403, "", false},
      {"/", name + "=" + wrong, 403, "", false},
      {"/", name + "=" + token.substr(1), 403, "", false},
      {"/", "vemo_session_1=" + token, 403, "", false},  // another port's cookie
      {"/?token=" + wrong, "", 403, "", false},
      {"/?token=", "", 403, "", false},
      {"/", "a=b; " + name + "=" + token + "; c=d", 200, "", false},
      {"/?token=" + token, "", 303, "/", true},
      {"/app.js?v=2&token=" + token + "&x", "", 303, "/app.js?v=2&x", true},
      {"/?token=stale", name + "=" + token, 303, "/", false},
  };
  // The cookie name carries the port, so another port's cookie fails. A valid token query answers
  // 303 to the same target with only the token removed (v=2&x stays in order) and sets the cookie.
  // A valid cookie plus a stale token redirects without setting a cookie.
  for (const auto& c : cases) {
    auto reply = http_request(port(), c.target, http::verb::get, std::nullopt, c.cookie);
    EXPECT_EQ(reply.status, c.status) << c.target << " | " << c.cookie;
    EXPECT_EQ(reply.location, c.location) << c.target;
    if (c.sets_cookie) {
      // The cookie is scoped to the whole site, hidden from scripts, and not sent on cross-site
      // requests.
      EXPECT_EQ(reply.set_cookie, name + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    } else {
      EXPECT_EQ(reply.set_cookie, "") << c.target;
    }
    if (c.status != 200) {
      // Refusals must carry no page content; index.html's body contains "<title>".
      EXPECT_EQ(reply.body.find("<title>"), std::string::npos) << c.target;
    }
  }

  // A local process that forges Host and Origin gets nowhere without the secret.
  BridgeClient forged(port(), origin());
  // This client sends no cookie.
  EXPECT_FALSE(forged.connected());
  EXPECT_EQ(forged.handshake_status(), 403);
  BridgeClient wrong_cookie(port(), origin(), "", "/bridge", name + "=" + wrong);
  EXPECT_FALSE(wrong_cookie.connected());
  BridgeClient by_cookie(port(), origin(), "", "/bridge", cookie());
  EXPECT_TRUE(by_cookie.connected());
  // On the bridge, the token query is accepted in place of a cookie.
  BridgeClient by_token(port(), origin(), "", "/bridge?token=" + token);
  EXPECT_TRUE(by_token.connected());
  // None of the refused or accepted connections asked the program to exit.
  EXPECT_EQ(exit_status_.load(), -1);
}

// The highest descriptor this process has open.
int highest_open_fd() {
  // Starting at 2 keeps the result at least stderr's descriptor, even if the directory lists
  // nothing higher.
  int highest = 2;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

TEST_F(GuiServerTest, AcceptBacksOffWhileDescriptorsRunOut) {
  LogCapture capture;
  start_server();
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  // No descriptor left for the server to accept the connection with.
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  rlimit low = old_limit;
  // Capping the limit just above the highest open descriptor, and then dup-ing until that fails,
  // fills every free slot below it. The server's accept then fails with "Too many open files".
  low.rlim_cur = static_cast<rlim_t>(highest_open_fd() + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(client)) >= 0;) fillers.push_back(fd);
  auto release = [&] {
    for (int fd : fillers) ::close(fd);
    fillers.clear();
    setrlimit(RLIMIT_NOFILE, &old_limit);
  };

  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                        "\r\nCookie: " + cookie() + "\r\nConnection: close\r\n\r\n";
  // The request is written while descriptors are exhausted, so it waits in the listen queue until
  // the server can accept it.
  ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // Each failure waits twice as long as the one before instead of retrying
  // at once.
  bool backed_off = wait_until([&] {
    auto text = capture.text();
    return text.find("retrying in 400 ms") != std::string::npos;
  });
  // The limit is restored right after the 400 ms message appears (100, then 200, then 400), before
  // any expectation can end the test.
  release();
  auto text = capture.text();
  EXPECT_TRUE(backed_off);
  EXPECT_NE(text.find("GUI server cannot accept a connection: Too many open files; retrying in 100 ms"),
            std::string::npos);
  EXPECT_NE(text.find("retrying in 200 ms"), std::string::npos);

  // Once descriptors are free again, the waiting connection is served.
  pollfd readable{client, POLLIN, 0};
  // Waits up to 10 s for the server to serve the queued connection once descriptors are free.
  ASSERT_EQ(::poll(&readable, 1, 10'000), 1);
  char head[16] = {};
  ASSERT_GT(::read(client, head, sizeof head - 1), 0);
  // "HTTP/1.1 200" is the first 12 bytes of the status line.
  EXPECT_EQ(std::string(head).substr(0, 12), "HTTP/1.1 200");
  ::close(client);
  EXPECT_TRUE(wait_until([&] { return capture.contains("GUI server accepts connections again"); }));
  server_->stop();  // no thread logs into the capture once it goes
}

TEST_F(GuiServerTest, StopEndsServingAndIsIdempotent) {
  start_server();
  auto p = port();
  server_->stop();
  // A second stop must have no effect.
  server_->stop();
  // Status 0 means nothing answered on the old port.
  EXPECT_EQ(http_request(p, "/", http::verb::get, std::nullopt, cookie()).status, 0);
}

}  // namespace
}  // namespace vemo::test
