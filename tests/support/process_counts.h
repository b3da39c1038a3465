// Threads, open descriptors and resident memory of a process, from /proc.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace vemo::test {

// Counts entries whose name does not start with a dot, which leaves out "." and "..". A directory
// that cannot be opened counts as 0.
inline std::size_t count_dir_entries(const std::string& dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

inline std::string proc_dir(pid_t pid) {
  // pid 0 maps to /proc/self, so no process can be addressed by the id 0 itself.
  return pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
}

// pid 0: this process.
inline std::size_t thread_count(pid_t pid = 0) { return count_dir_entries(proc_dir(pid) + "/task"); }
inline std::size_t fd_count(pid_t pid = 0) { return count_dir_entries(proc_dir(pid) + "/fd"); }

// VmRSS in KiB.
inline long rss_kib(pid_t pid = 0) {
  std::ifstream in(proc_dir(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // rfind at position 0 is a prefix test. substr(6) drops the label, and stol skips the leading
    // blanks and stops before the kB unit. A missing file or a missing VmRSS line gives -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace vemo::test
