// Random and malformed datagrams at both inputs over real sockets: nothing
// crashes, the receive threads survive and a valid call still goes through.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "datagrams.h"
#include "fake_channel.h"
#include "udp_test_context.h"
#include "sources/rtp_input.h"
#include "sources/trunk_recorder_input.h"
#include "sources/udp_socket_manager.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace vemo {
namespace {

using test::Bytes;
using test::FakeChannel;
using namespace std::chrono_literals;

// Returns the fixed malformed cases, one audio block with an odd byte, and then 1500 random
// datagrams of 0 to 1500 bytes each.
std::vector<Bytes> hostile_simplestream(std::mt19937& rng) {
  std::vector<Bytes> out = {
      Bytes{},
      Bytes{1, 2, 3},
      Bytes{0xFF, 0xFF, 0xFF, 0xFF, '{', '}'},  // length beyond datagram
      test::simplestream(std::string("{\"talkgroup\":100,\"event\":\"\xC3\x28\"}"),
                         {}),                                      // bad UTF-8
      test::simplestream(std::string("{\"talkgroup\":100,"), {}),  // bad JSON
      test::simplestream(std::string("[100]"), {}),                // not an object
      test::simplestream(Json{{"talkgroup", 100}, {"event", 5}}),  // wrong types
      test::simplestream(Json{{"talkgroup", {1}}, {"event", "audio"}}),
      test::simplestream(Json{{"talkgroup", 100}, {"event", "audio"}, {"audio_sample_rate", "x"}},
                         test::tone(480)),
      test::simplestream(Json{{"talkgroup", 100}, {"event", "audio"}, {"audio_sample_rate", 0}},
                         test::tone(480)),
      test::simplestream(Json{{"talkgroup", 100}, {"event", "audio"}, {"audio_sample_rate", 1}},
                         test::tone(480)),
      test::simplestream(Json{{"talkgroup", 100}, {"event", "audio"}, {"audio_sample_rate", -8000}},
                         test::tone(480)),
      test::simplestream(Json{{"talkgroup", 100}, {"event", "call_start"}, {"src", {1}}}),
      test::simplestream(Json{{"talkgroup", 100}, {"event", "call_start"}}),
      test::simplestream(Json{{"talkgroup", 100},
                              {"event", "audio"},
                              {"src", 5},
                              {"patched_talkgroup_tags", {1, 2}},
                              {"audio_sample_rate", 8000}}),
  };
  // One extra byte leaves the audio part with an odd length, so it does not split into whole
  // 16-bit samples.
  Bytes odd = test::audio_block(100, test::tone(480), 16000);
  odd.push_back(7);
  out.push_back(odd);
  std::uniform_int_distribution<int> byte(0, 255), length(0, 1500);
  for (int i = 0; i < 1500; ++i) {
    Bytes d(static_cast<std::size_t>(length(rng)));
    for (auto& b : d) b = static_cast<std::uint8_t>(byte(rng));
    // On every third datagram the length field is set to half the size, but it is stored in a
    // single byte, so the value wraps: a 600-byte datagram gets 300, stored as 44.
    if (i % 3 == 0 && d.size() >= 4) {  // plausible length field, random rest
      d[0] = static_cast<std::uint8_t>(d.size() / 2);
      d[1] = d[2] = d[3] = 0;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Returns fixed cases with bad versions, short type-103 payloads and odd ANIs, then 1500 random
// datagrams.
std::vector<Bytes> hostile_rtp(std::mt19937& rng) {
  std::vector<Bytes> out = {
      Bytes{},
      Bytes{0x80},
      test::rtp(test::mulaw_payload(160), {.version = 0}),
      test::rtp(test::mulaw_payload(160), {.version = 3}),
      test::rtp({}, {.payload_type = 103}),
      test::rtp(Bytes{1, 2}, {.payload_type = 103}),
      test::mindshare(1, "", 5),
      test::mindshare(1, "\xFF\xFE:\xC0", 5),
  };
  // talker("1", "A") is 12 characters; cutting 4 bytes leaves 8, while the length byte still says
  // 12.
  Bytes truncated_ani = test::mindshare(1, test::talker("1", "A"));
  truncated_ani.resize(truncated_ani.size() - 4);
  out.push_back(truncated_ani);
  std::uniform_int_distribution<int> byte(0, 255), length(0, 1500);
  for (int i = 0; i < 1500; ++i) {
    Bytes d(static_cast<std::size_t>(length(rng)));
    for (auto& b : d) b = static_cast<std::uint8_t>(byte(rng));
    // On even i the version bits are set to 2 and the low six flag bits stay random. The payload
    // type is 0 when i is a multiple of 4 and 103 otherwise, so the input's parsing reaches beyond
    // the version check.
    if (i % 2 == 0 && d.size() >= 2) {  // version 2 with random flags and type 0 or 103
      d[0] = static_cast<std::uint8_t>(0x80 | (d[0] & 0x3F));
      d[1] = i % 4 == 0 ? 0 : 103;
    }
    out.push_back(std::move(d));
  }
  return out;
}

TEST(HostileInputTest, InputsSurviveGarbageAndStillCarryACall) {
  test::UdpTestContext context;
  UDPSocketManager& udp = context.udp;
  // Each call returns a port not handed out before, so the two inputs never share one.
  const int tr_port = test::free_udp_port(), rtp_port = test::free_udp_port();

  // This input device makes the trunk recorder input listen on tr_port for talkgroup 100.
  auto tr = std::make_shared<FakeChannel>("tr", Json{{"port", tr_port}, {"talkgroups", {100}}});
  auto tr_input = make_trunk_recorder_input(*tr, context.strand, context.services);
  tr->set_input(tr_input.get());
  // Its own radio channel (priority 0) and priority scanning, so that the
  // simplestream port's activity does not hold it off.
  auto ms = std::make_shared<FakeChannel>(
      "ms", Json{{"scan_mode", "priority_scan"},
                 {"radio_channels", {{{"name", "N"}, {"console_port", rtp_port}}}}});
  auto ms_input = make_rtp_input(*ms, context.strand, context.services);
  ms->set_input(ms_input.get());

  // The fixed seed makes the garbage the same on every run. Both generators draw from this one
  // rng, so their order matters.
  std::mt19937 rng(1234);
  const auto tr_garbage = hostile_simplestream(rng);
  const auto rtp_garbage = hostile_rtp(rng);
  test::LoopbackSender sender;
  // Garbage alternates between the two ports until the longer list runs out.
  for (std::size_t i = 0; i < std::max(tr_garbage.size(), rtp_garbage.size()); ++i) {
    if (i < tr_garbage.size()) sender.send(tr_port, tr_garbage[i]);
    if (i < rtp_garbage.size()) sender.send(rtp_port, rtp_garbage[i]);
    // The sender pauses 1 ms after every 64 pairs.
    if (i % 64 == 0) std::this_thread::sleep_for(1ms);  // let the receive buffers drain
  }
  // Wait until both ports have handled everything that arrived, let them go
  // quiet, then clear what the garbage did.
  auto settled = [&] {
    // Settled means neither port's handled count moved during 200 ms; wait_until calls this
    // repeatedly until it holds.
    const auto a = udp.handled(tr_port), b = udp.handled(rtp_port);
    std::this_thread::sleep_for(200ms);
    return a == udp.handled(tr_port) && b == udp.handled(rtp_port);
  };
  ASSERT_TRUE(test::wait_until(settled, 60s));
  // Lets silence pass, so that the wait below can find both ports inactive.
  context.pass_silence();
  ASSERT_TRUE(
      test::wait_until([&] { return !udp.is_active(tr_port) && !udp.is_active(rtp_port); }, 60s));
  // Events from the garbage are cleared, so the checks below see only the valid call.
  tr->clear_events();
  ms->clear_events();

  // These counts are baselines, so the waits below count only the new datagrams.
  const auto tr_seen = udp.handled(tr_port), ms_seen = udp.handled(rtp_port);
  ASSERT_TRUE(sender.send(tr_port, test::call_start(100, 77)));
  ASSERT_TRUE(sender.send(tr_port, test::audio_block(100, test::tone(960))));
  ASSERT_TRUE(sender.send(tr_port, test::call_end(100)));
  // Waits until all three datagrams (start, audio, end) have been handled.
  ASSERT_TRUE(test::wait_until([&] { return udp.handled(tr_port) >= tr_seen + 3; }, 10s));
  EXPECT_EQ(tr->started_sources(), std::vector<std::string>{"77"});
  // The 960-sample tone is expected to arrive as two 480-sample chunks, sent under source "77".
  EXPECT_EQ(tr->sent_lengths(), (std::vector<std::size_t>{480, 480}));

  // A Stop for the same talker goes first; its events are then cleared, and only the Start that
  // follows is checked.
  ASSERT_TRUE(sender.send(rtp_port, test::mindshare(2, test::talker("5", "Five"))));
  ASSERT_TRUE(test::wait_until([&] { return udp.handled(rtp_port) >= ms_seen + 1; }, 10s));
  ms->clear_events();
  ASSERT_TRUE(sender.send(rtp_port, test::mindshare(1, test::talker("5", "Five"))));
  ASSERT_TRUE(test::wait_until([&] { return udp.handled(rtp_port) >= ms_seen + 2; }, 10s));
  // The expected source joins the radio channel's name and the talker's alias.
  EXPECT_EQ(ms->started_sources(), std::vector<std::string>{"N: Five"});

  // Closing each input must also close its port in the socket manager.
  tr_input->close();
  ms_input->close();
  EXPECT_FALSE(udp.is_open(tr_port));
  EXPECT_FALSE(udp.is_open(rtp_port));
}

// Junk on any port costs its own datagram only, and one log line a second
// with the count of the failures held back: the simplestream port, and the
// console and radio ports of the RTP input.
TEST(HostileInputTest, JunkIsDroppedWithoutPauseAndLoggedOncePerSecond) {
  // The capture starts before the context, so lines logged by the context's threads are caught as
  // well.
  test::LogCapture log;  // before the loop's threads start logging
  test::UdpTestContext context;
  UDPSocketManager& udp = context.udp;
  // One port for simplestream, one for the console and one for the radio of the RTP input.
  const int tr_port = test::free_udp_port(), console = test::free_udp_port(),
            radio = test::free_udp_port();
  auto tr = std::make_shared<FakeChannel>("tr", Json{{"port", tr_port}, {"talkgroups", {100}}});
  auto tr_input = make_trunk_recorder_input(*tr, context.strand, context.services);
  tr->set_input(tr_input.get());
  // The trunk recorder channel uses the test clock, and advancing it is what moves the
  // one-per-second log window below.
  tr->set_clock(&context.clock);
  const Json radios = Json::array({Json{{"name", "N"}, {"console_port", console}},
                                   Json{{"name", "R"}, {"radio_port", radio}}});
  auto ms = std::make_shared<FakeChannel>(
      "ms", Json{{"scan_mode", "priority_scan"}, {"radio_channels", radios}});
  auto ms_input = make_rtp_input(*ms, context.strand, context.services);
  ms->set_input(ms_input.get());

  struct Case {
    int port;
    Bytes junk;
    std::string line;  // how its failures are logged
  };
  // For each port: a junk datagram and the prefix of the line that reports its failures.
  const std::vector<Case> cases = {
      {tr_port, Bytes{0xFF, 0xFF, 0xFF, 0xFF, '{'}, "Error handling trunk recorder audio: "},
      {console, Bytes{0x80}, "Error in UDP receive loop for port " + std::to_string(console)},
      {radio, test::mindshare(1, "", 5),
       "Error in UDP receive loop for port " + std::to_string(radio)},
  };
  test::LoopbackSender sender;
  // Forty failures inside one second must produce exactly one log line.
  constexpr int kJunk = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    const std::string& line = c.line;
    // The lambda captures by reference, so each call scans the log again for the current case's
    // prefix.
    auto lines = [&] {
      std::vector<std::string> out;
      for (const auto& m : log.messages()) {
        if (m.starts_with(line)) out.push_back(m);
      }
      return out;
    };
    // The baseline counts only this case's datagrams.
    const auto seen = udp.handled(c.port);
    for (int i = 0; i < kJunk; ++i) ASSERT_TRUE(sender.send(c.port, c.junk));
    ASSERT_TRUE(test::wait_until([&] { return udp.handled(c.port) >= seen + kJunk; }, 10s));
    EXPECT_EQ(lines().size(), 1u);

    // Advancing 1.1 s passes the one-second window, so the next failure is logged and reports the
    // 39 failures held back (40 sent, 1 logged).
    context.clock.advance(1.1);
    ASSERT_TRUE(sender.send(c.port, c.junk));
    ASSERT_TRUE(test::wait_until([&] { return udp.handled(c.port) >= seen + kJunk + 1; }, 10s));
    const auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_NE(written[1].find("(" + std::to_string(kJunk - 1) +
                              " more failed datagrams since the last report)"),
              std::string::npos)
        << written[1];
    // The port must go quiet before the next case, so its activity does not carry over.
    context.pass_silence();
    ASSERT_TRUE(test::wait_until([&] { return !udp.is_active(c.port); }, 10s));
  }

  // A valid call right behind junk goes through.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(sender.send(console, Bytes{1}));
  // A valid Start sent right behind 30 one-byte junk datagrams on the console port must still
  // start a transmission.
  ASSERT_TRUE(sender.send(console, test::mindshare(1, test::talker("5", "Five"))));
  ASSERT_TRUE(test::wait_until([&] { return !ms->started_sources().empty(); }, 10s));
  EXPECT_EQ(ms->started_sources(), std::vector<std::string>{"N: Five"});

  // Both inputs are closed before the context they use is destroyed.
  tr_input->close();
  ms_input->close();
}

}  // namespace
}  // namespace vemo
