// Configuration saves killed with SIGKILL at random moments: a child process
// (this test binary again, running the saving loop below) saves one document
// after another, and is killed in the middle. The file must always hold a
// whole document, the last one saved or an earlier one, never a mixture or a
// truncated text. Every third kill lands at a known moment instead: the child
// stops inside a save, after its temporary file is written and before it
// replaces the configuration.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "base/config_store.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vemo {
namespace {

constexpr const char* kLoopFileVariable = "VEMO_SAVE_LOOP_FILE";
constexpr const char* kStopAfterVariable = "VEMO_SAVE_LOOP_STOP_AFTER";
constexpr int kReadyFd = 3;  // the child's end of the "save done" pipe

// The document of save number n: its payload follows from n, so a file that
// mixes two saves or stops short cannot pass for a whole one.
Json document(std::int64_t n) {
  Json channels = Json::object();
  for (int c = 0; c < 40; ++c) {
    channels["chan" + std::to_string(c)] = {
        {"mode", "VOX"},
        {"audio_threshold", (n + c) % 100},
        {"source_name", std::string(200, static_cast<char>('a' + (n + c) % 26))},
        {"input_device", {{"name", "pulse - default"}, {"id", c}}}};
  }
  return Json{{"api_key", "k"}, {"save", n}, {"channels", channels}};
}

// Run by the child: saves documents n+1, n+2, ... forever, where n is the
// file's; writes "s" to descriptor 3 after each save. With a stop count k, the
// save after the k-th writes "p" just before its rename and waits to be killed.
TEST(ConfigSaveLoop, SavesUntilKilled) {
  const char* file = std::getenv(kLoopFileVariable);
  if (!file) GTEST_SKIP() << "only run as the child of ConfigSaveKillTest";
  const char* stop_after = std::getenv(kStopAfterVariable);
  const int stop = stop_after ? std::atoi(stop_after) : -1;
  ConfigStore store(file);
  store.load();
  std::int64_t n = store.get("save").get<std::int64_t>();
  for (int done = 0;; ++done) {
    if (done == stop) {
      store.set_before_replace([] {
        (void)!::write(kReadyFd, "p", 1);
        for (;;) ::pause();
      });
    }
    store.replace(document(++n));
    store.save();
    (void)!::write(kReadyFd, "s", 1);
  }
}

pid_t spawn_saver(const std::filesystem::path& file, int out_fd, int stop_after) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.push_back(std::string(kLoopFileVariable) + "=" + file.string());
  if (stop_after >= 0) {
    env_strings.push_back(std::string(kStopAfterVariable) + "=" + std::to_string(stop_after));
  }
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ConfigSaveLoop.SavesUntilKilled";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, kReadyFd);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::size_t count_temporaries(const std::filesystem::path& dir) {
  std::size_t temporaries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".config.json.tmp")) ++temporaries;
  }
  return temporaries;
}

TEST(ConfigSaveKillTest, FileIsAlwaysAWholeDocumentAfterAKillMidSave) {
  test::TempDir dir;
  const auto file = dir / "config.json";
  {
    ConfigStore store(file);
    store.replace(document(0));
    store.save();
  }
  std::mt19937 random(12345);
  std::int64_t last = 0;
  std::size_t stopped_saves = 0;
  constexpr int kKills = 60;
  for (int round = 0; round < kKills; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    // After 1 to 4 saves: somewhere in the following ones (where exactly does
    // not matter), or, every third round, inside the next one.
    const int saves = std::uniform_int_distribution<int>(1, 4)(random);
    const bool stop_inside = round % 3 == 2;
    pid_t pid = spawn_saver(file, pipe_fds[1], stop_inside ? saves : -1);
    ::close(pipe_fds[1]);
    ASSERT_GT(pid, 0);
    for (int i = 0; i < saves; ++i) {
      char byte = 0;
      ASSERT_EQ(::read(pipe_fds[0], &byte, 1), 1) << "the saving child stopped";
      ASSERT_EQ(byte, 's');
    }
    if (stop_inside) {
      char byte = 0;
      ASSERT_EQ(::read(pipe_fds[0], &byte, 1), 1) << "the saving child stopped";
      ASSERT_EQ(byte, 'p');
    } else {
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 5'000)(random)));
    }
    ::kill(pid, SIGKILL);
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    ConfigStore reader(file);
    ASSERT_NO_THROW(reader.load()) << "round " << round;
    Json doc = reader.snapshot();
    std::int64_t n = doc.value("save", Json(-1)).get<std::int64_t>();
    ASSERT_EQ(doc, document(n)) << "round " << round << ": not a whole document";
    ASSERT_GE(n, last + saves) << "round " << round << ": a completed save is gone";
    if (stop_inside) {
      // The save that was stopped never replaced the file, and its whole
      // temporary file is left beside it.
      ASSERT_EQ(n, last + saves) << "round " << round;
      ASSERT_GE(count_temporaries(dir.path()), ++stopped_saves) << "round " << round;
    }
    last = n;
  }
}

}  // namespace
}  // namespace vemo
