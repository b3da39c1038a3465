// The transmitter on its own: a sink that records what would go to the
// server, the manual clock for the delay, no TLS.
#include "channel/transmitter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/event_loop.h"
#include "base/page_link.h"
#include "channel/messages.h"
#include "support/manual_clock.h"
#include "support/wait.h"

namespace vemo {
namespace {

using test::wait_until;

// Produces a sawtooth of period 40 samples, rising from -8000 to 7600 in steps of 400, so the
// encoder gets input that is not silent.
std::vector<std::int16_t> tone(std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>((i % 40) * 400 - 8000);
  return out;
}

// be16 and be32 read a big-endian 16-bit or 32-bit packet field starting at byte offset at.
std::uint16_t be16(const std::vector<std::uint8_t>& d, std::size_t at) {
  return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}
std::uint32_t be32(const std::vector<std::uint8_t>& d, std::size_t at) {
  return (std::uint32_t(d[at]) << 24) | (std::uint32_t(d[at + 1]) << 16) |
         (std::uint32_t(d[at + 2]) << 8) | std::uint32_t(d[at + 3]);
}

class TransmitterTest : public ::testing::Test {
 protected:
  // Builds a transmitter at 16 kHz whose sink records each message with the manual clock's time
  // and accepts it. The source-name provider returns source_name_, the configured fallback name.
  void make(double delay = 0, Json source_name = nullptr) {
    TransmitterSettings s;
    s.channel_id = "ch";
    s.sample_rate = 16000;
    s.delay_seconds = delay;
    s.client_random_id = 4321;
    source_name_ = std::move(source_name);
    tx_ = std::make_unique<Transmitter>(
        s,
        [this](WireMessage m) {
          std::lock_guard l(mutex_);
          sent_.push_back({clock_.now(), std::move(m)});
          return true;
        },
        [this] { return source_name_; }, page_, clock_, call_, loop_.make_strand(), owner_);
  }
  struct Sent {
    double time;
    WireMessage message;
  };
  std::vector<Sent> sent() {
    std::lock_guard l(mutex_);
    return sent_;
  }
  // "start"/"end" for control messages, "p<id>" for packets.
  std::vector<std::string> summary() {
    std::vector<std::string> out;
    for (const Sent& s : sent()) {
      if (auto* text = std::get_if<std::string>(&s.message)) {
        out.push_back(Json::parse(*text)["action"] == "tx_start" ? "start" : "end");
      } else {
        // Bytes 12 to 13 of a packet hold its packet id.
        out.push_back("p" + std::to_string(be16(std::get<1>(s.message), 12)));
      }
    }
    return out;
  }
  Json control(std::size_t i) { return Json::parse(std::get<std::string>(sent().at(i).message)); }

  // Stopping and joining the loop first keeps queued tasks from running while the members they use
  // are destroyed.
  ~TransmitterTest() override {
    loop_.stop();
    loop_.join();
  }

  test::ManualClock clock_;
  EventLoop loop_{1};  // outlives what holds its executors; stopped first
  PageLink page_{false, clock_};
  CallState call_;
  std::shared_ptr<int> owner_ = std::make_shared<int>(0);
  Json source_name_;
  std::mutex mutex_;
  std::vector<Sent> sent_;
  std::unique_ptr<Transmitter> tx_;
};

TEST_F(TransmitterTest, TransmissionIsStartPacketsEndWithItsOwnKeyAndIds) {
  make();
  // A start before on_connection_open sends nothing, and a start while a transmission is already
  // open is ignored.
  tx_->start("ignored: not connected");
  EXPECT_TRUE(sent().empty());
  tx_->on_connection_open();
  tx_->start("Unit 7");
  tx_->start("ignored: already open");
  // 960 samples at 16 kHz is a 60 ms frame; each frame becomes one packet, with ids 0, 1 and 2.
  for (int i = 0; i < 3; ++i) tx_->send(tone(960), clock_.now());
  tx_->send(tone(333), clock_.now());  // no Opus frame length: not sent, id kept
  tx_->stop();
  tx_->stop();  // nothing open: nothing sent
  EXPECT_EQ(summary(), (std::vector<std::string>{"start", "p0", "p1", "p2", "end"}));
  EXPECT_EQ(control(0)["sourceName"], "Unit 7");
  EXPECT_EQ(control(4)["startTimeKey"], control(0)["startTimeKey"]);
  const auto packet = std::get<1>(sent()[1].message);
  // The packet begins with 1, carries the client random id 4321 at bytes 6 to 7, and carries the
  // transmission's start time key at bytes 8 to 11.
  EXPECT_EQ(be16(packet, 0), 1);
  EXPECT_EQ(be16(packet, 6), 4321);
  EXPECT_EQ(be32(packet, 8), control(0)["startTimeKey"].get<std::uint32_t>());

  clock_.advance(10);
  // Ten seconds later, the new transmission gets a new key and its packet ids restart at 0. With
  // no name given or configured, the source name is "0".
  tx_->start();
  tx_->send(tone(320), clock_.now());  // 20 ms frames are fine
  tx_->stop();
  EXPECT_EQ(summary().size(), 8u);
  EXPECT_EQ(control(5)["sourceName"], "0");  // no name given or configured
  EXPECT_NE(control(5)["startTimeKey"], control(0)["startTimeKey"]);
  EXPECT_EQ(be16(std::get<1>(sent()[6].message), 12), 0);
}

TEST_F(TransmitterTest, ConfiguredSourceNameStandsInForAnEmptyOne) {
  // An empty name falls back to the configured one; a number is written as text, and null gives
  // "0".
  for (const auto& [configured, expected] : std::vector<std::pair<Json, std::string>>{
           {"Dispatch", "Dispatch"}, {42, "42"}, {nullptr, "0"}}) {
    sent_.clear();
    make(0, configured);
    tx_->on_connection_open();
    tx_->start("");
    EXPECT_EQ(control(0)["sourceName"], expected);
  }
}

TEST_F(TransmitterTest, DelayedMessagesLeaveInOrderWhenDue) {
  // With a 2 s delay, every message is held until its own time plus 2 s. Here that is the start at
  // t0, packets at t0+0.06, t0+0.12 and t0+0.18, and the end at t0+0.18.
  make(2.0);
  tx_->on_connection_open();
  const double t0 = clock_.now();
  tx_->start("late");
  for (int i = 0; i < 3; ++i) {
    clock_.advance(0.06);
    tx_->send(tone(960), clock_.now());
  }
  tx_->stop();
  EXPECT_TRUE(sent().empty());
  clock_.advance(2.0 - 0.18 - 0.001);  // the start is 1 ms short of due
  EXPECT_FALSE(wait_until([&] { return !sent().empty(); }, std::chrono::milliseconds(50)));
  // At t0 + 2.0 only the start is due. By t0 + 2.2 the last entry (t0 + 2.18) is due too, so all
  // five have gone, in order.
  clock_.set(t0 + 2.0);
  ASSERT_TRUE(wait_until([&] { return sent().size() == 1; }));
  clock_.set(t0 + 2.2);
  ASSERT_TRUE(wait_until([&] { return sent().size() == 5; }));
  EXPECT_EQ(summary(), (std::vector<std::string>{"start", "p0", "p1", "p2", "end"}));
  for (const Sent& s : sent()) EXPECT_GE(s.time, t0 + 2.0);
}

TEST_F(TransmitterTest, DelayedEntriesOfALostConnectionAreDropped) {
  make(1.0);
  tx_->on_connection_open();
  tx_->start("a");
  tx_->send(tone(960), clock_.now());
  // Losing the connection drops whatever was still delayed, so nothing leaves even after those old
  // entries become due on the new connection.
  tx_->on_connection_lost();
  clock_.advance(1.5);
  tx_->on_connection_open();
  clock_.advance(1.5);
  EXPECT_FALSE(wait_until([&] { return !sent().empty(); }, std::chrono::milliseconds(50)));
}

TEST_F(TransmitterTest, TransmissionOpenAcrossAReconnectionStartsAgainOnTheNewConnection) {
  make();
  tx_->on_connection_open();
  tx_->start("held PTT");
  tx_->send(tone(960), clock_.now());
  tx_->send(tone(960), clock_.now());
  tx_->on_connection_lost();
  tx_->send(tone(960), clock_.now());  // nowhere to go
  clock_.advance(3);
  // The open transmission survives the reconnection. The next packet follows a fresh tx_start with
  // a new key and ids from 0, and the end carries that new key.
  tx_->on_connection_open();
  EXPECT_TRUE(tx_->is_transmitting());
  tx_->send(tone(960), clock_.now());
  tx_->stop();
  EXPECT_EQ(summary(), (std::vector<std::string>{"start", "p0", "p1", "start", "p0", "end"}));
  EXPECT_EQ(control(3)["sourceName"], "held PTT");
  EXPECT_NE(control(3)["startTimeKey"], control(0)["startTimeKey"]);
  EXPECT_EQ(control(5)["startTimeKey"], control(3)["startTimeKey"]);
  EXPECT_EQ(be32(std::get<1>(sent()[4].message), 8), control(3)["startTimeKey"].get<std::uint32_t>());
}

TEST_F(TransmitterTest, StopWithoutAConnectionEndsTheTransmissionQuietly) {
  make();
  tx_->on_connection_open();
  tx_->start("call");
  call_.set_current_talkgroup(100);
  tx_->on_connection_lost();
  // A stop without a connection ends the transmission and clears the call's current talkgroup,
  // without sending tx_end.
  tx_->stop();
  EXPECT_FALSE(tx_->is_transmitting());
  EXPECT_FALSE(call_.current_talkgroup());
  // Reconnected, stopped before any packet: no tx_end for a start this
  // connection never saw, and the next transmission starts cleanly.
  tx_->on_connection_open();
  tx_->start("next");
  tx_->on_connection_lost();
  tx_->on_connection_open();
  tx_->stop();
  tx_->start("third");
  // The three starts are "call", "next" and "third". "next" lost its connection and was stopped
  // before any packet on the new one, so it sent neither a second start nor an end.
  EXPECT_EQ(summary(), (std::vector<std::string>{"start", "start", "start"}));
}

TEST_F(TransmitterTest, ReleasedTransmitterSendsNothing) {
  make(0.5);
  tx_->on_connection_open();
  tx_->start("x");
  // After release, neither new packets nor the start still held in the 0.5 s delay are sent, and
  // the encoder is gone.
  tx_->release();
  tx_->send(tone(960), clock_.now());
  clock_.advance(1);
  EXPECT_FALSE(wait_until([&] { return !sent().empty(); }, std::chrono::milliseconds(50)));
  EXPECT_FALSE(tx_->has_encoder());
}

TEST(OpusEncoderTest, ComplexityIsCheckedAndHonoured) {
  // Complexity 0 to 10 is accepted and 11 throws. Both the lowest and highest complexity still
  // encode 60 ms of tone to a non-empty frame.
  EXPECT_NO_THROW(OpusEncoder(8000, 0));
  EXPECT_NO_THROW(OpusEncoder(16000, 10));
  EXPECT_THROW(OpusEncoder(16000, 11), std::runtime_error);
  OpusEncoder low(16000, 1), high(16000, 10);
  auto pcm = tone(960);
  EXPECT_GT(low.encode(pcm).size(), 0u);
  EXPECT_GT(high.encode(pcm).size(), 0u);
}

TEST(DelayBufferTest, TakesOnlyDueEntriesInOrder) {
  struct Case {
    double now;
    std::size_t taken;
  };
  // An entry is due when its time plus the 1 s delay is at most now. At 10.9 none is due; at 11.0
  // only "a"; at 11.05 also the 10.05 entry; at 12.0 all three.
  for (const Case& c : {Case{10.9, 0}, Case{11.0, 1}, Case{11.05, 2}, Case{12.0, 3}}) {
    DelayBuffer buffer;
    buffer.append({10.0, std::string("a")});
    buffer.append({10.05, std::vector<std::uint8_t>{1}});
    buffer.append({10.5, std::string("c")});
    std::vector<DelayBuffer::Entry> out;
    buffer.take_due(c.now, 1.0, out);
    EXPECT_EQ(out.size(), c.taken) << c.now;
    EXPECT_EQ(buffer.size(), 3 - c.taken);
    if (!out.empty()) {
      EXPECT_EQ(std::get<std::string>(out[0].message), "a");
    }
  }
  // Order beats time: an entry never overtakes one appended before it.
  DelayBuffer out_of_order;
  out_of_order.append({10.5, std::string("first")});
  out_of_order.append({10.0, std::string("second")});
  std::vector<DelayBuffer::Entry> taken;
  // "first" is due only at 11.5, so at 11.2 it holds back "second", even though "second" has been
  // due since 11.0.
  out_of_order.take_due(11.2, 1.0, taken);
  EXPECT_TRUE(taken.empty());

  DelayBuffer buffer;
  buffer.append({1.0, std::string("t")});
  buffer.append({2.0, std::vector<std::uint8_t>{1, 2}});
  // state() lists each entry as its time, its text (null for bytes) and its kind. oldest_time() is
  // the time of the first entry.
  EXPECT_EQ(buffer.state(), Json::parse(R"([[1.0, "t", "string"], [2.0, null, "bytes"]])"));
  EXPECT_EQ(buffer.oldest_time(), 1.0);
}

}  // namespace
}  // namespace vemo
