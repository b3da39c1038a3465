/*
 * Opens the GUI address in a browser. On POSIX, programs start through posix_spawnp with the URL
 * as a separate argument, and their PIDs are kept so exited children are reaped at the next
 * launch. On Windows the address goes to ShellExecuteA. open_action uses the default browser,
 * except on a kernel release containing "rpi", where it tries Firefox first.
 */
#include "gui/browser_launch.h"

#include <iostream>
#include <mutex>

#include "gui/page_access.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#endif

namespace vemo::gui {

#ifndef _WIN32
extern "C" char** environ;

namespace {

// Browsers and xdg-open are not waited for; their ends are collected at the
// next launch so that they do not linger as zombies.
std::mutex children_mutex;  // guards children
std::vector<pid_t> children;

void reap_children() {
  std::lock_guard lock(children_mutex);
  // waitpid with WNOHANG returns 0 while the child still runs; any other result (its PID on exit,
  // -1 on error) drops the entry.
  std::erase_if(children, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

bool spawn_program(const std::string& program, const std::vector<std::string>& args) {
  reap_children();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // posix_spawnp needs argv to end with a null pointer; argv[0] is the program name.
  argv.push_back(nullptr);
  pid_t pid = 0;
  // On failure no PID is recorded.
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return false;
  }
  std::lock_guard lock(children_mutex);
  children.push_back(pid);
  return true;
}

}  // namespace
#endif

std::string gui_url(int gui_port, const std::string& session_token) {
  // Without a token the bare address is returned, with no path.
  if (!session_token.empty()) return page_url("localhost", gui_port, session_token);
  return "http://localhost:" + std::to_string(gui_port);
}

BrowserPlatform system_browser_platform() {
  BrowserPlatform p;
  p.out = &std::cout;
#ifdef _WIN32
  p.windows = true;
  p.kernel_release = [] { return std::string(); };
  // On Windows open_action never calls spawn, so this always-false stub is not reached through it.
  p.spawn = [](const std::string&, const std::vector<std::string>&) { return false; };
  p.open_default = [](const std::string& url) {
    ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  };
#else
  p.kernel_release = [] {
    utsname u{};
    return uname(&u) == 0 ? std::string(u.release) : std::string();
  };
  p.spawn = spawn_program;
  p.open_default = [](const std::string& url) { spawn_program("xdg-open", {url}); };
#endif
  return p;
}

void open_action(const std::string& url, const BrowserPlatform& platform) {
  // A null out falls back to std::cout.
  std::ostream& out = platform.out ? *platform.out : std::cout;
  if (platform.windows) {
    platform.open_default(url);
    return;
  }
  if (platform.kernel_release().find("rpi") != std::string::npos) {
    out << "opening Firefox" << std::endl;
    if (!platform.spawn("firefox", {url})) {
      out << "falling back to default browser" << std::endl;
      platform.open_default(url);
    }
    return;
  }
  out << "opening default browser" << std::endl;
  platform.open_default(url);
}

}  // namespace vemo::gui
