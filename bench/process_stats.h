// What the harnesses read off a process they started: its CPU time, threads
// and resident memory from /proc, and percentiles of their samples.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace vemo::bench {

// utime + stime of a process, in seconds.
inline double process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto after = text.rfind(')');
  if (after == std::string::npos) return NAN;
  std::istringstream fields(text.substr(after + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) stime = std::stod(f);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// "Threads" and "VmRSS" (MiB) of a process.
inline std::pair<int, double> threads_and_rss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  int threads = 0;
  double rss = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) threads = std::stoi(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6)) / 1024.0;
  }
  return {threads, rss};
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  auto idx = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size()))) - 1;
  return v[std::min(idx, v.size() - 1)];
}

// Starts `args` (args[0] is the program) in `dir` with this process's
// environment less the variables starting with one of `env_dropped`, plus
// `env_extra`; standard output to /dev/null, standard error to dir/stderr.txt.
// -1 when it cannot start.
inline pid_t spawn(const std::vector<std::string>& args, const std::string& dir,
                   const std::vector<std::string>& env_extra, const std::vector<std::string>& env_dropped = {}) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    if (std::any_of(env_dropped.begin(), env_dropped.end(), [&](const std::string& d) { return s.rfind(d, 0) == 0; })) {
      continue;
    }
    env_strings.push_back(s);
  }
  env_strings.insert(env_strings.end(), env_extra.begin(), env_extra.end());
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = args;
  // The child changes folder before it starts the program.
  argv_strings[0] = std::filesystem::absolute(argv_strings[0]).string();
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, (dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv_strings[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace vemo::bench
