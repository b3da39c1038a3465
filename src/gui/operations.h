// The operations a page may call by name: name -> handler(args) -> result.
// Handlers run one at a time on the bridge's worker thread; a handler fails
// back to the page by throwing. add() may be called at any time (other
// subsystems register theirs); handlers_mutex_ guards handlers_ and hooks_.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/json.h"

namespace vemo {
struct AppContext;
class ChannelRegistry;
}  // namespace vemo

namespace vemo::gui {

class OperationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What close_program needs from the rest of the program.
struct ExitHooks {
  std::function<void()> shutdown_udp;  // the UDPSocketManager's shutdown
  std::function<void()> stop_tray;     // ends the tray loop; unset in headless mode
  std::function<void(int status)> exit;  // default: flush logs, std::_Exit
  std::chrono::milliseconds settle_time{500};
};

class Operations {
 public:
  using Handler = std::function<Json(const Json& args)>;

  // Registers the built-in operations.
  Operations(AppContext& ctx, ChannelRegistry& registry, ExitHooks hooks = {});

  // Adds or replaces an operation.
  void add(const std::string& name, Handler handler);
  bool contains(const std::string& name) const;
  std::vector<std::string> names() const;
  // Runs one operation; `args` is the list of arguments. Throws on failure,
  // OperationError for an unknown name.
  Json call(const std::string& name, const Json& args) const;

  void set_stop_tray(std::function<void()> stop_tray);
  void set_shutdown_udp(std::function<void()> shutdown_udp);

 private:
  void register_builtins();
  Json close_program();

  AppContext& ctx_;
  ChannelRegistry& registry_;
  mutable std::shared_mutex handlers_mutex_;  // guards handlers_, hooks_
  std::map<std::string, Handler> handlers_;
  ExitHooks hooks_;
};

// The argument at `index`; throws OperationError when it is missing.
const Json& argument(const Json& args, std::size_t index);
// A threshold as a whole number: numbers truncated toward zero, texts must
// hold a decimal integer. Throws OperationError otherwise.
long long to_threshold(const Json& value);
// Flushes the log and ends the process at once with `status`.
[[noreturn]] void exit_now(int status);

}  // namespace vemo::gui
