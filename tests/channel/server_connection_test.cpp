/*
 * Runs the client server connection against a local TLS WebSocket test server and checks what the
 * handlers record. Opening, sending both ways, closing from either side and each kind of failure
 * must end with exactly one on_close, as the last event. Recorder turns every handler call into a
 * text event under a mutex, because handlers run on the event loop's threads while the test thread
 * reads the events. The fixture wraps on_close so that it also sets returned_; waiting on
 * returned_ therefore means the close has been recorded. The fixture's destructor closes the
 * connection and waits for that close, so no handler touches the fixture after it is gone.
 */
#include "channel/connection.h"

#include <ostream>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <mutex>
#include <thread>

#include "base/event_loop.h"
#include "base/tls_client.h"
#include "support/log_capture.h"
#include "support/test_server.h"
#include "support/wait.h"

namespace vemo {
namespace {

using std::chrono::milliseconds;
using test::TestAudioServer;
using test::TestCa;
using test::wait_until;

// What the handlers saw, in order, as "open", "text:..", "binary:<n>",
// "error:..", "close:<code>:<reason>".
class Recorder {
 public:
  // Handlers are given in the order open, text, binary, error, close. The binary span is copied so
  // its bytes can be compared after the handler has returned.
  ConnectionHandlers handlers() {
    return {
        [this] { add("open"); },
        [this](const std::string& t) { add("text:" + t); },
        [this](std::span<const std::uint8_t> d) {
          std::lock_guard lock(mutex_);
          binaries_.emplace_back(d.begin(), d.end());
          events_.push_back("binary:" + std::to_string(d.size()));
        },
        [this](const std::string& e) { add("error:" + e); },
        [this](int code, const std::string& reason) {
          add("close:" + std::to_string(code) + ":" + reason);
        },
    };
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::vector<std::uint8_t>> binaries() const {
    std::lock_guard lock(mutex_);
    return binaries_;
  }
  // Matches a prefix, so has("error:") is true for any error at all. It scans a copy of the events
  // taken under the lock.
  bool has(const std::string& prefix) const {
    for (const auto& e : events()) {
      if (e.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  void add(std::string e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::vector<std::uint8_t>> binaries_;
};

class ServerConnectionTest : public ::testing::Test {
 protected:
  // Closing, then waiting up to 5 s for on_close, keeps the handlers (which capture this) from
  // running on a destroyed fixture. When no connection was built there is nothing to wait for.
  ~ServerConnectionTest() override {
    if (connection_) connection_->close();
    wait_until([&] { return returned_.load() || !connection_; }, milliseconds(5000));
  }

  // The factory is made from a client TLS context, and each connection it builds gets its own
  // strand of the two-thread loop.
  std::shared_ptr<Connection> build(ConnectionParams p, ConnectionHandlers h) {
    return server_connection_factory(make_client_tls_context())(std::move(p), std::move(h),
                                                                 loop_.make_strand());
  }

  ConnectionParams params(std::uint16_t port) {
    ConnectionParams p;
    p.host = "localhost";
    p.port = port;
    p.target = "/chan1";
    p.api_key = "key-123";
    p.timeout = milliseconds(5000);
    return p;
  }

  void start(ConnectionParams p) {
    ConnectionHandlers h = recorder_.handlers();
    // The recording handler runs before returned_ is set, so a test that sees returned_ also sees
    // the close event.
    h.on_close = [this, record = h.on_close](int code, const std::string& reason) {
      record(code, reason);
      returned_ = true;
    };
    connection_ = build(std::move(p), std::move(h));
    connection_->start();
  }
  void start() { start(params(server_.port())); }

  void start_open() {
    start();
    ASSERT_TRUE(wait_until([&] { return recorder_.has("open"); }));
    ASSERT_TRUE(server_.wait_for_connections(1));
  }

  // on_close came exactly once, last.
  void expect_ended_once() {
    ASSERT_TRUE(wait_until([&] { return returned_.load(); }, milliseconds(5000)));
    auto events = recorder_.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().rfind("close:", 0), 0u);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const auto& e) { return e.rfind("close:", 0) == 0; }),
              1);
  }

  // Members are destroyed in reverse order. The connection therefore goes before the recorder and
  // the loop its handlers use, and the server goes last.
  TestAudioServer server_;
  EventLoop loop_{2};
  Recorder recorder_;
  std::shared_ptr<Connection> connection_;
  std::atomic<bool> returned_{false};
};

TEST_F(ServerConnectionTest, OpensWithKeyAndCarriesTextAndBinaryBothWays) {
  start_open();
  auto conn = server_.connections().at(0);
  EXPECT_EQ(conn.path, "/chan1");
  EXPECT_EQ(conn.api_key, "key-123");
  EXPECT_EQ(connection_->url(), "wss://localhost:" + std::to_string(server_.port()) + "/chan1");

  // A text message and a binary message each arrive as a frame of their own kind, in the order
  // they were sent.
  connection_->send(std::string(R"({"action": "login"})"));
  connection_->send(std::vector<std::uint8_t>{0, 1, 255});
  ASSERT_TRUE(server_.wait_for_frames("/chan1", 2));
  auto frames = server_.frames("/chan1");
  EXPECT_TRUE(frames[0].text);
  EXPECT_EQ(frames[0].data, R"({"action": "login"})");
  EXPECT_FALSE(frames[1].text);
  EXPECT_EQ(frames[1].bytes(), (std::vector<std::uint8_t>{0, 1, 255}));

  server_.send_text(0, "hello");
  server_.send_binary(0, {7, 8, 9, 10});
  ASSERT_TRUE(wait_until([&] { return recorder_.has("binary:4"); }));
  EXPECT_TRUE(recorder_.has("text:hello"));
  EXPECT_EQ(recorder_.binaries().at(0), (std::vector<std::uint8_t>{7, 8, 9, 10}));
  EXPECT_FALSE(recorder_.has("error:"));
}

TEST_F(ServerConnectionTest, ConcurrentSendsArriveWholeAndInOrderPerThread) {
  start_open();
  constexpr int kThreads = 4;
  constexpr int kMessages = 100;
  {
    // The jthreads join when this block ends, before the frames are counted.
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([this, t] {
        for (int i = 0; i < kMessages; ++i) {
          // Large enough to need several socket writes; the fill tells the sender.
          std::string body(3000 + i, static_cast<char>('a' + t));
          // Even sequence numbers go as text with an "i:" prefix, odd ones as binary with i as the
          // first byte. i stays below 256, so one byte holds it.
          if (i % 2 == 0) {
            connection_->send(std::to_string(i) + ":" + body);
          } else {
            std::vector<std::uint8_t> bytes(body.begin(), body.end());
            bytes.insert(bytes.begin(), static_cast<std::uint8_t>(i));
            connection_->send(std::move(bytes));
          }
        }
      });
    }
  }
  ASSERT_TRUE(server_.wait_for_frames("/chan1", kThreads * kMessages));
  // next[t] is the sequence number expected next from thread t. Frames from one thread must come
  // in send order, though threads may interleave with each other.
  std::vector<int> next(kThreads, 0);
  for (const auto& f : server_.frames("/chan1")) {
    std::string body;
    int seq;
    if (f.text) {
      auto colon = f.data.find(':');
      seq = std::stoi(f.data.substr(0, colon));
      body = f.data.substr(colon + 1);
    } else {
      seq = static_cast<std::uint8_t>(f.data[0]);
      body = f.data.substr(1);
    }
    ASSERT_EQ(f.text, seq % 2 == 0);
    ASSERT_EQ(body.size(), static_cast<std::size_t>(3000 + seq));
    int t = body[0] - 'a';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // A body made of one repeated letter shows that the writes of two messages did not mix.
    ASSERT_EQ(body.find_first_not_of(body[0]), std::string::npos) << "mixed message";
    ASSERT_EQ(seq, next[t]++);
  }
}

TEST_F(ServerConnectionTest, CloseFromAnotherThreadEndsRunOnceWithServerAnswer) {
  start_open();
  // Calling close twice must still give a single on_close.
  connection_->close();
  connection_->close();
  expect_ended_once();
  // Code 1000 with an empty reason is the server's answer to the client's close.
  EXPECT_EQ(recorder_.events().back(), "close:1000:");
  EXPECT_FALSE(recorder_.has("error:"));
  EXPECT_TRUE(server_.wait_for_closed(0));
  EXPECT_EQ(server_.connections()[0].close_code, 1000);
}

TEST_F(ServerConnectionTest, CloseEndsRunPromptlyWhenServerIsSilent) {
  server_.set_answer_pings(false);  // nor does it read the close frame
  start_open();
  // Even with no answer from the server, the connection ends, reported as 1006, the abnormal-close
  // code.
  connection_->close();
  expect_ended_once();
  EXPECT_EQ(recorder_.events().back(), "close:1006:");
}

TEST_F(ServerConnectionTest, CloseWhileConnectingEndsRun) {
  // Closing before the connection has opened still ends the run, reported as 1006.
  start();
  connection_->close();
  expect_ended_once();
  EXPECT_EQ(recorder_.events().back(), "close:1006:");
}

TEST_F(ServerConnectionTest, ServerCloseGivesItsCodeAndReason) {
  start_open();
  // The server's own close code and reason reach on_close unchanged, with no error before them.
  server_.close(0, 4001, "bye");
  expect_ended_once();
  EXPECT_EQ(recorder_.events().back(), "close:4001:bye");
  EXPECT_FALSE(recorder_.has("error:"));
}

TEST_F(ServerConnectionTest, CloseAfterLoginHookClosesConnection) {
  // The hook makes the server close once it has read the first text frame, so sending login ends
  // the connection with a normal 1000.
  server_.set_frame_hook(TestAudioServer::close_after_first_text());
  start_open();
  connection_->send(std::string("login"));
  expect_ended_once();
  EXPECT_EQ(recorder_.events().back(), "close:1000:");
}

TEST_F(ServerConnectionTest, DroppedConnectionIsAbnormalClose) {
  start_open();
  // Dropping the socket without a close handshake gives an error first and then 1006.
  server_.drop(0);
  expect_ended_once();
  EXPECT_TRUE(recorder_.has("error:"));
  EXPECT_EQ(recorder_.events().back(), "close:1006:");
}

TEST_F(ServerConnectionTest, ThrowingHandlerIsAConnectionError) {
  std::vector<std::string> errors;  // written on the connection thread until it is joined
  // Only on_open, on_error and on_close are set. The exception thrown by on_open must come back
  // exactly once through on_error, with its message in the text.
  connection_ = build(
      params(server_.port()),
      ConnectionHandlers{[] { throw std::runtime_error("boom"); }, nullptr, nullptr,
                         [&errors](const std::string& e) { errors.push_back(e); },
                         [this](int, const std::string&) { returned_ = true; }});
  connection_->start();
  ASSERT_TRUE(wait_until([&] { return returned_.load(); }));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("boom"), std::string::npos);
}

// A message nested deeply enough to exhaust the stack where it is copied or
// logged never reaches a handler; the connection goes on.
TEST_F(ServerConnectionTest, DeeplyNestedTextIsDroppedBeforeTheHandlers) {
  test::LogCapture log;
  start_open();
  // 100,000 open brackets go far beyond the 32-level limit named in the log line. That message is
  // logged and dropped, while the shallow message after it still gets through, so exactly one text
  // event appears.
  const std::size_t deep = 100'000;
  server_.send_text(0, R"({"action":"tx_start","x":)" + std::string(deep, '[') +
                           std::string(deep, ']') + "}");
  server_.send_text(0, R"({"a":[[["within the limit"]]]})");
  ASSERT_TRUE(wait_until([&] { return recorder_.has("text:{\"a\""); }));
  auto events = recorder_.events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) { return e.rfind("text:", 0) == 0; }),
            1);
  EXPECT_FALSE(recorder_.has("error:"));
  EXPECT_TRUE(log.any_starts_with("Ignoring a message from the server for /chan1: nested deeper "
                                  "than 32 levels"));
}

// The server cannot make the connection buffer a message of any size.
TEST_F(ServerConnectionTest, MessageBeyondTheSizeLimitFailsTheConnection) {
  auto p = params(server_.port());
  // The default limit is 1 MiB (1,048,576 bytes). A message of exactly that size is delivered; one
  // byte more fails the connection.
  ASSERT_EQ(p.max_message_bytes, 1u << 20);
  start(p);
  ASSERT_TRUE(wait_until([&] { return recorder_.has("open"); }));
  ASSERT_TRUE(server_.wait_for_connections(1));
  server_.send_binary(0, std::vector<std::uint8_t>(p.max_message_bytes, 1));
  ASSERT_TRUE(wait_until([&] { return recorder_.has("binary:"); }));
  server_.send_binary(0, std::vector<std::uint8_t>(p.max_message_bytes + 1, 2));
  expect_ended_once();
  // The connection gives up on the message (how the TLS layer words the
  // failure depends on what the server sends meanwhile) and never hands it on.
  EXPECT_TRUE(recorder_.has("error:"));
  // Only the first message, the one within the limit, ever reached on_binary.
  EXPECT_EQ(recorder_.binaries().size(), 1u);
}

// name selects the setup in ReportsErrorThenAbnormalClose and names the case; error_part must
// appear in the error text.
struct FailureCase {
  const char* name;
  const char* error_part;
};
// Shown by the test runner for a failing case.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ServerConnectionFailureTest : public ServerConnectionTest,
                                    public ::testing::WithParamInterface<FailureCase> {};

// Each failure reports on_error (naming the cause), then on_close 1006, once.
TEST_P(ServerConnectionFailureTest, ReportsErrorThenAbnormalClose) {
  const std::string name = GetParam().name;
  std::optional<TestAudioServer> other;
  auto p = params(server_.port());
  if (name == "refused") {
    // A server created and destroyed at once leaves a port whose server is gone, so the connection
    // attempt is refused.
    std::uint16_t port;
    {
      TestAudioServer gone;
      port = gone.port();
    }
    p.port = port;
  } else if (name == "wrong_name") {
    // The certificate is issued for a name other than localhost, so verifying the host name fails.
    other.emplace(TestCa::shared().issue("wrong.example"));
    p.port = other->port();
  } else if (name == "upgrade_refused") {
    server_.set_refuse_upgrades(true);
  } else if (name == "no_pong") {
    server_.set_answer_pings(false);
    // Pinging every 100 ms with a 300 ms pong timeout makes the unanswered pings fail the
    // connection quickly.
    p.ping_interval = milliseconds(100);
    p.pong_timeout = milliseconds(300);
  }
  start(p);
  expect_ended_once();
  auto events = recorder_.events();
  ASSERT_GE(events.size(), 2u);
  // The error must be the event just before the close.
  const auto& error = events[events.size() - 2];
  EXPECT_EQ(error.rfind("error:", 0), 0u);
  EXPECT_NE(error.find(GetParam().error_part), std::string::npos) << error;
  EXPECT_EQ(events.back(), "close:1006:");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerConnectionFailureTest,
    ::testing::Values(FailureCase{"refused", "Connection refused"},
                      FailureCase{"wrong_name", "certificate verify failed"},
                      FailureCase{"upgrade_refused", "declined"},
                      FailureCase{"no_pong", "pong"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vemo
