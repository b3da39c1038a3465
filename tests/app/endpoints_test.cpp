/*
 * Tests select_endpoints against a fake environment lookup backed by a map. The cases check that
 * each environment picks its own variables, that unset variables give empty URLs and port 443, and
 * that a malformed port throws a StartupError naming the variable. Other tests cover parse_port's
 * bounds and the resource paths beside the running executable.
 */
#include "app/endpoints.h"
#include "support/param_name.h"

#include <ostream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace vemo {
namespace {

using Vars = std::map<std::string, std::string>;

// The lambda copies the map, so the lookup stays valid after a temporary map is gone, as in
// lookup_in({}).
EnvLookup lookup_in(const Vars& vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// UAT has no port variable, so its row expects the default 443.
const Vars kAll = {
    {"API_URL_QA", "https://api-qa.example.invalid/"},
    {"AUDIO_SERVER_URL_QA", "audio-qa.example.invalid"},
    {"AUDIO_SERVER_PORT_QA", "8443"},
    {"API_URL_UAT", "https://api-uat.example.invalid/"},
    {"AUDIO_SERVER_URL_UAT", "audio-uat.example.invalid"},
    {"API_URL_PROD", "https://api.example.invalid/"},
    {"AUDIO_SERVER_URL_PROD", "audio.example.invalid"},
    {"AUDIO_SERVER_PORT_PROD", "9000"},
};

struct EndpointCase {
  std::string environment;
  Endpoints expected;
};
// Shown by the test runner for a failing case.
void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.environment; }

class EndpointTableTest : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointTableTest, PicksTheVariablesOfTheEnvironment) {
  Endpoints e = select_endpoints(GetParam().environment, lookup_in(kAll));
  EXPECT_EQ(e.api_url, GetParam().expected.api_url);
  EXPECT_EQ(e.audio_server_url, GetParam().expected.audio_server_url);
  EXPECT_EQ(e.audio_server_port, GetParam().expected.audio_server_port);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointTableTest,
    ::testing::Values(
        EndpointCase{"QA", {"https://api-qa.example.invalid/", "audio-qa.example.invalid", 8443}},
        EndpointCase{"UAT", {"https://api-uat.example.invalid/", "audio-uat.example.invalid", 443}},
        EndpointCase{"PROD", {"https://api.example.invalid/", "audio.example.invalid", 9000}}),
    [](const auto& info) { return info.param.environment; });

TEST(EndpointsTest, UnsetVariablesGiveEmptyUrlsAndPort443) {
  Endpoints e = select_endpoints("PROD", lookup_in({}));
  EXPECT_EQ(e.api_url, "");
  EXPECT_EQ(e.audio_server_url, "");
  EXPECT_EQ(e.audio_server_port, 443);
}

class BadPortTest : public ::testing::TestWithParam<std::string> {};

// Only plain decimal digits from 1 to 65535 are accepted; a space, sign, exponent, hex prefix or
// overflowing value must throw, and reaching FAIL means one was accepted.
TEST_P(BadPortTest, StopsStartUpNamingTheVariable) {
  try {
    select_endpoints("QA", lookup_in({{"AUDIO_SERVER_PORT_QA", GetParam()}}));
    FAIL() << "accepted port '" << GetParam() << "'";
  } catch (const StartupError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("AUDIO_SERVER_PORT_QA"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BadPortTest,
                         ::testing::Values("", "abc", "44 3", "-1", "0", "65536", "1e3", "0x1bb",
                                           "99999999999999999999"),
                         [](const auto& info) { return test::param_name(info.param); });

TEST(EndpointsTest, PortBoundsAccepted) {
  EXPECT_EQ(parse_port("1"), 1);
  EXPECT_EQ(parse_port("65535"), 65535);
  // Leading zeros are accepted, so "00443" parses as 443.
  EXPECT_EQ(parse_port("00443"), 443);
}

// Reads /proc/self/exe, so this test needs a system where that link exists, such as Linux.
TEST(EndpointsTest, ResourcePathIsBesideTheExecutable) {
  auto here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(resource_dir(), here);
  EXPECT_EQ(resource_path("web/.env"), here / "web" / ".env");
}

}  // namespace
}  // namespace vemo
