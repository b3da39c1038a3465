// The program's one way to end on request: the page's close_program, Ctrl-C
// and SIGTERM (a service manager's stop) all run it. Every channel is cleaned
// up (an open transmission ends with tx_end, the connection closes within
// about a second), the UDP ports close, the event loop stops, and the process
// ends with status 0.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace vemo {

class ChannelRegistry;
class EventLoop;
class UDPSocketManager;

class Shutdown {
 public:
  struct Steps {
    std::function<void()> stop_tray;       // ends the tray loop; unset in headless mode
    std::function<void(int status)> exit;  // default: flush logs, std::_Exit
    std::chrono::milliseconds settle_time{500};
  };

  Shutdown(ChannelRegistry& registry, UDPSocketManager* udp, EventLoop* loop)
      : registry_(registry), udp_(udp), loop_(loop) {}

  // Logs `reason`, runs the sequence and ends the process. A second request
  // while one runs waits for the first to end the process.
  void run(const std::string& reason, const Steps& steps);

 private:
  ChannelRegistry& registry_;
  UDPSocketManager* udp_;
  EventLoop* loop_;
  std::atomic<bool> started_{false};
};

}  // namespace vemo
