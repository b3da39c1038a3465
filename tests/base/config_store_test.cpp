/*
 * Tests ConfigStore's load and save and the serialize_config helper. A saved file keeps the
 * document's own key order and escapes every non-ASCII character. A second load-and-save round
 * trip reproduces the same bytes. A load error must name the file and where the problem is, on one
 * line. A failed or impossible save throws ConfigError and leaves the old file and directory
 * untouched. Concurrent write and save calls on one store must never put a mix of two states on
 * disk.
 */
#include "base/config_store.h"

#include <ostream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace vemo {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
using ::testing::HasSubstr;

// Non-ASCII in a channel name, a character above U+FFFF, a key the program
// does not know and keys out of alphabetical order.
constexpr const char* kOriginal = R"({"zeta": 1, "api_key": "k", "channels": {"c2": {"mode": "VOX",
  "source_name": "Café 😀"}, "a1": {"mode": "PTT"}}, "unknown_key": {"x": [1, 2.5, null, true]},
  "log_level": "INFO"})";

TEST(ConfigStoreTest, SaveKeepsOrderEscapesNonAsciiAndIsStable) {
  TempDir dir;
  auto file = dir / "config.json";
  write_file(file, kOriginal);
  ConfigStore store(file);
  store.load();
  store.save();

  std::string first = read_file(file);
  EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](unsigned char c) { return c < 0x80; }))
      << "file is not pure ASCII";
  EXPECT_THAT(first, HasSubstr(R"("source_name": "Caf\u00e9 \ud83d\ude00")"));
  // Four-space indentation, with zeta still ahead of api_key, shows that keys are written in file
  // order and not sorted.
  EXPECT_THAT(first, HasSubstr("\n    \"zeta\": 1,\n    \"api_key\""));
  EXPECT_LT(first.find("\"c2\""), first.find("\"a1\""));
  EXPECT_LT(first.find("\"unknown_key\""), first.find("\"log_level\""));
  // Parsing the output gives back the original document, so escaping changed only the spelling.
  EXPECT_EQ(Json::parse(first), Json::parse(kOriginal));

  ConfigStore again(file);
  again.load();
  again.save();
  // A second round trip through a new store must give identical bytes.
  EXPECT_EQ(read_file(file), first);
}

TEST(ConfigStoreTest, ValuesJsonCannotHoldAreWrittenAsText) {
  Json doc = {{"gain", std::numeric_limits<double>::quiet_NaN()},
              {"limit", std::numeric_limits<double>::infinity()}};
  // NaN and infinity have no JSON number form, so they come back as the strings nan and inf.
  auto back = Json::parse(serialize_config(doc));
  EXPECT_EQ(back["gain"], "nan");
  EXPECT_EQ(back["limit"], "inf");
}

struct LoadErrorCase {
  const char* name;
  const char* text;  // null: no file at all; empty: a directory in its place
  const char* expected;
};
// Shown by the test runner for a failing case.
void PrintTo(const LoadErrorCase& c, std::ostream* os) { *os << c.name; }

class ConfigLoadErrorTest : public ::testing::TestWithParam<LoadErrorCase> {};

TEST_P(ConfigLoadErrorTest, NamesTheFileAndWhere) {
  TempDir dir;
  auto file = dir / "my-config.json";
  // An empty text puts a directory at the path, a null text leaves the path absent, and any other
  // text is written as the file.
  if (GetParam().text && *GetParam().text == '\0') {
    std::filesystem::create_directory(file);
  } else if (GetParam().text) {
    write_file(file, GetParam().text);
  }
  ConfigStore store(file);
  try {
    store.load();
    // Reaching this point means load() returned normally for bad input, which fails the case.
    FAIL() << "load() accepted " << GetParam().name;
  } catch (const ConfigError& e) {
    std::string msg = e.what();
    EXPECT_THAT(msg, HasSubstr(file.string()));
    EXPECT_THAT(msg, HasSubstr(GetParam().expected));
    // The message must be a single line, so it can be shown as one log or dialog line.
    EXPECT_EQ(msg.find('\n'), std::string::npos) << "not one line: " << msg;
  }
}

// A document nested one level deeper than a configuration may be.
const char* too_deep() {
  // With the enclosing object this makes kMaxConfigDepth + 1 levels. The string is static, so the
  // returned pointer stays valid for the parameter table that holds it.
  static const std::string text = "{\"a\": " + std::string(kMaxConfigDepth, '[') +
                                  std::string(kMaxConfigDepth, ']') + "}";
  return text.c_str();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigLoadErrorTest,
    ::testing::Values(LoadErrorCase{"missing", nullptr, "no such file"},
                      LoadErrorCase{"directory", "", "is a directory"},
                      LoadErrorCase{"comma", "{\n  \"a\": 1,\n  \"b\" 2\n}", "line 3, column 7"},
                      LoadErrorCase{"truncated", "{\"a\": [1, 2", "line 1, column"},
                      LoadErrorCase{"array", "[1, 2]", "one JSON object"},
                      LoadErrorCase{"huge_number", "{\"a\":1e400}", "number too large"},
                      LoadErrorCase{"huge_negative", "{\"a\": [-1e400]}", "number too large"},
                      LoadErrorCase{"bad_utf8", "{\"a\": \"\xff\"}", "not valid JSON"},
                      LoadErrorCase{"blank", " \n", "not valid JSON"},
                      LoadErrorCase{"too_deep", too_deep(), "nested deeper than 64 levels"}),
    [](const auto& info) { return std::string(info.param.name); });

// Makes every write past `bytes` fail with EFBIG (root included), for the
// lifetime of the object.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored first, so exceeding the limit makes write fail with EFBIG instead of
  // killing the process. Only the soft limit is lowered.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(ConfigStoreTest, FailedWriteLeavesOldFileWhole) {
  TempDir dir;
  auto file = dir / "config.json";
  write_file(file, R"({"api_key": "old"})");
  ConfigStore store(file);
  store.load();
  // The 4096-byte string makes the serialized document larger than the 1024-byte limit set below,
  // so the save must fail partway through.
  store.write([](Json& d) { d["channels"] = {{"big", std::string(4096, 'x')}}; });
  {
    // The limit is scoped so it is lifted again before the file is read back.
    FileSizeLimit limit(1024);
    EXPECT_THROW(store.save(), ConfigError);
  }
  EXPECT_EQ(read_file(file), R"({"api_key": "old"})");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // A single entry means the failed save removed its temporary file.
  EXPECT_EQ(entries, 1) << "temporary file left behind";
}

TEST(ConfigStoreTest, SaveToUnwritablePlaceThrows) {
  TempDir dir;
  write_file(dir / "plain-file", "x");
  std::filesystem::create_directory(dir / "a-directory");
  // One path runs through a regular file and the other is an existing directory; a file cannot be
  // written at either.
  for (auto target : {dir / "plain-file" / "config.json", dir / "a-directory"}) {
    ConfigStore store(target);
    store.replace(Json{{"api_key", "k"}});
    EXPECT_THROW(store.save(), ConfigError) << target;
  }
  EXPECT_EQ(read_file(dir / "plain-file"), "x");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "a-directory"));
}

// Writers change the document while savers save it. Every state a writer
// leaves is self-consistent (payload is n repeated), so a file that mixes two
// states, or a partial one, is caught by the reader.
TEST(ConfigStoreTest, ConcurrentSavesNeverInterleave) {
  TempDir dir;
  auto file = dir / "config.json";
  ConfigStore store(file);
  store.replace(Json{{"n", 0}, {"payload", "0"}});
  store.save();

  std::atomic<bool> bad{false};
  std::atomic<int> checks{0};
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < 3; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 1; i <= 150; ++i) {
          int n = w * 1000 + i;
          store.write([n](Json& d) {
            d["n"] = n;
            std::string payload;
            for (int k = 0; k < 50; ++k) payload += std::to_string(n);
            d["payload"] = payload;
          });
        }
      });
    }
    for (int s = 0; s < 3; ++s) {
      threads.emplace_back([&] {
        for (int i = 0; i < 60; ++i) store.save();
      });
    }
    // At least one check, even when the others finish before it first runs.
    threads.emplace_back([&](std::stop_token stop) {
      do {
        try {
          Json d = Json::parse(read_file(file));
          int n = d.at("n").get<int>();
          std::string expected;
          // State 0 has its payload "0" once, while every writer state repeats n fifty times, so
          // the expected repeat count depends on n.
          for (int k = 0; k < (n == 0 ? 1 : 50); ++k) expected += std::to_string(n);
          if (d.at("payload") != expected) bad = true;
        } catch (...) {
          bad = true;
        }
        ++checks;
      } while (!stop.stop_requested());
    });
    // Every thread except the last checker is joined here. The checker's jthread destructor then
    // requests a stop and joins it when the vector leaves scope.
    for (std::size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
  }
  EXPECT_FALSE(bad);
  EXPECT_GT(checks.load(), 0);
  // Once all writers are done, a final save must match the in-memory snapshot exactly.
  store.save();
  EXPECT_EQ(Json::parse(read_file(file)), store.snapshot());
}

}  // namespace
}  // namespace vemo
