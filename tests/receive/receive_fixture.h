// What the receive tests share: a fake HID that records its reports, a page
// that records its callbacks, Opus packets with the server's header, and a
// channel record on a fake sound card.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "support/manual_clock.h"
#include "base/config_store.h"
#include "base/page_link.h"
#include "channel/messages.h"
#include "channel/opus_encoder.h"
#include "receive/hid.h"
#include "receive/receive_context.h"
#include "support/fake_audio_system.h"
#include "support/temp_dir.h"

namespace vemo::test {

class FakeHid final : public Hid {
 public:
  struct Write {
    std::uint16_t vid, pid;
    std::vector<std::uint8_t> report;
  };
  std::optional<std::string> write_report(std::uint16_t vid, std::uint16_t pid,
                                          std::span<const std::uint8_t> report) override {
    std::lock_guard l(mutex_);
    writes_.push_back({vid, pid, {report.begin(), report.end()}});
    return error_;
  }
  std::vector<Write> writes() const {
    std::lock_guard l(mutex_);
    return writes_;
  }
  // The pin levels written, in order (byte 2 of each report, 0 or 1).
  std::vector<int> levels() const {
    std::vector<int> out;
    for (const auto& w : writes()) out.push_back(w.report[2] != 0 ? 1 : 0);
    return out;
  }
  void fail_with(std::optional<std::string> error) {
    std::lock_guard l(mutex_);
    error_ = std::move(error);
  }

 private:
  mutable std::mutex mutex_;  // guards the fields below
  std::vector<Write> writes_;
  std::optional<std::string> error_;
};

// The page's callbacks, as (function, arguments).
class PageRecorder {
 public:
  explicit PageRecorder(PageLink& page) {
    page.heartbeat();
    page.set_transport([this](std::string_view f, const Json& args) {
      std::lock_guard l(mutex_);
      calls_.push_back({std::string(f), args});
    });
  }
  std::vector<std::pair<std::string, Json>> calls() const {
    std::lock_guard l(mutex_);
    return calls_;
  }
  // The texts sent with updateSenderName, in order.
  std::vector<std::string> sender_names() const {
    std::vector<std::string> out;
    for (const auto& [f, args] : calls()) {
      if (f == "updateSenderName") out.push_back(args[1].get<std::string>());
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;  // guards calls_
  std::vector<std::pair<std::string, Json>> calls_;
};

// 60 ms of a sine at `rate`.
inline std::vector<std::int16_t> tone_chunk(int rate, double hz = 1000, int amplitude = 10000,
                                            std::size_t first_sample = 0) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(rate) * 60 / 1000);
  for (std::size_t i = 0; i < out.size(); ++i) {
    double t = static_cast<double>(first_sample + i) / rate;
    out[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * hz * t));
  }
  return out;
}

// A binary message as the server relays it.
inline std::vector<std::uint8_t> audio_message(std::uint32_t member, std::uint16_t random,
                                               std::uint16_t packet_id,
                                               std::span<const std::uint8_t> opus) {
  return build_audio_packet(static_cast<int>(member), random, 123, packet_id, opus);
}

// A sender: a 16 kHz (or 8 kHz) encoder and its ids.
struct Sender {
  std::uint32_t member = 7;
  std::uint16_t random = 4242;
  int rate = 16000;
  OpusEncoder encoder{rate};
  std::uint16_t next_id = 0;

  Sender(std::uint32_t m, std::uint16_t r, int hz_rate = 16000) : member(m), random(r), rate(hz_rate), encoder(hz_rate) {}

  std::vector<std::uint8_t> packet(double hz = 1000) {
    auto chunk = tone_chunk(rate, hz, 10000, static_cast<std::size_t>(next_id) * rate * 60 / 1000);
    return audio_message(member, random, next_id++, encoder.encode(chunk));
  }
  Json control(const std::string& action, const std::string& channel_id,
               std::optional<std::string> name = std::nullopt) const {
    Json m = {{"action", action}, {"v", 1}, {"channelId", channel_id}, {"sendingMemberId", member},
              {"clientSwName", "Vemo-Stream"}, {"clientRandomId", random}, {"priority", 3}, {"type", 1}};
    if (name) m["sourceName"] = *name;
    return m;
  }
};

// A channel "ch1" whose output is the fake's "Speakers" (index 1).
struct ReceiveWorld {
  TempDir dir;
  ConfigStore config{dir.path() / "config.json"};
  test::ManualClock clock;
  PageLink page{true, clock};
  PageRecorder recorder{page};
  FakeAudioSystem audio;
  FakeHid hid;

  explicit ReceiveWorld(Json extra = Json::object()) {
    audio.add_device("Microphone", 1, 0);
    audio.add_device("Speakers", 0, 2);
    Json record = {{"input_device", {{"id", 0}, {"name", "Microphone"}}},
                   {"output_device", {{"id", 1}, {"name", "Speakers"}}}};
    record.update(extra);
    config.replace({{"channels", {{"ch1", record}}}});
  }
  ReceiveContext context(bool with_hid = true) {
    return ReceiveContext{"ch1", config, page, clock, &audio, with_hid ? &hid : nullptr, {}, {}};
  }
  // Writes of received audio (mono), leaving out the PTT tone bursts.
  std::vector<std::vector<std::int16_t>> audio_writes() const {
    std::vector<std::vector<std::int16_t>> out;
    for (auto& w : audio.writes()) {
      if (w.size() != 1920) out.push_back(w);
    }
    return out;
  }
  int tone_writes() const {
    int n = 0;
    for (auto& w : audio.writes()) n += w.size() == 1920;
    return n;
  }
};

inline Json gpio_record(Json vid = 0x0d8c, Json pid = 0x000c, Json pin = 3) {
  return {{"ptt_method", "GPIO"}, {"radio_data_connection", {{"vid", vid}, {"pid", pid}, {"ptt_pin", pin}}}};
}

}  // namespace vemo::test
