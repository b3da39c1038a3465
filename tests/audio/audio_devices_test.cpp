/*
 * Tests AudioDevices, which discovers input and output devices from an AudioSystem and can keep
 * only those of a named host API. It adds PulseAudio sources and sinks under the id of the pulse
 * device. It also resolves a channel's configured device record to a current index and writes the
 * corrected record back. The fixture pairs a fake audio system with a ConfigStore on a temporary
 * file, and discovery either publishes new lists or throws and keeps the old ones.
 */
#include "audio/audio_devices.h"

#include <ostream>
#include <fstream>

#include <gtest/gtest.h>

#include "base/config_store.h"
#include "audio/pulse_device_list.h"
#include "support/fake_audio_system.h"
#include "support/temp_dir.h"
#include "support/param_name.h"

namespace vemo {
namespace {

using test::FakeAudioSystem;

// The shape of an expected list entry: plain devices carry only an id and a name.
Json dev(int id, const std::string& name) { return {{"id", id}, {"name", name}}; }

class AudioDevicesTest : public ::testing::Test {
 protected:
  AudioDevicesTest() : config_(dir_.path() / "config.json") {}

  void set_channel_device(const std::string& key, Json record) {
    // Stores one record for channel ch1; replace changes the store without writing the file, which
    // the unknown-name test relies on.
    config_.replace({{"channels", {{"ch1", {{"mode", "VOX"}, {key, std::move(record)}}}}}});
  }
  Json read_file() {
    std::ifstream in(config_.file());
    return Json::parse(in);
  }

  test::TempDir dir_;
  ConfigStore config_;
  FakeAudioSystem audio_;
};

// apis gives the host API list by index; inputs holds the ids expected after filtering on the name
// MME.
struct FilterCase {
  const char* what;
  std::vector<HostApiFacts> apis;
  std::vector<int> inputs;  // expected ids
};
// Shown by the test runner for a failing case.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.what; }

class HostApiFilterTest : public AudioDevicesTest,
                          public ::testing::WithParamInterface<FilterCase> {};

TEST_P(HostApiFilterTest, ListsOnlyDevicesOfTheLastApiNamedMme) {
  const FilterCase& c = GetParam();
  audio_.set_host_apis(c.apis);
  // The fourth argument is the host API index, so ids 0 and 3 belong to API 0, id 1 to API 1, id 2
  // to API 2 and id 4 to API 3.
  audio_.add_device("mme mic", 1, 0, 0);
  audio_.add_device("ds mic", 1, 0, 1);
  audio_.add_device("wasapi mic", 1, 0, 2);
  audio_.add_device("mme mic 2", 1, 0, 0);
  audio_.add_device("api 3 mic", 1, 0, 3);
  auto lists = AudioDevices(audio_, config_, "MME").setup_audio_devices();
  std::vector<int> ids;
  for (const auto& d : lists.inputs) ids.push_back(d["id"].get<int>());
  EXPECT_EQ(ids, c.inputs) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostApiFilterTest,
    ::testing::Values(
        FilterCase{"MME first", {{"MME"}, {"Windows DirectSound"}, {"Windows WASAPI"}}, {0, 3}},
        FilterCase{"no MME: everything", {{"ALSA"}, {"JACK"}, {"OSS"}, {"X"}}, {0, 1, 2, 3, 4}},
        FilterCase{"two named MME: the last",
                   {{"MME"}, {"x"}, {"y"}, {"MME"}},
                   {4}},
        FilterCase{"case-sensitive name", {{"mme"}, {"x"}, {"y"}}, {0, 1, 2, 3, 4}}),
    [](const auto& info) { return test::param_name(info.param.what); });

TEST_F(AudioDevicesTest, DeviceWithBothDirectionsIsInBothListsUnderOneId) {
  audio_.add_device("out only", 0, 2);
  audio_.add_device("headset", 1, 2);
  // nullopt means no host-API filter. Ids are device indices, so the headset keeps id 1 in both
  // lists and the output-only device 0 is missing from the inputs.
  auto lists = AudioDevices(audio_, config_, std::nullopt).setup_audio_devices();
  EXPECT_EQ(lists.inputs, Json::array({dev(1, "headset")}));
  EXPECT_EQ(lists.outputs, Json::array({dev(0, "out only"), dev(1, "headset")}));
}

TEST_F(AudioDevicesTest, PulseEntriesFollowTheDevicesWithThePulseIndexAndNoMonitors) {
  audio_.add_device("hw mic", 1, 0);
  // Every pulse entry reuses this device's id instead of getting one of its own.
  int p = audio_.add_device("pulse", 32, 32);
  audio_.add_device("usb mic", 1, 0);
  audio_.pulse().set(
      {{"Source A", "a_src"},
       {"Monitor of Null Output", "null.monitor"},
       {"Source B", "b_src"},
       {"monitor with lower case", "low_src"}},
      {{"Speakers", "spk"}, {"Monitor sink", "mon_sink"}});

  auto lists = AudioDevices(audio_, config_, std::nullopt).setup_audio_devices();

  // The pulse default takes the pulse device's place among the plain devices, and the named
  // sources follow all the plain devices. Entries described with a capitalized "Monitor" are
  // dropped while the lower-case one stays, and each entry's name uses the pulse name, not the
  // description.
  Json inputs = Json::array(
      {dev(0, "hw mic"),
       {{"id", p}, {"name", "pulse - default"}, {"pulse_source_name", nullptr}},
       dev(2, "usb mic"),
       {{"id", p}, {"name", "pulse - a_src"}, {"pulse_source_name", "a_src"}},
       {{"id", p}, {"name", "pulse - b_src"}, {"pulse_source_name", "b_src"}},
       {{"id", p}, {"name", "pulse - low_src"}, {"pulse_source_name", "low_src"}}});
  Json outputs = Json::array({{{"id", p}, {"name", "pulse - default"}, {"pulse_sink_name", nullptr}},
                              {{"id", p}, {"name", "pulse - spk"}, {"pulse_sink_name", "spk"}}});
  EXPECT_EQ(lists.inputs, inputs);
  EXPECT_EQ(lists.outputs, outputs);
  // A fresh object answers input_devices with the same inputs, and get_audio_devices returns
  // inputs and outputs as a two-element array.
  AudioDevices devices(audio_, config_, std::nullopt);
  EXPECT_EQ(devices.input_devices(), inputs);
  EXPECT_EQ(devices.get_audio_devices(), Json::array({inputs, outputs}));
}

TEST_F(AudioDevicesTest, UnreachablePulseFailsTheDiscoveryAndKeepsThePublishedLists) {
  audio_.add_device("pulse", 2, 2);
  AudioDevices devices(audio_, config_, std::nullopt);
  auto before = devices.setup_audio_devices();
  // With pulse unreachable, the next discovery throws AudioError and the published lists stay as
  // they were, without the new mic.
  audio_.pulse().set_reachable(false);
  audio_.add_device("new mic", 1, 0);
  EXPECT_THROW(devices.get_audio_devices(), AudioError);
  EXPECT_EQ(devices.input_devices(), before.inputs);
  EXPECT_EQ(devices.output_devices(), before.outputs);
}

TEST_F(AudioDevicesTest, StartupProbeSwallowsFailures) {
  audio_.add_device("pulse", 2, 2);
  audio_.pulse().set_reachable(false);
  AudioDevices devices(audio_, config_, std::nullopt);
  // startup_probe absorbs the failure, and the lists stay empty.
  EXPECT_NO_THROW(devices.startup_probe());
  EXPECT_EQ(devices.input_devices(), Json::array());
}

struct TieCase {
  // The id placed in the record, or null to store none.
  Json configured_id;  // null: no id
  int expected;
};
// Shown by the test runner for a failing case.
void PrintTo(const TieCase& c, std::ostream* os) { *os << "configured id " << c.configured_id.dump() << ", expected " << c.expected; }

class TieBreakTest : public AudioDevicesTest, public ::testing::WithParamInterface<TieCase> {};

TEST_P(TieBreakTest, NameDecidesAndIdChoosesBetweenEqualNames) {
  // Devices 0 to 7, with "USB Mic" at ids 3 and 7 and a unique name everywhere else.
  for (int i = 0; i < 8; ++i) audio_.add_device(i == 3 || i == 7 ? "USB Mic" : "other " + std::to_string(i), 1, 0);
  Json record = {{"name", "USB Mic"}};
  if (!GetParam().configured_id.is_null()) record["id"] = GetParam().configured_id;
  set_channel_device("input_device", record);

  auto index = AudioDevices(audio_, config_).get_configured_audio_device_index("ch1", "input");

  ASSERT_EQ(index, GetParam().expected);
  Json stored = dev(GetParam().expected, "USB Mic");
  EXPECT_EQ(config_.channel_value("ch1", "input_device"), stored);
  EXPECT_EQ(read_file()["channels"]["ch1"]["input_device"], stored);
}

// A configured id that names one of the matches picks it (3 or 7). An id matching no device of
// that name (9), or no id at all, gives the last match, 7, and the resolved record is written both
// to the store and to the file.
INSTANTIATE_TEST_SUITE_P(Cases, TieBreakTest,
                         ::testing::Values(TieCase{3, 3}, TieCase{7, 7}, TieCase{9, 7},
                                           TieCase{nullptr, 7}),
                         [](const auto& info) {
                           const Json& id = info.param.configured_id;
                           return id.is_null() ? std::string("no_id") : "id_" + id.dump();
                         });

TEST_F(AudioDevicesTest, UnknownNameGivesNothingAndSavesNothing) {
  audio_.add_device("USB Mic", 1, 0);
  set_channel_device("input_device", dev(0, "Gone Mic"));
  // The type defaults to input here; a name absent from the devices gives nullopt, leaves the
  // record as it was and writes no file.
  EXPECT_EQ(AudioDevices(audio_, config_).get_configured_audio_device_index("ch1"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(config_.file()));
  EXPECT_EQ(config_.channel_value("ch1", "input_device"), dev(0, "Gone Mic"));
}

TEST_F(AudioDevicesTest, OutputResolvesAgainstOutputsAndOtherTypesGiveNothing) {
  audio_.add_device("mic", 1, 0);
  audio_.add_device("spk", 0, 2);
  set_channel_device("output_device", dev(0, "spk"));
  AudioDevices devices(audio_, config_);
  // The stored id 0 belongs to the mic, but the name is resolved among the outputs to 1 and the
  // record is corrected to it.
  EXPECT_EQ(devices.get_configured_audio_device_index("ch1", "output"), 1);
  EXPECT_EQ(config_.channel_value("ch1", "output_device"), dev(1, "spk"));
  // An unknown type such as "sideways" gives nullopt.
  EXPECT_EQ(devices.get_configured_audio_device_index("ch1", "sideways"), std::nullopt);
}

TEST_F(AudioDevicesTest, RecordWithoutNameFailsTheResolution) {
  audio_.add_device("mic", 1, 0);
  set_channel_device("input_device", {{"id", 0}});
  // A record with an id but no name throws instead of falling back on the id.
  EXPECT_ANY_THROW(AudioDevices(audio_, config_).get_configured_audio_device_index("ch1"));
}

}  // namespace
}  // namespace vemo
