// The channel's life on its strand with a fake connection and the manual
// clock: reconnection timing, a transmission that spans a reconnection, and
// cleanup. The real TLS connection is tested in channel_test.cpp.
#include <gtest/gtest.h>

#include "base/config_store.h"
#include "base/event_loop.h"
#include "base/page_link.h"
#include "channel/channel.h"
#include "channel_fixture.h"
#include "fake_connection.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace vemo {
namespace {

using test::wait_until;

std::string action(const WireMessage& m) {
  if (auto* text = std::get_if<std::string>(&m)) return Json::parse(*text)["action"];
  const auto& bytes = std::get<1>(m);
  return "p" + std::to_string((bytes[12] << 8) | bytes[13]);
}

std::vector<std::string> actions(const test::FakeConnection& c) {
  std::vector<std::string> out;
  for (const auto& m : c.sent()) out.push_back(action(m));
  return out;
}

class ChannelRuntimeTest : public ::testing::Test {
 protected:
  ChannelRuntimeTest() : config_(dir_.path() / "config.json") {
    config_.replace(Json{{"api_key", "k"}, {"channels", test::one_channel()}});
  }
  std::shared_ptr<Channel> make() {
    return Channel::create("chan1", ctx_, test::idle_input_factory(), server_.factory());
  }
  // Opens connection `i` and waits until the channel counts as connected.
  void open(const std::shared_ptr<Channel>& ch, std::size_t i) {
    ASSERT_TRUE(server_.wait_for(i + 1));
    server_.at(i)->open();
    ASSERT_TRUE(wait_until([&] { return ch->connected(); }));
  }
  std::vector<std::int16_t> chunk() { return std::vector<std::int16_t>(960, 1000); }

  ~ChannelRuntimeTest() override {
    loop_.stop();
    loop_.join();
  }

  test::TempDir dir_;
  ConfigStore config_;
  test::ManualClock clock_;
  PageLink page_{false, clock_};
  EventLoop loop_{2};  // outlives what holds its executors; stopped first
  AppContext ctx_{config_, page_, clock_, loop_, {"https://x/", "server.example", 443}};
  test::FakeServer server_;
};

TEST_F(ChannelRuntimeTest, ReconnectsTwoSecondsAfterEachCloseWithAFreshLogin) {
  auto ch = make();
  open(ch, 0);
  EXPECT_EQ(server_.at(0)->params().target, "/chan1");
  EXPECT_EQ(server_.at(0)->params().api_key, "k");
  EXPECT_EQ(actions(*server_.at(0)), std::vector<std::string>{"login"});

  test::LogCapture log;
  server_.at(0)->drop();
  ASSERT_TRUE(wait_until([&] { return !ch->connected() && clock_.pending_waits() == 1; }));
  clock_.advance(1.99);
  EXPECT_FALSE(wait_until([&] { return server_.count() > 1; }, std::chrono::milliseconds(50)));
  clock_.advance(0.02);
  open(ch, 1);
  EXPECT_EQ(actions(*server_.at(1)), std::vector<std::string>{"login"});
  EXPECT_EQ(log.count("attempting to reconnect after on_close"), 1);
  EXPECT_EQ(log.count("WebSocket error on channel chan1: dropped by the test"), 1);

  ch->cleanup();
  EXPECT_TRUE(server_.at(1)->ended());
  // No reconnection after cleanup, however long one waits.
  clock_.advance(10);
  EXPECT_FALSE(wait_until([&] { return server_.count() > 2; }, std::chrono::milliseconds(50)));
}

TEST_F(ChannelRuntimeTest, TransmissionOpenAcrossAReconnectionStartsAgainBeforeItsNextPacket) {
  auto ch = make();
  open(ch, 0);
  ch->set_server_ptt_status(true);
  ch->start_transmission("PTT");
  ch->send_audio_packet(chunk(), ch->now());
  server_.at(0)->drop();
  ASSERT_TRUE(wait_until([&] { return !ch->connected(); }));
  ch->send_audio_packet(chunk(), ch->now());  // goes nowhere
  ASSERT_TRUE(wait_until([&] { return clock_.pending_waits() == 1; }));
  clock_.advance(2.1);
  open(ch, 1);
  ch->send_audio_packet(chunk(), ch->now());
  ch->set_server_ptt_status(false);
  ch->stop_transmission();
  ASSERT_TRUE(wait_until([&] { return server_.at(1)->sent().size() == 4; }));
  EXPECT_EQ(actions(*server_.at(0)), (std::vector<std::string>{"login", "tx_start", "p0"}));
  EXPECT_EQ(actions(*server_.at(1)), (std::vector<std::string>{"login", "tx_start", "p0", "tx_end"}));
  ch->cleanup();
}

// Whatever opened it (a held PTT button, or a voice key or feed that had not
// ended yet), a transmission open at cleanup gets its tx_end before the close,
// so nobody listening keeps a half-open transmission.
TEST_F(ChannelRuntimeTest, CleanupEndsAnOpenTransmissionWithTxEndBeforeTheClose) {
  for (bool ptt : {true, false}) {
    SCOPED_TRACE(ptt ? "PTT" : "voice or feed");
    const std::size_t i = server_.count();
    auto ch = make();
    open(ch, i);
    if (ptt) ch->set_server_ptt_status(true);
    ch->start_transmission(ptt ? "PTT" : "4711");
    ch->send_audio_packet(chunk(), ch->now());
    ch->cleanup();
    ch->cleanup();  // twice is fine
    EXPECT_TRUE(server_.at(i)->ended());
    EXPECT_EQ(actions(*server_.at(i)), (std::vector<std::string>{"login", "tx_start", "p0", "tx_end"}));
    EXPECT_FALSE(ch->connected());
  }
}

TEST_F(ChannelRuntimeTest, ChannelReleasedByItsOwnerEndsItsConnection) {
  auto ch = make();
  open(ch, 0);
  std::weak_ptr<Channel> weak = ch;
  ch.reset();
  EXPECT_TRUE(weak.expired());
  ASSERT_TRUE(wait_until([&] { return server_.at(0)->ended(); }));
}

}  // namespace
}  // namespace vemo
