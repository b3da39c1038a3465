/*
 * Checks the exact JSON text of the login, tx_start and tx_end control messages. It also checks
 * the number text used for times, the tenths-of-a-second start time key, and the byte layout of an
 * audio packet header.
 */
#include "channel/messages.h"

#include <gtest/gtest.h>

namespace vemo {
namespace {

TEST(MessagesTest, LoginIsExact) {
  // The key's non-ASCII character comes out escaped, fields keep a fixed order, and an absent
  // access token is written as null.
  EXPECT_EQ(to_wire_json(login_message("k\u00e9y")),
            R"({"action": "login", "v": 1, "api_key": "k\u00e9y", "access_token": null})");
}

TEST(MessagesTest, TxStartAndEndAreExactAndAscii) {
  // The start time key is the start time in whole tenths, cut to 32 bits: 1712345678.25 gives
  // 17123456782 tenths, masked to its low 32 bits.
  TransmissionInfo tx{"chan1", 0, 4242, "Caf\u00e9 \xF0\x9F\x98\x80", 1712345678.25, 17123456782LL & 0xFFFFFFFF};
  std::string key = std::to_string(tx.start_time_key);
  std::string fields =
      R"("channelId": "chan1", "sendingMemberId": 0, "clientSwName": "Vemo-Stream", )"
      R"("clientRandomId": 4242, "sourceName": "Caf\u00e9 \ud83d\ude00", "priority": 3, )"
      R"("type": 1, "startTime": 1712345678.25, "startTimeKey": )" + key;
  // A character beyond the basic plane is escaped as a surrogate pair. tx_end repeats every
  // tx_start field and then adds endTime.
  EXPECT_EQ(to_wire_json(tx_start_message(tx)), R"({"action": "tx_start", "v": 1, )" + fields + "}");
  EXPECT_EQ(to_wire_json(tx_end_message(tx, 1712345680.5)),
            R"({"action": "tx_end", "v": 1, )" + fields + R"(, "endTime": 1712345680.5})");
}

TEST(MessagesTest, TimesUseTheShortestExactText) {
  EXPECT_EQ(to_wire_json(Json(1712345678.123456)), "1712345678.123456");
  EXPECT_EQ(to_wire_json(Json(0.1)), "0.1");
  EXPECT_EQ(to_wire_json(Json(1712345678.0)), "1712345678.0");
}

TEST(MessagesTest, StartTimeKeyIsTenthsModulo32Bits) {
  struct Case {
    double t;
    std::uint32_t key;
  } cases[] = {{12.34, 123}, {0.0, 0}, {429496729.5, 4294967295u}, {429496729.6, 0},
               {1712345678.25, static_cast<std::uint32_t>(17123456782LL & 0xFFFFFFFF)}};
  // 12.34 truncates to 123 tenths. 429496729.5 is 4294967295 tenths, the largest 32-bit value, and
  // 429496729.6 is one more, so it wraps to 0.
  for (const auto& c : cases) EXPECT_EQ(unix_seconds_to_four_byte_key(c.t), c.key) << c.t;
  // Starts in the same tenth of a second share the key.
  EXPECT_EQ(unix_seconds_to_four_byte_key(100.01), unix_seconds_to_four_byte_key(100.09));
}

TEST(MessagesTest, PacketHeaderIsBigEndianAndWrapsPacketIds) {
  std::vector<std::uint8_t> opus = {0xAA, 0xBB};
  // Bytes 6 to 7 hold 0x1234 and bytes 8 to 11 hold 0xDEADBEEF. Bytes 12 to 13 hold the packet id
  // modulo 65536, so 65537 becomes 1 and 65536 becomes 0. The Opus bytes follow.
  auto p = build_audio_packet(0, 0x1234, 0xDEADBEEF, 65537, opus);
  std::vector<std::uint8_t> expected = {0x00, 0x01, 0, 0, 0, 0, 0x12, 0x34,
                                        0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0xAA, 0xBB};
  EXPECT_EQ(p, expected);
  EXPECT_EQ(build_audio_packet(0, 1, 1, 65536, opus)[12], 0);
  EXPECT_EQ(build_audio_packet(0, 1, 1, 65536, opus)[13], 0);
}

}  // namespace
}  // namespace vemo
