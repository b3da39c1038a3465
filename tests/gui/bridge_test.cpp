/*
 * Drives the GUI bridge through a WebSocket client. Calls sent as {"type":"call","id","op","args"}
 * come back as results carrying ok together with either value or error. Callbacks go to every
 * connected page as {"type":"callback","fn","args"}, but only while the last heartbeat is under 30
 * s old. The tests cover the configuration operations (API key masking, merging, nesting limits),
 * the limits on message depth and size, closing pages that stop reading, turning values that plain
 * JSON cannot carry into null, and shutdown through close_program. A log capture spans the
 * server's whole lifetime so its log lines can be checked.
 */
#include "gui/bridge.h"

#include <cmath>
#include <limits>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/logging.h"
#include "gui_fixture.h"
#include "loopback_client.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace vemo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class BridgeTest : public GuiServerTest {
 protected:
  // The capture starts before the server, so the server's logging from startup on is caught. The
  // client then connects with the fixture's origin and cookie.
  void SetUp() override {
    GuiServerTest::SetUp();
    capture_.emplace();
    start_server();
    client_ = std::make_unique<BridgeClient>(port(), origin(), "", "/bridge", cookie());
    ASSERT_TRUE(client_->connected());
  }
  // Teardown runs in reverse: the client disconnects, the server stops, and only then does the
  // capture end and logging return to its startup state.
  void TearDown() override {
    client_.reset();
    GuiServerTest::TearDown();
    capture_.reset();
    log::reset_to_startup();
  }
  // Fails the test unless the call answered ok, and returns only the value.
  Json value_of(const std::string& op, Json args = Json::array()) {
    Json r = client_->call(op, std::move(args));
    EXPECT_EQ(r["ok"], true) << op << ": " << r.dump();
    return r["value"];
  }
  Json saved() { return Json::parse(read_file(config_file_)); }

  std::optional<LogCapture> capture_;  // from before the server starts until it has stopped
  std::unique_ptr<BridgeClient> client_;
};

TEST_F(BridgeTest, PlainOperations) {
  EXPECT_EQ(value_of("get_version"), "0.3.0");
  EXPECT_EQ(value_of("get_authorized_channels"), Json::object());
  EXPECT_EQ(value_of("get_configured_channel_status"), Json::object());
  clock_.set(1'700'000'123.25);
  // heartbeat answers with the clock's current time and records it as the page's last heartbeat.
  EXPECT_EQ(value_of("heartbeat"), 1'700'000'123.25);
  EXPECT_EQ(page_.last_heartbeat_time(), 1'700'000'123.25);
}

TEST_F(BridgeTest, ChannelOverviewSaysWhyAConfiguredChannelDoesNotRun) {
  // The overview says why ch1 does not run: with the key set it is not authorized, and with an
  // empty key it is not started.
  EXPECT_EQ(value_of("get_channel_overview")["ch1"]["state"], "not authorized for this key");
  config_.write([](Json& doc) { doc["api_key"] = ""; });
  EXPECT_EQ(value_of("get_channel_overview")["ch1"]["state"], "not started: no API key");
  EXPECT_EQ(value_of("get_recent_log"), Json::array());
  Json env = value_of("get_environment");
  ASSERT_TRUE(env["variables"].is_array());
  EXPECT_EQ(env["variables"].size(), 3u);
}

TEST_F(BridgeTest, GetConfigAddsEnableRxToACopyAndLogsItMasked) {
  Json config = value_of("get_config");
  // enable_rx is added to the returned copy only; neither the stored configuration nor the file
  // gains it. The key is replaced by the mask both in the answer and in the log.
  EXPECT_EQ(config["enable_rx"], false);
  EXPECT_EQ(config["api_key"], "********");
  EXPECT_THAT(config.dump(), Not(HasSubstr("secret-key")));
  EXPECT_EQ(config["channels"]["ch1"]["audio_threshold"], 10);
  EXPECT_FALSE(config_.snapshot().contains("enable_rx"));
  EXPECT_THAT(read_file(config_file_), Not(HasSubstr("enable_rx")));
  EXPECT_THAT(capture_->text(), HasSubstr("get_config {"));
  EXPECT_THAT(capture_->text(), Not(HasSubstr("secret-key")));
}

TEST_F(BridgeTest, UpdateConfigMergesSavesAndAnswersTrue) {
  // update_config merges into the stored document, keeping keys the update leaves out, such as
  // api_key and channels. An argument that is not an object answers false.
  EXPECT_EQ(value_of("update_config", Json::array({Json{{"log_level", "DEBUG"},
                                                        {"enable_rx", false}}})),
            true);
  Json file = saved();
  EXPECT_EQ(file["log_level"], "DEBUG");
  EXPECT_EQ(file["api_key"], "secret-key");
  EXPECT_EQ(file["enable_rx"], false);
  EXPECT_TRUE(file["channels"].contains("ch1"));
  EXPECT_EQ(value_of("update_config", Json::array({"not a document"})), false);
}

TEST_F(BridgeTest, SavingKeepsTheStoredApiKeyUnlessANewOneIsTyped) {
  struct Case {
    const char* what;
    Json update;
    const char* stored;
  } cases[] = {
      {"the document as get_config gave it", value_of("get_config"), "secret-key"},
      {"no key at all", Json{{"log_level", "INFO"}}, "secret-key"},
      {"a new key", Json{{"api_key", "new-key"}}, "new-key"},
      {"the mask again", Json{{"api_key", "********"}}, "new-key"},
  };
  // The cases run in order, so "the mask again" finds "new-key" stored and keeps it. In these
  // cases neither the mask nor a missing key replaces the stored key.
  for (const auto& c : cases) {
    EXPECT_EQ(value_of("update_config", Json::array({c.update})), true) << c.what;
    EXPECT_EQ(saved()["api_key"], c.stored) << c.what;
    EXPECT_EQ(config_.get("api_key"), c.stored) << c.what;
  }
  EXPECT_EQ(value_of("get_config")["api_key"], "********");
}

TEST_F(BridgeTest, UpdateConfigRefusesDeeplyNestedDocuments) {
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += R"({"a":)";
    text += "1" + std::string(depth, '}');
    return text;
  };
  auto before = read_file(config_file_);
  struct Case {
    int depth;
    const char* error;
  } cases[] = {
      {20, "the configuration is nested more than 16 levels deep"},
      {10'000, "message nested more than 32 levels deep"},
  };
  // Depth 20 is within the message limit but over the 16-level configuration limit, while depth
  // 10,000 is refused by the message limit. Neither changes the file, and depth 15 is saved.
  for (const auto& c : cases) {
    client_->send_text(R"({"type":"call","id":5,"op":"update_config","args":[)" +
                       nested(c.depth) + "]}");
    Json reply = client_->next_message();
    EXPECT_EQ(reply["ok"], false) << c.depth;
    EXPECT_EQ(reply["error"], c.error) << c.depth;
  }
  EXPECT_EQ(read_file(config_file_), before);
  EXPECT_EQ(value_of("update_config", Json::array({Json::parse(nested(15))})), true);
}

TEST_F(BridgeTest, DeeplyNestedMessagesAreRefusedBeforeParsing) {
  const std::string deep_list = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string deep_id = std::string(22'000, '[') + std::string(22'000, ']');
  // Each message is refused for its depth before any field is used, so the reply has a null id.
  // This holds whether the depth sits in args or in id itself.
  const std::string messages[] = {
      R"({"type":"call","op":"nope","args":)" + deep_list + "}",
      R"({"type":"call","id":)" + deep_id + R"(,"op":"get_version"})",
      R"({"type":"call","id":1,"op":"log_output","args":[)" + deep_list + "]}",
  };
  value_of("heartbeat");
  for (const auto& text : messages) {
    client_->send_text(text);
    Json reply = client_->next_message();
    EXPECT_EQ(reply["type"], "result");
    EXPECT_EQ(reply["ok"], false);
    EXPECT_TRUE(reply["id"].is_null());
    EXPECT_EQ(reply["error"], "message nested more than 32 levels deep");
  }
  // Brackets inside texts are only text.
  std::string brackets(1000, '[');
  // A string of 1000 brackets counts as text, not nesting, so it is accepted and echoed back
  // unchanged.
  value_of("log_output", Json::array({brackets}));
  auto callbacks = client_->take_callbacks();
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0]["args"], Json::array({brackets}));
  EXPECT_EQ(value_of("get_version"), "0.3.0");
}

TEST_F(BridgeTest, AnOversizedMessageClosesThePage) {
  // A 2 MiB message is over the size limit: the page is closed with no reply, and a new page is
  // then served normally.
  client_->send_text(R"({"type":"call","id":1,"op":"log_output","args":[")" +
                     std::string(2 * 1024 * 1024, 'x') + R"("]})");
  EXPECT_TRUE(client_->next_message().is_null());
  ASSERT_TRUE(wait_until([&] { return server_->page_count() == 0; }));
  BridgeClient again(port(), origin(), "", "/bridge", cookie());
  ASSERT_TRUE(again.connected());
  EXPECT_EQ(again.call("get_version")["value"], "0.3.0");
}

TEST_F(BridgeTest, APageThatDoesNotReadIsClosed) {
  const std::string big(128 * 1024, 'x');
  operations_->add("big_result", [&](const Json&) { return Json(big); });
  // 400 results of 128 KB: far more than the socket buffers hold.
  for (int i = 0; i < 400; ++i) {
    // 400 results of 128 KiB come to about 50 MiB that the client never reads, so the server gives
    // up on the page. A later page that does read still gets a full result.
    client_->send_text(Json{{"type", "call"}, {"id", i}, {"op", "big_result"}}.dump());
  }
  EXPECT_TRUE(wait_until([&] { return server_->page_count() == 0; }, std::chrono::seconds(30)));
  EXPECT_THAT(capture_->text(), HasSubstr("Closing a GUI page that does not read its messages"));
  BridgeClient reader(port(), origin(), "", "/bridge", cookie());
  ASSERT_TRUE(reader.connected());
  EXPECT_EQ(reader.call("big_result")["value"], big);
}

TEST_F(BridgeTest, UpdateAudioThreshold) {
  struct Case {
    Json value;
    bool ok;
    int stored;
  } cases[] = {
      {42.9, true, 42}, {-3.7, true, -3}, {17, true, 17},     {"25", true, 25},
      {" 30 ", true, 30}, {"42.9", false, 30}, {"abc", false, 30}, {nullptr, false, 30},
      {"", false, 30},
  };
  // Numbers are truncated toward zero (42.9 to 42, -3.7 to -3), and a string is accepted only as
  // an integer, with spaces trimmed. Each rejected value leaves the last stored value, 30, in
  // place.
  for (const auto& c : cases) {
    Json r = client_->call("update_audio_threshold", Json::array({"ch1", c.value}));
    EXPECT_EQ(r["ok"], c.ok) << c.value.dump();
    EXPECT_EQ(saved()["channels"]["ch1"]["audio_threshold"], c.stored) << c.value.dump();
    EXPECT_EQ(config_.channel_value("ch1", "audio_threshold"), c.stored) << c.value.dump();
  }
  auto before = read_file(config_file_);
  // An unknown channel answers true but changes neither the file nor the configuration.
  EXPECT_EQ(client_->call("update_audio_threshold", Json::array({"nope", 5}))["ok"], true);
  EXPECT_EQ(read_file(config_file_), before);
  EXPECT_FALSE(config_.snapshot()["channels"].contains("nope"));
}

TEST_F(BridgeTest, FailuresComeBackToThePage) {
  // A failing operation answers ok false with an error naming the channel, and the request is
  // still logged.
  Json r = client_->call("ptt_pressed", Json::array({"nope"}));
  EXPECT_EQ(r["ok"], false);
  EXPECT_THAT(r["error"].get<std::string>(), HasSubstr("nope"));
  EXPECT_THAT(capture_->text(), HasSubstr("PTT pressed on channel nope"));

  r = client_->call("ptt_released", Json::array({"nope"}));
  EXPECT_EQ(r["ok"], false);
  EXPECT_THAT(capture_->text(), HasSubstr("PTT released on channel nope"));

  r = client_->call("no_such_operation");
  EXPECT_EQ(r["ok"], false);
  EXPECT_THAT(r["error"].get<std::string>(), HasSubstr("no_such_operation"));

  // Text that is not JSON still gets a result, with a null id since no id could be read.
  client_->send_text("{not json");
  Json m = client_->next_message();
  EXPECT_EQ(m["type"], "result");
  EXPECT_EQ(m["ok"], false);
  EXPECT_TRUE(m["id"].is_null());

  // The bridge keeps working after failures.
  EXPECT_EQ(value_of("get_version"), "0.3.0");
}

TEST_F(BridgeTest, CallbacksOnlyWhileHeartbeatIsFresh) {
  // No heartbeat yet: nothing reaches the page. A following call's result
  // marks the point by which a sent callback would have arrived.
  EXPECT_FALSE(page_.updateAudioLevel("ch1", "tx", 50));
  value_of("get_version");
  EXPECT_TRUE(client_->take_callbacks().empty());

  value_of("heartbeat");
  // At 29.9 s after the heartbeat a callback is still sent, and updateAudioLevel returns true.
  clock_.advance(29.9);
  EXPECT_TRUE(page_.updateAudioLevel("ch1", "tx", 50));
  value_of("get_version");
  auto callbacks = client_->take_callbacks();
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0], (Json{{"type", "callback"},
                                {"fn", "updateAudioLevel"},
                                {"args", Json::array({"ch1", "tx", 50})}}));

  // At exactly 30.0 s the heartbeat counts as stale, so the callback is not sent and the call
  // returns false.
  clock_.set(page_.last_heartbeat_time() + 30.0);
  EXPECT_FALSE(page_.updateSenderName("ch1", "RX: Bob"));
  value_of("get_version");
  EXPECT_TRUE(client_->take_callbacks().empty());
}

TEST_F(BridgeTest, CallbacksReachEveryPageWhole) {
  BridgeClient second(port(), origin(), "", "/bridge", cookie());
  ASSERT_TRUE(second.connected());
  ASSERT_TRUE(wait_until([&] { return server_->page_count() == 2; }));
  value_of("heartbeat");
  // Four threads send 50 callbacks each, and both pages must receive all 200 as whole messages.
  // Clearing the vector joins the threads before reading starts.
  std::vector<std::jthread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) page_.updateTxRadioSenderName("ch" + std::to_string(t), "TX: x");
    });
  }
  senders.clear();
  for (auto* c : {client_.get(), &second}) {
    int n = 0;
    while (n < 200) {
      Json m = c->next_message();
      ASSERT_FALSE(m.is_null());
      EXPECT_EQ(m["fn"], "updateTxRadioSenderName");
      ++n;
    }
  }
}

TEST_F(BridgeTest, NonPlainValuesCrossAsNull) {
  // Binary values and NaN are turned into null, inside lists too, both in results and in callback
  // arguments.
  operations_->add("odd_values", [](const Json&) {
    return Json{{"bytes", Json::binary({1, 2, 3})},
                {"nan", std::numeric_limits<double>::quiet_NaN()},
                {"list", Json::array({1, Json::binary({4})})},
                {"text", "ok"}};
  });
  EXPECT_EQ(value_of("odd_values"),
            (Json{{"bytes", nullptr}, {"nan", nullptr}, {"list", {1, nullptr}}, {"text", "ok"}}));

  value_of("heartbeat");
  page_.call("updateSenderName", Json::array({"ch1", Json::binary({9})}));
  value_of("get_version");
  auto callbacks = client_->take_callbacks();
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0]["args"], Json::array({"ch1", nullptr}));
}

TEST_F(BridgeTest, LogOutputOperationEchoesToThePage) {
  // log_output echoes to the page only after a heartbeat, so the first call adds no callback.
  value_of("log_output", Json::array({"before heartbeat"}));
  value_of("heartbeat");
  value_of("log_output", Json::array({"hello from the page"}));
  auto callbacks = client_->take_callbacks();
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0]["fn"], "log_output");
  EXPECT_EQ(callbacks[0]["args"], Json::array({"hello from the page"}));
}

TEST_F(BridgeTest, ClosingThePageLogsWindowClosedAndKeepsServing) {
  // Closing the client's page is logged as window closed, and the bridge still accepts a new page
  // afterwards.
  client_->close();
  ASSERT_TRUE(wait_until([&] { return capture_->text().find("window closed") != std::string::npos; }));
  BridgeClient again(port(), origin(), "", "/bridge", cookie());
  ASSERT_TRUE(again.connected());
  EXPECT_EQ(again.call("get_version")["value"], "0.3.0");
}

TEST_F(BridgeTest, CloseProgramCleansUpAndExitsWithZero) {
  // The exit hook returns here, so the call still gets its answer.
  client_->call("close_program");
  // By the time the answer arrives, the exit status is 0 and the UDP side has stopped.
  EXPECT_EQ(exit_status_.load(), 0);
  EXPECT_FALSE(udp_.running());
  EXPECT_THAT(capture_->text(), HasSubstr("Shutting down based on user request from GUI"));
}

TEST_F(BridgeTest, AddedOperationsAreCallable) {
  // An operation added after the server has started is callable by name, like the built-in ones.
  operations_->add("find_serial_ports", [](const Json&) { return Json::array({"/dev/ttyACM0"}); });
  EXPECT_EQ(value_of("find_serial_ports"), Json::array({"/dev/ttyACM0"}));
}

}  // namespace
}  // namespace vemo::test
