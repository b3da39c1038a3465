/*
 * Checks the relay configuration parser against the shared test configuration: defaults, relative
 * TLS paths, member ids by position, and one error case per rule. Each bad case merges a JSON
 * patch into the test configuration and expects a ConfigError. Its text must start with the file
 * name, name the failing key path and contain no API key. File-level tests cover an unreadable
 * path, a JSON syntax error reported with line and column, and the shipped example file.
 */
#include <ostream>
#include <gtest/gtest.h>

#include <fstream>

#include "relay/relay_config.h"
#include "relay_fixture.h"
#include "support/temp_dir.h"
#include "support/param_name.h"

namespace vemo::relay::test {
namespace {

TEST(RelayConfigTest, DefaultsAndValues) {
  auto config = parse_relay_config(test_config(), "/etc/vemo/relay.json");
  EXPECT_EQ(config.listen.size(), 1u);
  EXPECT_EQ(config.listen[0].port, 0);
  EXPECT_EQ(config.server_names, (std::vector<std::string>{"localhost", "127.0.0.1", "::1"}));
  EXPECT_TRUE(config.cert_file.empty());
  EXPECT_EQ(config.limits.login_timeout, std::chrono::milliseconds(5000));
  ASSERT_EQ(config.channels.size(), 3u);
  EXPECT_EQ(config.channels[0].floor, FloorMode::single);
  EXPECT_EQ(config.channels[1].floor, FloorMode::mix);
  EXPECT_EQ(config.channels[2].name, "Club");
  const MemberConfig* dave = config.find_member_by_key("dave-key-00007");
  ASSERT_NE(dave, nullptr);
  EXPECT_EQ(dave->id, 7u);
  EXPECT_TRUE(RelayConfig::may_use(*dave, "club"));
  EXPECT_FALSE(RelayConfig::may_use(*dave, "ops"));
  EXPECT_EQ(config.find_member_by_key(""), nullptr);

  // A relative cert path is resolved against the configuration file's directory, giving
  // /etc/vemo/certs/relay.pem, while an absolute key path is kept as it is.
  Json doc = test_config();
  doc["tls"] = {{"cert_file", "certs/relay.pem"}, {"key_file", "/abs/key.pem"}};
  doc["members"][0].erase("id");
  config = parse_relay_config(doc, "/etc/vemo/relay.json");
  EXPECT_EQ(config.cert_file, "/etc/vemo/certs/relay.pem");
  EXPECT_EQ(config.key_file, "/abs/key.pem");
  EXPECT_EQ(config.members[0].id, 1u);  // position in the list
}

struct BadCase {
  const char* json_patch;  // merged into the test configuration
  const char* message;     // expected part of the error
};
// Shown by the test runner for a failing case.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.json_patch; }

class RelayConfigErrorTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(RelayConfigErrorTest, NamesTheFileAndTheKey) {
  Json doc = test_config();
  // merge_patch follows JSON Merge Patch: null deletes a key and arrays are replaced whole, so
  // "channels": null yields the missing error.
  doc.merge_patch(Json::parse(GetParam().json_patch));
  try {
    parse_relay_config(doc, "relay.json");
    FAIL() << "accepted";
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    // rfind from position 0 only matches at the start, so this checks that the message begins with
    // the file name.
    EXPECT_EQ(std::string(e.what()).rfind("relay.json: ", 0), 0u) << e.what();
    // Every test-configuration key contains "-key-", so this catches a key copied into the
    // message.
    EXPECT_EQ(std::string(e.what()).find("-key-"), std::string::npos) << "a key in " << e.what();
  }
}

// The duplicate-channel case empties members because dave's "club" would otherwise fail first as
// an unknown channel.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayConfigErrorTest,
    ::testing::Values(
        BadCase{R"({"channels": null})", "channels: missing"},
        BadCase{R"({"channels": [{"name": "x"}]})", "channels[0].id: missing"},
        BadCase{R"({"channels": [{"id": "a/b"}]})", "channels[0].id: must be a non-empty text"},
        BadCase{R"({"channels": [{"id": "a", "floor": "loud"}]})", "channels[0].floor: must be"},
        BadCase{R"({"channels": [{"id": "a"}, {"id": "a"}], "members": []})", "channels[1].id: duplicate"},
        BadCase{R"({"members": [{"api_key": "short", "channels": []}]})", "members[0].api_key: must have at least 8"},
        BadCase{R"({"members": [{"api_key": "long-enough-1", "channels": ["nope"]}]})",
                "members[0].channels[0]: unknown channel \"nope\""},
        BadCase{R"({"members": [{"api_key": "long-enough-1", "channels": []},
                                {"api_key": "long-enough-1", "channels": []}]})",
                "members[1].api_key: the same key"},
        BadCase{R"({"members": [{"id": 0, "api_key": "long-enough-1", "channels": []}]})",
                "members[0].id: must be from 1"},
        BadCase{R"({"listen": [{"port": 70000}]})", "listen[0].port: must be from 0 to 65535"},
        BadCase{R"({"listen": [{"port": "443"}]})", "listen[0].port: must be a whole number"},
        BadCase{R"({"limits": {"max_queue_bytes": 10}})", "limits.max_queue_bytes: must be from"},
        BadCase{R"({"tls": {"cert_file": "a.pem"}})", "tls: cert_file and key_file go together"},
        BadCase{R"({"threads": 0})", "threads: must be from 1"}),
    [](const auto& info) { return vemo::test::param_name(info.param.message); });

TEST(RelayConfigTest, FileErrors) {
  vemo::test::TempDir dir;
  auto missing = dir / "missing.json";
  // The inner catch checks the text and then rethrows, so EXPECT_THROW still sees a ConfigError.
  EXPECT_THROW(
      {
        try {
          load_relay_config(missing);
        } catch (const ConfigError& e) {
          EXPECT_NE(std::string(e.what()).find("missing.json: cannot be read"), std::string::npos);
          throw;
        }
      },
      ConfigError);
  auto broken = dir / "broken.json";
  // The stray comma is on the second line, which the error must report.
  std::ofstream(broken) << "{\n  \"channels\": [,]\n}\n";
  try {
    load_relay_config(broken);
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("line 2, column"), std::string::npos) << e.what();
  }
}

TEST(RelayConfigTest, TheExampleFileIsValid) {
  auto config = load_relay_config(std::filesystem::path(VEMO_SOURCE_DIR) / "relay.example.json");
  EXPECT_FALSE(config.channels.empty());
  EXPECT_FALSE(config.members.empty());
}

}  // namespace
}  // namespace vemo::relay::test
