#include "gui/operations.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/logging.h"

namespace vemo::gui {

const Json& argument(const Json& args, std::size_t index) {
  if (!args.is_array() || index >= args.size()) {
    throw OperationError("missing argument " + std::to_string(index + 1));
  }
  return args[index];
}

long long to_threshold(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
      throw OperationError("threshold is not a finite number");
    }
    return static_cast<long long>(std::trunc(d));
  }
  if (value.is_string()) {
    std::string_view s = value.get_ref<const std::string&>();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    long long v = 0;
    bool digits = s.starts_with('-') ? s.size() > 1 && std::isdigit(static_cast<unsigned char>(s[1]))
                                     : !s.empty() && std::isdigit(static_cast<unsigned char>(s[0]));
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (!digits || ec != std::errc() || end != s.data() + s.size()) {
      throw OperationError("invalid threshold: '" + value.get<std::string>() + "'");
    }
    return v;
  }
  throw OperationError("threshold must be a number");
}

void exit_now(int status) {
  log::root()->flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

void Operations::add(const std::string& name, Handler handler) {
  std::unique_lock lock(handlers_mutex_);
  handlers_[name] = std::move(handler);
}

bool Operations::contains(const std::string& name) const {
  std::shared_lock lock(handlers_mutex_);
  return handlers_.contains(name);
}

std::vector<std::string> Operations::names() const {
  std::shared_lock lock(handlers_mutex_);
  std::vector<std::string> out;
  for (const auto& [name, h] : handlers_) out.push_back(name);
  return out;
}

Json Operations::call(const std::string& name, const Json& args) const {
  Handler handler;
  {
    std::shared_lock lock(handlers_mutex_);
    auto it = handlers_.find(name);
    if (it == handlers_.end()) throw OperationError("unknown operation: " + name);
    handler = it->second;
  }
  return handler(args);
}

void Operations::set_stop_tray(std::function<void()> stop_tray) {
  std::unique_lock lock(handlers_mutex_);
  stop_tray_ = std::move(stop_tray);
}

std::function<void()> Operations::stop_tray() const {
  std::shared_lock lock(handlers_mutex_);
  return stop_tray_;
}

}  // namespace vemo::gui
