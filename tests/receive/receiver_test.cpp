// The receive logic on fakes, one event at a time: players per sender, shown
// names, the RX time-out, radio keying and hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "receive/ptt_tone.h"
#include "receive/receiver.h"
#include "receive_fixture.h"
#include "support/log_capture.h"

namespace vemo {
namespace {

using test::ReceiveWorld;
using test::Sender;

// Builds the sender's control message for channel "ch1" and passes it through
// parse_received_control, so every control event in these tests takes the same parsing step as
// received input. Without a name the message carries none.
ReceivedControl control(const Sender& s, const std::string& action, std::optional<std::string> name = {}) {
  return parse_received_control(s.control(action, "ch1", std::move(name)));
}

TEST(Receiver, TwoSendersPlayOnTwoStreamsAndBothNamesShow) {
  ReceiveWorld w;
  Receiver rx(w.context());
  // Player keys read as first argument, channel, second argument, as the expected "1:ch1:100"
  // shows. b's third argument makes it the 8 kHz sender that the comment below refers to.
  Sender a(1, 100), b(2, 200, 8000);
  rx.handle_control(control(a, "tx_start", "Alice"));
  rx.handle_control(control(b, "tx_start", "Bob"));
  rx.handle_audio(a.packet());
  rx.handle_audio(b.packet());

  auto opens = w.audio.opens();
  // Each player gets its own output stream (input false) on device 1 at 16000 Hz, mono, with 960
  // frames per buffer: 960 / 16000 = 60 ms, one packet's worth.
  ASSERT_EQ(opens.size(), 2u);
  for (const auto& o : opens) {
    EXPECT_FALSE(o.input);
    EXPECT_EQ(o.device, 1);
    EXPECT_EQ(o.rate, 16000);
    EXPECT_EQ(o.frames, 960);
    EXPECT_EQ(o.channels, 1);
  }
  // An 8 kHz sender's 60 ms decode into 960 samples too.
  auto writes = w.audio_writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].size(), 960u);
  EXPECT_EQ(writes[1].size(), 960u);
  // The shown name is recorded on every change as "RX: " followed by the active names joined by ",
  // " in tx_start order, so after Bob starts it reads "RX: Alice, Bob".
  EXPECT_EQ(w.recorder.sender_names(), (std::vector<std::string>{"RX: Alice", "RX: Alice, Bob"}));
  EXPECT_EQ(rx.snapshot().player_keys, (std::vector<std::string>{"1:ch1:100", "2:ch1:200"}));

  // Alice's tx_end closes her stream (one close) and drops her from the shown names, while Bob
  // keeps playing.
  rx.handle_control(control(a, "tx_end", "Alice"));
  EXPECT_EQ(w.recorder.sender_names().back(), "RX: Bob");
  EXPECT_EQ(w.audio.stream_closes(), 1);
  // A packet after its tx_end builds a new player in the same place.
  rx.handle_audio(a.packet());
  // The third open is Alice's new player. The key list is unchanged because the ended key stays
  // listed and the new player reuses it.
  EXPECT_EQ(w.audio.opens().size(), 3u);
  EXPECT_EQ(rx.snapshot().player_keys, (std::vector<std::string>{"1:ch1:100", "2:ch1:200"}));
}

TEST(Receiver, TxEndOfAnUnknownSenderClosesNothingAndShowsTheRest) {
  ReceiveWorld w;
  Receiver rx(w.context());
  Sender a(1, 100), ghost(9, 9);
  rx.handle_control(control(a, "tx_start", "Alice"));
  rx.handle_control(control(ghost, "tx_end", "Ghost"));
  EXPECT_EQ(w.audio.stream_closes(), 0);
  // An unknown sender's tx_end still records a name update, with the same text, as the second
  // entry shows.
  EXPECT_EQ(w.recorder.sender_names(), (std::vector<std::string>{"RX: Alice", "RX: Alice"}));
  // Packets without any tx_start play, and show no name.
  Sender quiet(3, 300);
  // A sender with no tx_start gets a player and one write, but its name never shows, since names
  // come only from tx_start.
  rx.handle_audio(quiet.packet());
  EXPECT_EQ(w.audio_writes().size(), 1u);
  EXPECT_EQ(rx.sender_name_text(), "RX: Alice");
}

TEST(Receiver, TimeoutRemovesEveryPlayerAndClearsTheNames) {
  ReceiveWorld w;
  Receiver rx(w.context());
  Sender a(1, 100), b(2, 200);
  rx.handle_control(control(a, "tx_start", "Alice"));
  rx.handle_audio(a.packet());
  rx.handle_audio(b.packet());
  // b's tx_end closes b's stream at once, yet b's key stays in the player list until the time-out
  // removes it.
  rx.handle_control(control(b, "tx_end"));  // an ended entry counts too

  test::LogCapture log;
  // After 0.7 s without audio the check changes nothing and logs nothing. The deadline reported by
  // next_timeout lies before 0.8 s, which the next step passes.
  w.clock.advance(0.7);
  rx.check_audio_timeout();
  EXPECT_EQ(rx.snapshot().player_keys.size(), 2u);
  EXPECT_TRUE(log.messages().empty());
  ASSERT_TRUE(rx.next_timeout());

  w.clock.advance(0.1);
  EXPECT_GT(w.clock.now(), *rx.next_timeout());
  rx.check_audio_timeout();
  EXPECT_TRUE(rx.snapshot().player_keys.empty());
  // There are two closes in all: b's at its tx_end and a's here. That is why the log names only
  // 1:ch1:100.
  EXPECT_EQ(w.audio.stream_closes(), 2);
  EXPECT_EQ(w.recorder.sender_names().back(), "");
  // The order matters: the name is cleared first, then comes one line per player that still has a
  // stream, then the closing line.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "Cleared sender name for channel ch1 due to RX audio timeout.",
                "RX audio timeout on channel ch1. Cleaning up all active AudioPlayers as a precaution.",
                "Cleaned AudioPlayer stream for 1:ch1:100 on channel ch1 due to global timeout.",
                "Finished cleaning AudioPlayers for channel ch1 after RX timeout."}));
  // Nothing left to do: no deadline, and further checks stay quiet.
  EXPECT_FALSE(rx.next_timeout());
  // With no players left, even a 5 s gap adds no log lines: the count stays at four.
  w.clock.advance(5);
  rx.check_audio_timeout();
  EXPECT_EQ(log.messages().size(), 4u);
}

TEST(Receiver, GpioKeysExactlyWhileAnotherMemberPlays) {
  // gpio_record() with no arguments gives a working HID keying setup. levels() lists each pin
  // level written, in order.
  ReceiveWorld w(test::gpio_record());
  Receiver rx(w.context());
  Sender a(1, 100), b(2, 200);
  using L = std::vector<int>;

  rx.handle_control(control(a, "tx_start", "Alice"));
  EXPECT_EQ(w.hid.levels(), L{1});
  EXPECT_TRUE(rx.snapshot().radio_ptt_status);
  // Repeated packets and a second sender don't write the pin again while it is already keyed.
  for (int i = 0; i < 5; ++i) rx.handle_audio(a.packet());
  rx.handle_audio(b.packet());
  EXPECT_EQ(w.hid.levels(), L{1});  // keyed once, not per packet
  rx.handle_control(control(a, "tx_end"));
  EXPECT_EQ(w.hid.levels(), L{1});  // b still plays
  rx.handle_control(control(b, "tx_end"));
  // The pin drops only when the last active sender ends.
  EXPECT_EQ(w.hid.levels(), (L{1, 0}));
  EXPECT_FALSE(rx.snapshot().radio_ptt_status);

  // Audio alone keys the radio, and the time-out after 0.8 s releases it, adding 1 and then 0.
  rx.handle_audio(a.packet());  // first packet, no tx_start
  w.clock.advance(0.8);
  rx.check_audio_timeout();
  EXPECT_EQ(w.hid.levels(), (L{1, 0, 1, 0}));

  rx.handle_audio(a.packet());
  // Unlike close, connection_changed writes 0 every time, even when the pin is already low, so two
  // calls add 0, 0 after the packet's 1.
  rx.connection_changed();
  rx.connection_changed();  // every open, error and close drives the pin low
  EXPECT_EQ(w.hid.levels(), (L{1, 0, 1, 0, 1, 0, 0}));

  rx.handle_audio(a.packet());
  // The second close writes nothing: only one 0 follows the packet's 1.
  rx.close();
  rx.close();
  EXPECT_EQ(w.hid.levels(), (L{1, 0, 1, 0, 1, 0, 0, 1, 0}));
  // Every write targets the same device. Its report is one of two fixed byte patterns, picked by
  // the third byte, so key and release writes differ only there.
  for (const auto& write : w.hid.writes()) {
    EXPECT_EQ(write.vid, 0x0d8c);
    EXPECT_EQ(write.pid, 0x000c);
    EXPECT_EQ(write.report, write.report[2] ? (std::vector<std::uint8_t>{0, 0, 4, 4, 0})
                                            : (std::vector<std::uint8_t>{0, 0, 0, 4, 0}));
  }
}

TEST(Receiver, BadGpioSettingsAreOneLogLineAndNoKeying) {
  test::LogCapture log;
  // Pin 12 is outside 1-8, so the constructor logs one line and keying stays off for every later
  // event, while audio still plays.
  ReceiveWorld w(test::gpio_record(0x0d8c, 0x000c, 12));
  Receiver rx(w.context());
  EXPECT_EQ(log.count("Channel ch1: GPIO keying is off: 'ptt_pin' 12 is outside 1-8 in radio_data_connection"), 1);
  Sender a(1, 100);
  rx.handle_control(control(a, "tx_start", "Alice"));
  rx.handle_audio(a.packet());
  rx.connection_changed();
  rx.close();
  EXPECT_TRUE(w.hid.writes().empty());
  EXPECT_EQ(w.audio_writes().size(), 1u);
}

TEST(Receiver, ToneKeysWithOneBurstPerPacketOnATwoChannelStream) {
  // Tone keying uses no HID writes. Instead a tone is written on tx_start and again with each
  // packet.
  ReceiveWorld w(Json{{"ptt_method", "Tone"}});
  Receiver rx(w.context());
  Sender a(1, 100);
  rx.handle_control(control(a, "tx_start", "Alice"));
  for (int i = 0; i < 3; ++i) rx.handle_audio(a.packet());
  EXPECT_EQ(w.tone_writes(), 4);  // tx_start and each packet
  auto opens = w.audio.opens();
  // The PTT stream is opened first, with two channels, on the same device and rate as playback.
  // The second open is the player.
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].channels, 2);  // the PTT stream, first
  EXPECT_EQ(opens[0].device, 1);
  EXPECT_EQ(opens[0].rate, 16000);
  EXPECT_EQ(w.audio.writes()[0], generate_sine_wave_1khz_60ms());
  // Ending the transmission and a connection change both release the radio without writing any
  // tone.
  rx.handle_control(control(a, "tx_end"));
  rx.connection_changed();
  EXPECT_EQ(w.tone_writes(), 4);  // a release writes nothing
  EXPECT_FALSE(rx.radio_keyed());
  EXPECT_TRUE(w.hid.writes().empty());
}

TEST(Receiver, CloseLogsEachPlayerAndIsIdempotent) {
  ReceiveWorld w;
  Receiver rx(w.context());
  Sender a(1, 100), b(2, 200);
  rx.handle_audio(a.packet());
  rx.handle_audio(b.packet());
  test::LogCapture log;
  // Each player logs its stream close and then its decoder release, in key order, followed by two
  // channel-wide lines. The second close adds nothing, so the list stays at six.
  rx.close();
  rx.close();
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"AudioPlayer stream closed for player 1:ch1:100 on channel ch1.",
                                      "Opus decoder released for player 1:ch1:100 on channel ch1.",
                                      "AudioPlayer stream closed for player 2:ch1:200 on channel ch1.",
                                      "Opus decoder released for player 2:ch1:200 on channel ch1.",
                                      "All AudioPlayers cleaned for channel ch1.",
                                      "Playback audio released for channel ch1."}));
  EXPECT_EQ(w.audio.stream_closes(), 2);
  // After close, audio opens no stream at all.
  rx.handle_audio(a.packet());  // nothing after close
  EXPECT_EQ(w.audio.opens().size(), 2u);
}

TEST(Receiver, HostileMessagesChangeNothingElse) {
  ReceiveWorld w(test::gpio_record());
  Receiver rx(w.context());
  Sender a(1, 100);
  rx.handle_control(control(a, "tx_start", "Alice"));
  rx.handle_audio(a.packet());
  const auto before = rx.snapshot();
  const auto hid_before = w.hid.writes().size();

  test::LogCapture log;
  // Advancing 0.5 s first makes any update of last_audio_time visible. A malformed 10-byte message
  // must leave it as it was.
  w.clock.advance(0.5);
  rx.handle_audio(std::vector<std::uint8_t>(10, 0xFF));
  EXPECT_TRUE(log.any_starts_with("Error handling audio data: audio message of 10 bytes"));
  EXPECT_EQ(rx.snapshot().last_audio_time, before.last_audio_time);

  // Undecodable Opus from a known sender: logged, dropped, nothing keyed.
  const std::vector<std::uint8_t> undecodable = {0xFF, 0xFF, 0xFF};
  // This is packet id 9 from the known sender 1/100, with a payload the Opus decoder rejects. The
  // error is logged, and there is no player change, no pin write and no audio write.
  auto junk = test::audio_message(1, 100, 9, undecodable);
  rx.handle_audio(junk);
  EXPECT_TRUE(log.any_starts_with("Error handling audio data: opus_decode:"));
  EXPECT_EQ(rx.snapshot().player_keys, before.player_keys);
  EXPECT_EQ(w.hid.writes().size(), hid_before);
  EXPECT_EQ(w.audio_writes().size(), 1u);

  // Other types are ignored.
  Json two = a.control("tx_end", "ch1");
  // A control whose type is 2 is ignored: the radio stays keyed and nothing closes. The next
  // packet still plays, giving the second write.
  two["type"] = 2;
  rx.handle_control(parse_received_control(two));
  EXPECT_TRUE(rx.radio_keyed());
  EXPECT_EQ(w.audio.stream_closes(), 0);
  rx.handle_audio(a.packet());
  EXPECT_EQ(w.audio_writes().size(), 2u);
}

TEST(Receiver, HundredThousandSendersAreBounded) {
  ReceiveWorld w;
  Receiver rx(w.context());
  Sender a(1, 100);
  const auto first = a.packet();
  // Drops the 14-byte header of a real packet and keeps only its Opus payload, which audio_message
  // wraps with new ids.
  const std::vector<std::uint8_t> opus(first.begin() + 14, first.end());
  test::LogCapture log;
  for (std::uint32_t i = 0; i < 100'000; ++i) {
    // Each i is a new member id, so every message would be a new sender. Players and opens stop at
    // kMaxSenders, and the limit is warned about once.
    rx.handle_audio(test::audio_message(i, static_cast<std::uint16_t>(i), 0, opus));
  }
  EXPECT_EQ(rx.snapshot().player_keys.size(), Receiver::kMaxSenders);
  EXPECT_EQ(w.audio.opens().size(), Receiver::kMaxSenders);
  int warnings = 0;
  for (const auto& m : log.messages()) warnings += m.find("senders at once") != std::string::npos;
  EXPECT_EQ(warnings, 1);
  // The time-out frees the room again.
  w.clock.advance(1);
  rx.check_audio_timeout();
  rx.handle_audio(test::audio_message(500'000, 1, 0, opus));
  EXPECT_EQ(rx.snapshot().player_keys.size(), 1u);
}

TEST(Receiver, APlayerThatCannotBeBuiltIsRetriedWithBackOff) {
  ReceiveWorld w;
  Receiver rx(w.context());
  Sender a(1, 100);
  // While opens fail, each failed attempt sets a delay before the next one: 0.5 s after the first,
  // then 1 s.
  w.audio.set_fail_open(true);
  test::LogCapture log;
  auto failures = [&] {
    int n = 0;
    for (const auto& m : log.messages()) n += m.starts_with("error creating audio player on audio packet");
    return n;
  };
  for (int i = 0; i < 5; ++i) rx.handle_audio(a.packet());  // within 0.5 s: one attempt
  EXPECT_EQ(failures(), 1);
  // At 0.6 s the first 0.5 s delay has passed, so one more attempt fails; the other four packets
  // are skipped.
  w.clock.advance(0.6);
  for (int i = 0; i < 5; ++i) rx.handle_audio(a.packet());
  EXPECT_EQ(failures(), 2);
  w.clock.advance(0.6);  // the second delay is 1 s
  // At 1.2 s only 0.6 s have passed since the second failure, under the 1 s delay, so no attempt
  // is made.
  rx.handle_audio(a.packet());
  EXPECT_EQ(failures(), 2);
  w.audio.set_fail_open(false);
  w.clock.advance(0.5);
  // At 1.7 s, 1.1 s after the second failure, the open is attempted and succeeds: there is no new
  // failure and there is one write.
  rx.handle_audio(a.packet());
  EXPECT_EQ(failures(), 2);
  EXPECT_EQ(w.audio_writes().size(), 1u);
}

TEST(Receiver, OutputIsFoundByNameAndTheIndexWrittenBack) {
  ReceiveWorld w;
  // The configuration holds id 7 with the name "Speakers". The device is looked up by that name,
  // found at index 1, and id 1 is written back.
  w.config.write([](Json& d) { d["channels"]["ch1"]["output_device"] = {{"id", 7}, {"name", "Speakers"}}; });
  Receiver rx(w.context());
  Sender a(1, 100);
  rx.handle_audio(a.packet());
  ASSERT_EQ(w.audio.opens().size(), 1u);
  EXPECT_EQ(w.audio.opens()[0].device, 1);
  EXPECT_EQ(w.config.channel_value("ch1", "output_device"), (Json{{"id", 1}, {"name", "Speakers"}}));
}

// rx_jitter_ms: a new sender's playback starts with that much silence, a gap of
// up to three packet ids is filled by loss concealment, and a packet older
// than one already played is dropped. Without it (or with a bad value) every
// packet plays as it arrives.
TEST(Receiver, JitterCushionConcealsGapsAndDropsLatePackets) {
  struct Case {
    Json rx_jitter_ms;
    std::vector<std::size_t> write_sizes;
    bool warned;
  };
  // With 100 ms the writes are: 1600 zero samples first (100 ms at 16000 Hz), then ids 0 and 1,
  // two concealed frames for ids 2 and 3, then 4. The late 3 and the repeated 4 are dropped. Id 9
  // follows a gap of four ids, too long to conceal, so it plays without filler.
  const std::vector<Case> cases = {
      {100, {1600, 960, 960, 960, 960, 960, 960}, false},  // cushion, 0, 1, two concealed, 4, 9
      {Json(), {960, 960, 960, 960, 960, 960}, false},     // absent: 0, 1, 4, 3, 4, 9 all play
      {0, {960, 960, 960, 960, 960, 960}, false},
      {-5, {960, 960, 960, 960, 960, 960}, true},
      {"100", {960, 960, 960, 960, 960, 960}, true},
      {5000, {960, 960, 960, 960, 960, 960}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rx_jitter_ms.dump());
    test::LogCapture log;
    // A null case leaves rx_jitter_ms out of the channel settings entirely.
    ReceiveWorld w(c.rx_jitter_ms.is_null() ? Json::object() : Json{{"rx_jitter_ms", c.rx_jitter_ms}});
    Receiver rx(w.context());
    Sender a(1, 100);
    for (std::uint16_t id : {0, 1, 4, 3, 4, 9}) {
      a.next_id = id;
      rx.handle_audio(a.packet());
    }
    std::vector<std::size_t> sizes;
    for (const auto& write : w.audio_writes()) sizes.push_back(write.size());
    EXPECT_EQ(sizes, c.write_sizes);
    if (c.write_sizes.front() == 1600) {
      const auto writes = w.audio_writes();
      EXPECT_TRUE(std::all_of(writes[0].begin(), writes[0].end(), [](std::int16_t v) { return v == 0; }));
    }
    EXPECT_EQ(log.contains("Channel ch1: rx_jitter_ms must be a number from 0 to 1000; received audio plays "
                           "on arrival"),
              c.warned);
  }
}

// The parameter says whether the stream open fails.
class PulseSinkTest : public ::testing::TestWithParam<bool> {};

// PULSE_SINK is set for the open only and restored, also when the open fails.
TEST_P(PulseSinkTest, SinkIsSetForTheOpenAndRestored) {
  const bool fail = GetParam();
  ::unsetenv("PULSE_SINK");
  ReceiveWorld w;
  int pulse = w.audio.add_device("pulse", 1, 1);
  w.config.write([&](Json& d) {
    // A null pulse_sink_name makes the receiver use "default", as both the log and the recorded
    // pulse_env show.
    d["channels"]["ch1"]["output_device"] = {{"id", pulse}, {"name", "pulse - default"}, {"pulse_sink_name", nullptr}};
  });
  w.audio.set_fail_open(fail);
  Receiver rx(w.context());
  Sender a(1, 100);
  test::LogCapture log;
  rx.handle_audio(a.packet());
  // The variable is removed again after the open, on success and on failure alike.
  EXPECT_EQ(std::getenv("PULSE_SINK"), nullptr);
  EXPECT_TRUE(log.contains("PULSE_SINK default"));
  if (!fail) {
    ASSERT_EQ(w.audio.opens().size(), 1u);
    EXPECT_EQ(w.audio.opens()[0].pulse_env, "default");
    EXPECT_EQ(w.audio.opens()[0].device, pulse);
  }
  ::setenv("PULSE_SINK", "before", 1);
  w.clock.advance(10);
  rx.handle_audio(a.packet());
  EXPECT_STREQ(std::getenv("PULSE_SINK"), "before");
  ::unsetenv("PULSE_SINK");
}

// Names the two cases Succeeds and Fails.
INSTANTIATE_TEST_SUITE_P(OpenResult, PulseSinkTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fails" : "Succeeds"; });

}  // namespace
}  // namespace vemo
