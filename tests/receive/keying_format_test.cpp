// The byte- and value-exact pieces: CM108 reports, the PTT tone, GPIO
// settings, the received packet header and control fields, the player key.
#include <gtest/gtest.h>

#include <cstring>

#include "receive/gpio_keying.h"
#include "receive/ptt_tone.h"
#include "receive/received_messages.h"
#include "receive_fixture.h"

namespace vemo {
namespace {

using Report = std::array<std::uint8_t, 5>;

// The five-byte report puts the pin's level bit in byte 2 and the same bit in byte 3 as the mask
// of pins to change, so pin p is bit 1 << (p - 1). Pin 8 gives 0x80, and state 0 clears byte 2 but
// keeps the mask.
TEST(Cm108Report, SetsOnlyTheAddressedPin) {
  struct Case {
    int pin, state;
    Report bytes;
  };
  for (const Case& c : std::vector<Case>{{3, 1, {0, 0, 0x04, 0x04, 0}},
                                         {3, 0, {0, 0, 0x00, 0x04, 0}},
                                         {8, 1, {0, 0, 0x80, 0x80, 0}},
                                         {1, 1, {0, 0, 0x01, 0x01, 0}},
                                         {1, 0, {0, 0, 0x00, 0x01, 0}}}) {
    EXPECT_EQ(cm108_gpio_report(c.pin, c.state), c.bytes) << "pin " << c.pin << " state " << c.state;
  }
}

TEST(Cm108Report, BadPinOrStateFailsAndWritesNothing) {
  struct Case {
    int pin, state;
    const char* message;
  };
  test::FakeHid hid;
  for (const Case& c : std::vector<Case>{{0, 1, "GPIO number 0 must be in the range 1-8."},
                                         {9, 1, "GPIO number 9 must be in the range 1-8."},
                                         {3, 2, "GPIO state 2 must be 0 or 1."}}) {
    try {
      set_gpio_pin(&hid, 1, 2, c.pin, c.state);
      ADD_FAILURE() << "no failure for pin " << c.pin << " state " << c.state;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // All three bad cases threw on the range check before any report was written.
  EXPECT_TRUE(hid.writes().empty());
}

// A HID error and a null HID are printed to stdout rather than thrown. The null call never reaches
// the fake, so only one write, carrying the given vid and pid, is recorded.
TEST(Cm108Report, HidFailureIsPrintedAndGoesNoFurther) {
  test::FakeHid hid;
  hid.fail_with("unable to open device");
  testing::internal::CaptureStdout();
  set_gpio_pin(&hid, 0x0d8c, 0x000c, 3, 0);
  set_gpio_pin(nullptr, 0x0d8c, 0x000c, 3, 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Failed to set GPIO pin: unable to open device\nFailed to set GPIO pin: HID is not initialised\n");
  ASSERT_EQ(hid.writes().size(), 1u);
  EXPECT_EQ(hid.writes()[0].vid, 0x0d8c);
  EXPECT_EQ(hid.writes()[0].pid, 0x000c);
}

TEST(PttTone, ExactValues) {
  auto tone = generate_sine_wave_1khz_60ms();
  // 1920 samples are 960 pairs; 960 frames in 60 ms imply 16 kHz, so a 1 kHz sine spans 16 frames
  // per period. The first sample of each pair stays zero and the second carries the sine at half
  // scale.
  ASSERT_EQ(tone.size(), 1920u);
  EXPECT_EQ(tone.size() * sizeof(std::int16_t), 3840u);
  const std::int16_t peak = static_cast<std::int16_t>(0.5 * 32767);  // 16383
  // Frames 0 and 8 fall on zero crossings, frame 4 on the crest and frame 12 on the trough, since
  // the period is 16 frames.
  EXPECT_EQ(tone[1], 0);
  EXPECT_EQ(tone[17], 0);
  EXPECT_EQ(tone[9], peak);
  EXPECT_EQ(tone[25], -peak);
  for (std::size_t k = 0; k < 960; ++k) {
    EXPECT_EQ(tone[2 * k], 0) << k;
    // Frame k sits at k times 0.06/960 seconds, and the cast truncates toward zero rather than
    // rounding.
    auto expected = static_cast<std::int16_t>(0.5 * std::sin(2 * std::numbers::pi * 1000 * (k * 0.06 / 960)) * 32767);
    EXPECT_EQ(tone[2 * k + 1], expected) << k;
    // 16 samples a period, 60 periods.
    EXPECT_EQ(tone[2 * k + 1], tone[2 * (k % 16) + 1]) << k;
  }
  EXPECT_EQ(*std::max_element(tone.begin(), tone.end()), peak);
  EXPECT_EQ(*std::min_element(tone.begin(), tone.end()), -peak);
}

TEST(GpioSettings, IntegersOrNumericTextAreTakenOtherwiseOneReason) {
  struct Case {
    Json record;
    std::optional<GpioSettings> settings;
    const char* reason;
  };
  // Each field may be an integer or text read as a number, including hex such as "0x0d8c". vid and
  // pid must fit 0-65535 and the pin 1-8. A failure yields a single reason string naming the
  // field.
  std::vector<Case> cases = {
      {test::gpio_record(0x0d8c, 0x000c, 3), GpioSettings{0x0d8c, 0x000c, 3}, ""},
      {test::gpio_record("0x0d8c", "12", 8), GpioSettings{0x0d8c, 12, 8}, ""},
      {Json{{"ptt_method", "GPIO"}}, std::nullopt, "'radio_data_connection' is missing"},
      {test::gpio_record(nullptr), std::nullopt, "'vid' is missing"},
      {test::gpio_record(0x0d8c, "zz"), std::nullopt, "'pid' is not a number: \"zz\""},
      {test::gpio_record(70000), std::nullopt, "'vid' 70000 is outside 0-65535"},
      {test::gpio_record(1, 2, 0), std::nullopt, "'ptt_pin' 0 is outside 1-8"},
      {test::gpio_record(1, 2, 9), std::nullopt, "'ptt_pin' 9 is outside 1-8"},
      {test::gpio_record(1, 2, Json::array()), std::nullopt, "'ptt_pin' is not a number: []"},
  };
  for (const auto& c : cases) {
    auto got = read_gpio_settings(c.record);
    if (c.settings) {
      ASSERT_TRUE(std::holds_alternative<GpioSettings>(got)) << c.record.dump();
      auto s = std::get<GpioSettings>(got);
      EXPECT_EQ(s.vid, c.settings->vid);
      EXPECT_EQ(s.pid, c.settings->pid);
      EXPECT_EQ(s.ptt_pin, c.settings->ptt_pin);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.record.dump();
      EXPECT_EQ(std::get<std::string>(got), c.reason);
    }
  }
}

TEST(ReceivedPacket, HeaderIsBigEndianAndTheRestIsOpus) {
  // Bytes 0-1 hold the type, 2-5 the member, 6-7 the random id, 8-11 the start-time key and 12-13
  // the packet id, all big-endian, and the rest is Opus. For example, 0, 0, 0x30, 0x39 reads as
  // 12345.
  std::vector<std::uint8_t> m = {0, 1, 0x01, 0x02, 0x03, 0x04, 0xAB, 0xCD, 0, 0, 0x30, 0x39, 0xFF, 0xFE, 9, 8};
  auto p = parse_received_packet(m);
  EXPECT_EQ(p.packet_type, 1);
  EXPECT_EQ(p.sending_member_id, 0x01020304u);
  EXPECT_EQ(p.client_random_id, 0xABCD);
  EXPECT_EQ(p.start_time_key, 12345u);
  EXPECT_EQ(p.packet_id, 0xFFFE);
  EXPECT_EQ(std::vector<std::uint8_t>(p.opus.begin(), p.opus.end()), (std::vector<std::uint8_t>{9, 8}));
  // Fewer than the 14 header bytes throws, while exactly 14 bytes give an empty Opus payload.
  EXPECT_THROW(parse_received_packet(std::span(m).first(10)), std::invalid_argument);
  EXPECT_TRUE(parse_received_packet(std::span(m).first(14)).opus.empty());
}

TEST(PlayerKey, PartsStaySeparable) {
  // Run together, member 1 on channel "23" and member 12 on channel "3" would
  // give the same key.
  EXPECT_NE(make_player_key(1, "23", 4), make_player_key(12, "3", 4));
  // Member, channel and random id are joined with colons, and the channel text may itself contain
  // a colon.
  EXPECT_EQ(make_player_key(0, "ch:1", 65535), "0:ch:1:65535");
}

TEST(ReceivedControl, ReadsTheFieldsAndRefusesHostileOnes) {
  test::Sender s(5, 77);
  auto c = parse_received_control(s.control("tx_start", "ch1", "Alice"));
  EXPECT_EQ(c.action, "tx_start");
  EXPECT_TRUE(c.type_one);
  EXPECT_EQ(c.sending_member_id, 5u);
  EXPECT_EQ(c.channel_id, "ch1");
  EXPECT_EQ(c.client_random_id, 77);
  EXPECT_EQ(c.source_name, "Alice");

  Json no_type = s.control("tx_end", "ch1");
  no_type.erase("type");
  // Without a type field the message is still taken as type one.
  EXPECT_TRUE(parse_received_control(no_type).type_one);
  // Another type is ignored whatever else the message lacks.
  EXPECT_FALSE(parse_received_control(Json{{"action", "tx_start"}, {"type", 2}}).type_one);
  // The type must be the number 1; the text "1" does not count.
  EXPECT_FALSE(parse_received_control(Json{{"action", "tx_start"}, {"type", "1"}}).type_one);

  // Builds a valid message, then removes the key when value is the discarded marker, or overwrites
  // it otherwise.
  auto with = [&](const char* key, Json value) {
    Json m = s.control("tx_start", "ch1", "A");
    if (value.is_discarded()) {
      m.erase(key);
    } else {
      m[key] = value;
    }
    return m;
  };
  const Json missing = Json(Json::value_t::discarded);
  // Each missing required field throws. So do member ids outside unsigned 32 bits, random ids
  // outside 16 bits or not whole, an object as channel, a numeric source name, and messages that
  // are not objects.
  for (const Json& bad : {with("sendingMemberId", missing), with("channelId", missing),
                          with("clientRandomId", missing), with("action", missing),
                          with("sendingMemberId", "5"), with("sendingMemberId", -1),
                          with("sendingMemberId", 4294967296LL), with("clientRandomId", 65536),
                          with("clientRandomId", 1.5), with("channelId", Json::object()),
                          with("sourceName", 17), Json::array(), Json("tx_start")}) {
    EXPECT_THROW(parse_received_control(bad), std::invalid_argument) << bad.dump();
  }
  // A numeric channel id is accepted as its decimal text, while a null source name reads as no
  // name.
  EXPECT_EQ(parse_received_control(with("channelId", 12)).channel_id, "12");
  EXPECT_FALSE(parse_received_control(with("sourceName", nullptr)).source_name);
}

}  // namespace
}  // namespace vemo
