/*
 * Checks a channel against the TLS test audio server of ChannelWorld: login, tx_start, binary
 * packets and tx_end, reconnection and its timing, cleanup, the delay line, state_record contents
 * and receiving another member's transmission. Each test builds a world, makes a channel, waits
 * until it is connected, and reads what the server saw through `frames` (by target) or `frames_of`
 * (by connection index). Because the server gets frames from another thread, every check first
 * waits until the expected frame count has arrived. Tests that do not end with cleanup() are left
 * to ChannelWorld's destructor, which stops the loop first.
 */
#include "channel/channel.h"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "channel/messages.h"
#include "channel_fixture.h"
#include "support/fake_audio_system.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace vemo {
namespace {

using test::ChannelWorld;
using test::one_channel;
using test::ReceivedFrame;

// Makes a sawtooth that repeats every 40 samples: i = 0 gives -8000, i = 39 gives 39 * 400 - 8000
// = 7600, and i = 40 starts again at -8000, so it stays within int16 range.
std::vector<std::int16_t> tone(std::size_t samples) {
  std::vector<std::int16_t> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<std::int16_t>((i % 40) * 400 - 8000);
  return out;
}

// Counts the entries of a directory, with "." and "..". The result is only compared with an
// earlier count of the same directory, so those two cancel. It returns 0 if the directory cannot
// be opened.
std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

Json text_frame(const ReceivedFrame& f) { return Json::parse(f.data); }

// Reads a big-endian 32-bit value at byte offset `at`. Each char goes through uint8_t first so a
// byte of 0x80 or more is not sign-extended: bytes 00 00 01 02 give 258.
std::uint32_t be32(const std::string& d, std::size_t at) {
  return (std::uint32_t(std::uint8_t(d[at])) << 24) | (std::uint32_t(std::uint8_t(d[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(d[at + 2])) << 8) | std::uint32_t(std::uint8_t(d[at + 3]));
}
std::uint16_t be16(const std::string& d, std::size_t at) {
  return static_cast<std::uint16_t>((std::uint8_t(d[at]) << 8) | std::uint8_t(d[at + 1]));
}

TEST(ChannelTest, LogsInWithTheKeyAndCarriesATransmission) {
  ChannelWorld world(one_channel());
  auto channel = world.make_channel("chan1");
  ASSERT_TRUE(world.server().wait_for_frames("/chan1", 1));
  ASSERT_TRUE(test::wait_until([&] { return channel->connected(); }));
  auto conns = world.server().connections();
  ASSERT_GE(conns.size(), 1u);
  EXPECT_EQ(conns[0].api_key, "secret-key");
  // The exact text is compared, so the key order, the spacing after ':' and ',' and the null
  // access_token all count.
  EXPECT_EQ(world.server().frames("/chan1")[0].data,
            R"({"action": "login", "v": 1, "api_key": "secret-key", "access_token": null})");

  // The second start is ignored while one is open, so only one tx_start is sent. The six frames
  // are login, tx_start, three packets and tx_end.
  channel->start_transmission("Unit \u00e9");
  channel->start_transmission("ignored while open");
  auto chunk = tone(960);
  for (int i = 0; i < 3; ++i) channel->send_audio_packet(chunk, channel->now());
  channel->stop_transmission();
  channel->stop_transmission();  // nothing open: sends nothing
  ASSERT_TRUE(world.server().wait_for_frames("/chan1", 6));

  auto frames = world.server().frames("/chan1");
  ASSERT_EQ(frames.size(), 6u);
  Json start = text_frame(frames[1]);
  Json end = text_frame(frames[5]);
  EXPECT_EQ(start["action"], "tx_start");
  EXPECT_EQ(start["sourceName"], "Unit \u00e9");
  EXPECT_NE(frames[1].data.find("Unit \\u00e9"), std::string::npos);
  EXPECT_EQ(end["action"], "tx_end");
  EXPECT_EQ(end["startTimeKey"], start["startTimeKey"]);
  EXPECT_EQ(end["clientRandomId"], channel->client_random_id());
  for (int i = 0; i < 3; ++i) {
    const auto& p = frames[2 + i];
    ASSERT_FALSE(p.text);
    ASSERT_GT(p.data.size(), kPacketHeaderSize);
    // Header fields by byte offset: 0 holds 1, 2 holds 0, 6 holds the client random id, 8 holds
    // the transmission's startTimeKey and 12 holds the packet's index within the transmission,
    // counted from 0.
    EXPECT_EQ(be16(p.data, 0), 1);
    EXPECT_EQ(be32(p.data, 2), 0u);
    EXPECT_EQ(be16(p.data, 6), channel->client_random_id());
    EXPECT_EQ(be32(p.data, 8), start["startTimeKey"].get<std::uint32_t>());
    EXPECT_EQ(be16(p.data, 12), i);
  }
  channel->cleanup();
}

TEST(ChannelTest, DefaultSourceNameComesFromConfigThenMemberId) {
  ChannelWorld world(Json{{"a", {{"mode", "PTT"}, {"input_device", {{"name", "x"}}},
                                 {"source_name", "Dispatch"}}},
                          {"b", {{"mode", "PTT"}, {"input_device", {{"name", "x"}}}}}});
  auto a = world.make_channel("a");
  auto b = world.make_channel("b");
  ASSERT_TRUE(test::wait_until([&] { return a->connected() && b->connected(); }));
  // With no argument, "a" takes source_name from its record. "b" has none, so an empty name
  // becomes "0".
  a->start_transmission();
  b->start_transmission("");
  ASSERT_TRUE(world.server().wait_for_frames("/a", 2));
  ASSERT_TRUE(world.server().wait_for_frames("/b", 2));
  EXPECT_EQ(text_frame(world.server().frames("/a")[1])["sourceName"], "Dispatch");
  EXPECT_EQ(text_frame(world.server().frames("/b")[1])["sourceName"], "0");
}

TEST(ChannelTest, ChunkOfInvalidFrameLengthIsNotSentAndNextTransmissionRestartsIds) {
  ChannelWorld world(one_channel());
  auto channel = world.make_channel("chan1");
  ASSERT_TRUE(test::wait_until([&] { return channel->connected(); }));
  channel->start_transmission("u");
  channel->send_audio_packet(tone(320), channel->now());  // 20 ms: fine
  channel->send_audio_packet(tone(333), channel->now());  // no Opus frame length
  // The 333-sample chunk is dropped, so frames[3] is already the text tx_end. The packet ids start
  // again at 0 in the second transmission (frames[5]).
  channel->stop_transmission();
  channel->start_transmission("u");
  channel->send_audio_packet(tone(960), channel->now());
  channel->stop_transmission();
  ASSERT_TRUE(world.server().wait_for_frames("/chan1", 7));
  auto frames = world.server().frames("/chan1");
  ASSERT_EQ(frames.size(), 7u);  // login, start, 1 packet, end, start, 1 packet, end
  EXPECT_EQ(be16(frames[2].data, 12), 0);
  EXPECT_TRUE(frames[3].text);
  EXPECT_EQ(be16(frames[5].data, 12), 0);
}

TEST(ChannelTest, ReconnectsAfterEveryCloseWithAFreshLogin) {
  ChannelWorld world(one_channel());
  // The hook closes each connection after its login, so each connection carries exactly one frame.
  // With 2 s between attempts, three logins need the 20 s wait.
  world.server().set_frame_hook(test::TestAudioServer::close_after_first_text());
  auto channel = world.make_channel("chan1");
  // Three logins, each on a connection of its own.
  ASSERT_TRUE(world.server().wait_for_frames("/chan1", 3, std::chrono::seconds(20)));
  channel->cleanup();
  auto conns = world.server().connections();
  std::size_t count = conns.size();
  for (int id = 0; id < 3; ++id) {
    auto frames = world.server().frames_of(id);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(text_frame(frames[0])["action"], "login");
  }
  // About 2 s between attempts.
  auto frames = world.server().frames("/chan1");
  for (std::size_t i = 1; i < frames.size(); ++i) {
    // 1900 ms rather than 2000 leaves room for timer and scheduling jitter.
    EXPECT_GE(frames[i].steady_time - frames[i - 1].steady_time, std::chrono::milliseconds(1900));
  }
  // cleanup() joined the connection thread: nothing is left to reconnect.
  EXPECT_EQ(world.server().connections().size(), count);
}

TEST(ChannelTest, ManyReconnectionsLeaveNoThreadOrDescriptorBehind) {
  ChannelWorld world(one_channel());
  // A 1 ms delay makes 200 reconnections fast enough for the 120 s limit. The warm-up channel
  // makes the server start whatever it starts lazily, so that is not counted as a leak.
  world.ctx().reconnect_delay = std::chrono::milliseconds(1);
  world.server().set_frame_hook(test::TestAudioServer::close_after_first_text());
  // Let the server and its pools settle before counting.
  {
    auto warm = world.make_channel("chan1");
    ASSERT_TRUE(world.server().wait_for_connections(3));
    warm->cleanup();
  }
  // /proc/self/task has one entry per thread of the process, and /proc/self/fd has one per open
  // descriptor.
  std::size_t threads_before = count_entries("/proc/self/task");
  std::size_t fds_before = count_entries("/proc/self/fd");
  auto channel = world.make_channel("chan1");
  std::size_t target = world.server().connections().size() + 200;
  ASSERT_TRUE(world.server().wait_for_connections(target, std::chrono::seconds(120)));
  channel->cleanup();
  channel.reset();
  // Threads and descriptors may go some time after cleanup and reset, so the counts are polled
  // until they come back down.
  ASSERT_TRUE(test::wait_until([&] {
    return count_entries("/proc/self/task") <= threads_before &&
           count_entries("/proc/self/fd") <= fds_before + 2;
  }));
}

TEST(ChannelTest, CleanupDuringPttSendsTxEndThenCloses) {
  ChannelWorld world(one_channel());
  auto channel = world.make_channel("chan1");
  ASSERT_TRUE(test::wait_until([&] { return channel->connected(); }));
  channel->start_transmission("ptt");
  channel->set_server_ptt_status(true);
  channel->send_audio_packet(tone(960), channel->now());
  channel->cleanup();
  // Four frames: login, tx_start, the packet, and tx_end last. A single connection shows that
  // cleanup did not lead to a reconnection.
  ASSERT_TRUE(world.server().wait_for_frames("/chan1", 4));
  auto frames = world.server().frames("/chan1");
  EXPECT_EQ(text_frame(frames.back())["action"], "tx_end");
  ASSERT_TRUE(world.server().wait_for_closed(0));
  EXPECT_EQ(world.server().connections().size(), 1u);
  EXPECT_FALSE(channel->connected());
}

TEST(ChannelTest, DelayedTransmissionArrivesInOrderAndLate) {
  // delay_seconds 2 holds every outgoing frame after login back by about 2 s and keeps the packet
  // ids in order.
  ChannelWorld world(one_channel({{"delay_seconds", 2}}));
  auto channel = world.make_channel("chan1");
  ASSERT_TRUE(world.server().wait_for_frames("/chan1", 1));
  ASSERT_TRUE(test::wait_until([&] { return channel->connected(); }));
  auto produced = std::chrono::steady_clock::now();
  channel->start_transmission("late");
  for (int i = 0; i < 5; ++i) channel->send_audio_packet(tone(960), channel->now());
  channel->stop_transmission();
  ASSERT_TRUE(world.server().wait_for_frames("/chan1", 8));
  auto frames = world.server().frames("/chan1");
  EXPECT_EQ(text_frame(frames[1])["action"], "tx_start");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(be16(frames[2 + i].data, 12), i);
  EXPECT_EQ(text_frame(frames[7])["action"], "tx_end");
  // The loop starts at 1 because login (frames[0]) is not delayed. The 10 ms below 2 s allows for
  // clock jitter.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_GE(frames[i].steady_time - produced, std::chrono::milliseconds(1990));
  }
}

TEST(ChannelTest, RecordWithoutInputDeviceIsNotBuilt) {
  ChannelWorld world(Json{{"bad", {{"mode", "VOX"}}}});
  // The record has no input_device, so Channel::create throws before any connection is made.
  EXPECT_THROW(world.make_channel("bad"), std::exception);
  EXPECT_EQ(world.server().connections().size(), 0u);
}

// Numbers the record cannot mean are refused with a clear line instead of
// being converted (1e10 used to become INT_MIN, 1e300 overflowed the delay's
// sample count).
TEST(ChannelTest, OutOfRangeNumbersFallBackToSafeDefaults) {
  test::LogCapture log;
  // Both values are outside their ranges (0 to 100 and 0 to 3600), so both fall back to 0.
  // audio_threshold shows up in the record as vox_threshold, and the log quotes each value as it
  // was formatted.
  ChannelWorld world(one_channel({{"audio_threshold", 1e10}, {"delay_seconds", 1e300}}));
  auto channel = world.make_channel("chan1");
  Json r = channel->state_record();
  EXPECT_EQ(r["vox_threshold"], 0);
  EXPECT_EQ(r["delay_seconds"], 0);
  EXPECT_EQ(r["delay_samples"], 0);
  EXPECT_TRUE(log.contains("Channel chan1: audio_threshold must be a number from 0 to 100, not "
                           "10000000000.0; using 0"));
  EXPECT_TRUE(log.contains("Channel chan1: delay_seconds must be a number from 0 to 3600, not "
                           "1e+300; using 0"));
}

TEST(ChannelTest, StateRecordTellsTheAttemptAndTheLastErrorUntilAConnectionOpens) {
  ChannelWorld world(one_channel());
  // A 20 ms delay while upgrades are refused lets three failed attempts happen quickly. When an
  // upgrade succeeds, the attempt count goes back to 0 and last_error back to null.
  world.ctx().reconnect_delay = std::chrono::milliseconds(20);
  world.server().set_refuse_upgrades(true);
  auto channel = world.make_channel("chan1");
  Json r;
  ASSERT_TRUE(test::wait_until([&] {
    r = channel->state_record();
    return r["connect_attempts"].get<int>() >= 3 && r["last_error"].is_string();
  }));
  EXPECT_NE(r["last_error"].get<std::string>().find("failed"), std::string::npos) << r["last_error"];
  world.server().set_refuse_upgrades(false);
  ASSERT_TRUE(test::wait_until([&] { return channel->connected(); }));
  r = channel->state_record();
  EXPECT_EQ(r["connect_attempts"], 0);
  EXPECT_TRUE(r["last_error"].is_null());
  channel->cleanup();
}

TEST(ChannelTest, AServerCloseIsTheReasonShownUntilTheNextConnectionOpens) {
  ChannelWorld world(one_channel());  // 2 s between attempts
  auto channel = world.make_channel("chan1");
  ASSERT_TRUE(test::wait_until([&] { return channel->connected(); }));
  world.server().close(0, 1001, "going away");
  ASSERT_TRUE(test::wait_until([&] { return channel->state_record()["last_error"].is_string(); }));
  // The close code and reason are shown as "closed by the server (code reason)". The 2 s delay
  // keeps this text visible long enough to read.
  EXPECT_EQ(channel->state_record()["last_error"], "closed by the server (1001 going away)");
  channel->cleanup();
}

TEST(ChannelTest, ASteadyLevelIsShownAgainAfterATransmissionEndedAtZero) {
  // `gui` turns the page link on, and heartbeat plus a transport make it send. The transport can
  // be called from loop threads, so tx_levels is only touched under the mutex.
  ChannelWorld world(one_channel(), "secret-key", /*gui=*/true);
  std::mutex mutex;
  std::vector<int> tx_levels;
  world.page().heartbeat();
  world.page().set_transport([&](std::string_view f, const Json& args) {
    std::lock_guard l(mutex);
    if (f == "updateAudioLevel" && args[1] == "tx") tx_levels.push_back(args[2].get<int>());
  });
  auto levels = [&] {
    std::lock_guard l(mutex);
    return tx_levels;
  };
  auto channel = world.make_channel("chan1");
  ASSERT_TRUE(test::wait_until([&] { return channel->connected(); }));
  // The same tone twice: its level reaches the page in both transmissions.
  for (int round = 0; round < 2; ++round) {
    channel->start_transmission("Desk");
    const std::size_t before = levels().size();
    // The level is fed again on each poll until 80 is the newest value sent. After
    // stop_transmission the last level must be 0, and the next round must show 80 again.
    ASSERT_TRUE(test::wait_until([&] {
      channel->update_gui_level("tx", 80);
      return levels().size() > before && levels().back() == 80;
    })) << "round " << round;
    channel->stop_transmission();
    ASSERT_EQ(levels().back(), 0);
  }
  channel->cleanup();
}

TEST(ChannelTest, StateRecordHasPlainFieldsAndNulls) {
  ChannelWorld world(one_channel({{"delay_seconds", 0.5}}));
  auto channel = world.make_channel("chan1");
  Json r = channel->state_record();
  EXPECT_EQ(r["channel_id"], "chan1");
  EXPECT_EQ(r["config"]["mode"], "PTT");
  EXPECT_TRUE(r["connection"].is_null());
  EXPECT_TRUE(r["encoder"].is_null());
  // 0.5 s at 16000 samples per second is 8000 samples.
  EXPECT_EQ(r["delay_samples"], 8000);
  EXPECT_EQ(r["active"], true);
  EXPECT_EQ(r["MAX_QUEUE_SIZE"], 100);
}

}  // namespace
}  // namespace vemo

namespace vemo {
namespace {

// Another member's transmission, as the server relays it.
Json relayed(const std::string& action) {
  // Uses the same member id 7, client id 321 and startTimeKey 17000000 that the test's binary
  // packets carry, so the packets belong to this transmission.
  Json m = {{"action", action},     {"v", 1},          {"type", 1},
            {"channelId", "chan1"}, {"sendingMemberId", 7}, {"clientRandomId", 321},
            {"sourceName", "Engine 7"}, {"startTime", 1700000000.0}, {"startTimeKey", 17000000}};
  // Only tx_end carries endTime.
  if (action == "tx_end") m["endTime"] = 1700000001.0;
  return m;
}

TEST(ChannelReceiveTest, AnotherMembersTransmissionPlaysAndShowsItsName) {
  ChannelWorld world(one_channel({{"output_device", {{"name", "speaker"}}}}));
  // Receiving is switched on in the context, and the fake audio system supplies the "speaker"
  // output that the record names.
  world.ctx().enable_rx = true;
  test::FakeAudioSystem audio;
  audio.set_has_pulse(false);
  audio.add_device("speaker", 0, 2);
  auto channel = Channel::create("chan1", world.ctx(), test::idle_input_factory(), nullptr,
                                 ReceiveServices{&audio, nullptr});
  ASSERT_TRUE(test::wait_until([&] { return channel->connected(); }));

  // A 1 kHz sine of 960 samples at 16 kHz, 60 ms, is encoded once and sent as three packets with
  // ids 0, 1 and 2.
  OpusEncoder encoder(16000);
  std::vector<std::int16_t> pcm(960);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * 1000 * i / 16000.0));
  }
  world.server().send_text(0, relayed("tx_start").dump());
  for (std::uint64_t id = 0; id < 3; ++id) {
    world.server().send_binary(0, build_audio_packet(7, 321, 17000000, id, encoder.encode(pcm)));
  }
  // Each decoded packet becomes one write to the speaker. The transmission has one player until
  // its tx_end arrives, and then the player is removed.
  ASSERT_TRUE(test::wait_until([&] { return audio.writes().size() >= 3; }));
  Json state = channel->state_record();
  EXPECT_EQ(state["audio_players"].size(), 1u);
  world.server().send_text(0, relayed("tx_end").dump());
  ASSERT_TRUE(test::wait_until([&] { return channel->state_record()["audio_players"].empty(); }));
  // Decoded at 16 kHz: 60 ms chunks of 960 samples.
  for (const auto& w : audio.writes()) EXPECT_EQ(w.size(), 960u);
  // The local transmission state is not the remote one.
  EXPECT_FALSE(channel->server_ptt_status());
  // Playing a remote transmission leaves the local PTT and transmitting flags false.
  EXPECT_FALSE(channel->is_transmitting());
  channel->cleanup();
}

}  // namespace
}  // namespace vemo
