/*
 * Drains the delay queue from the front only, which keeps production order, and lists the queue
 * for the page.
 */
#include "channel/delay_buffer.h"

namespace vemo {

void DelayBuffer::take_due(double now, double delay, std::vector<Entry>& out) {
  // Example with delay 0.5 at now 10.6: entries at 10.0 and 10.2 are 0.6 and 0.4 old, so only the
  // first moves.
  while (!entries_.empty() && now - entries_.front().time >= delay) {
    out.push_back(std::move(entries_.front()));
    entries_.pop_front();
  }
}

std::optional<double> DelayBuffer::oldest_time() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.front().time;
}

Json DelayBuffer::state() const {
  Json out = Json::array();
  for (const auto& e : entries_) {
    if (const auto* text = std::get_if<std::string>(&e.message)) {
      out.push_back(Json::array({e.time, *text, "string"}));
    } else {
      out.push_back(Json::array({e.time, nullptr, "bytes"}));
    }
  }
  return out;
}

}  // namespace vemo
