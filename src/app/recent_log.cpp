/*
 * Keeps the most recent formatted log records in a bounded spdlog sink, which RecentLog adds to
 * the root logger's distributing sink. Writes arrive through base_sink, which holds its mutex
 * while calling sink_it_. lines() takes the same mutex to copy the records out.
 */
#include "app/recent_log.h"

#include <deque>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "base/logging.h"

namespace vemo {

class RecentLog::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit Sink(std::size_t capacity) : capacity_(capacity) {
    set_formatter(log::make_formatter());
  }

  Json lines() {
    std::lock_guard lock(mutex_);  // base_sink's own lock, as sink_it_ holds it
    Json out = Json::array();
    for (const auto& line : lines_) out.push_back(line);
    return out;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string text(formatted.data(), formatted.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    lines_.push_back(std::move(text));
    // Once past capacity the oldest record goes, so at most capacity lines are kept.
    if (lines_.size() > capacity_) lines_.pop_front();
  }
  void flush_() override {}

 private:
  const std::size_t capacity_;
  std::deque<std::string> lines_;  // guarded by base_sink's mutex_
};

RecentLog::RecentLog(std::size_t capacity) : sink_(std::make_shared<Sink>(capacity)) {}

RecentLog::~RecentLog() {
  // Removes the sink from every distributing sink so that no record reaches it after the RecentLog
  // is gone.
  for (auto& s : log::root()->sinks()) {
    if (auto dist = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(s)) {
      dist->remove_sink(sink_);
    }
  }
}

void RecentLog::attach() {
  // The sink joins the first dist_sink_mt among the root's sinks; if there is none, nothing is
  // recorded.
  for (auto& s : log::root()->sinks()) {
    if (auto dist = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(s)) {
      dist->add_sink(sink_);
      return;
    }
  }
}

Json RecentLog::lines() const { return sink_->lines(); }

}  // namespace vemo
