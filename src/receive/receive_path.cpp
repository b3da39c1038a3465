/*
 * Hands work from the connection thread to the Receiver. push() stamps each event with its arrival
 * time on the receiver's clock and appends it under mutex_. run() on the playback thread pops
 * events in order and passes them to handle(). When the queue is empty, run() sleeps until the
 * receiver's next deadline or a wake-up, and makes a TimeoutCheck once that deadline has passed.
 * close() sets closing_, joins the thread, completes pending flush promises and then closes the
 * receiver.
 */
#include "receive/receive_path.h"

#include <chrono>

#include "base/clock.h"
#include "base/logging.h"

namespace vemo {

ReceivePath::ReceivePath(ReceiveContext ctx) : receiver_(std::move(ctx)) {
  thread_ = std::thread([this] { run(); });
}

ReceivePath::~ReceivePath() { close(); }

void ReceivePath::push(Event event, bool droppable) {
  const double arrived = receiver_.clock().now();
  std::uint64_t burst_ended = 0;
  bool burst_started = false;
  {
    std::lock_guard l(mutex_);
    if (closing_) return;
    // Only audio and control can be dropped; other events always go in, so the queue may exceed
    // kQueueCapacity. Example: with 200 queued, three refused packets count 1, 2, 3 in the burst
    // and only the first logs, while the next accepted push reports 3.
    if (droppable && queue_.size() >= kQueueCapacity) {
      ++dropped_;
      burst_started = dropped_in_burst_++ == 0;
    } else {
      burst_ended = dropped_in_burst_;
      dropped_in_burst_ = 0;
      queue_.push_back({std::move(event), arrived});
    }
  }
  if (burst_started) {
    LOG_WARNING("Channel {}: playback is behind; dropping received audio", receiver_.channel_id());
  } else if (burst_ended > 0) {
    LOG_WARNING("Channel {}: playback caught up after dropping {} received messages ({} in all)",
                receiver_.channel_id(), burst_ended, dropped());
  }
  wake_.notify_one();
}

void ReceivePath::on_control(const Json& message) {
  push(parse_received_control(message), true);
}

void ReceivePath::on_audio(std::span<const std::uint8_t> packet) {
  push(std::vector<std::uint8_t>(packet.begin(), packet.end()), true);
}

void ReceivePath::on_connection_change() { push(ConnectionChange{}, false); }

void ReceivePath::check_timeout_now() { push(TimeoutCheck{}, false); }

void ReceivePath::flush() {
  std::promise<void> done;
  auto future = done.get_future();
  {
    std::lock_guard l(mutex_);
    if (closing_) return;
    // The promise lives on this frame, and the wait below keeps it alive until the playback thread
    // or close() sets it.
    queue_.push_back({&done, receiver_.clock().now()});
  }
  wake_.notify_one();
  future.wait();
}

std::uint64_t ReceivePath::dropped() const {
  std::lock_guard l(mutex_);
  return dropped_;
}

void ReceivePath::add_state(Json& record) const {
  Receiver::Snapshot s = receiver_.snapshot();
  Json players = Json::object();
  for (const auto& key : s.player_keys) players[key] = nullptr;
  record["audio_players"] = std::move(players);
  record["last_audio_time"] = s.last_audio_time;
  if (s.last_rx_timestamp) record["lastRxTimestamp"] = *s.last_rx_timestamp;
  record["radio_ptt_status"] = s.radio_ptt_status;
}

void ReceivePath::run() {
  const Clock& clock = receiver_.clock();
  for (;;) {
    Queued next;
    {
      std::unique_lock l(mutex_);
      for (;;) {
        if (closing_) return;
        if (!queue_.empty()) {
          next = std::move(queue_.front());
          queue_.pop_front();
          break;
        }
        std::optional<double> deadline = receiver_.next_timeout();
        if (!deadline) {
          wake_.wait(l);
          continue;
        }
        const double now = clock.now();
        double wait = *deadline - now;
        if (wait < 0) {
          next = {TimeoutCheck{}, now};
          break;
        }
        // A little past the deadline, so that the check finds it passed.
        wake_.wait_for(l, std::chrono::duration<double>(wait + 0.01));
      }
    }
    handle(next);
  }
}

void ReceivePath::handle(Queued& queued) {
  // Every event first lets a deadline passed before it arrived act, so that a
  // late packet finds the players of a finished time-out gone, as on a clock
  // moved by hand.
  try {
    receiver_.check_audio_timeout(queued.arrived);
  } catch (const std::exception& e) {
    LOG_ERROR("Error in timeout loop: {}", e.what());
  }
  // A TimeoutCheck matches no branch, because the check above is all it needs.
  Event& event = queued.event;
  try {
    if (auto* packet = std::get_if<std::vector<std::uint8_t>>(&event)) {
      receiver_.handle_audio(*packet, queued.arrived);
    } else if (auto* control = std::get_if<ReceivedControl>(&event)) {
      receiver_.handle_control(*control, queued.arrived);
    } else if (std::holds_alternative<ConnectionChange>(event)) {
      receiver_.connection_changed();
    } else if (auto* done = std::get_if<std::promise<void>*>(&event)) {
      (*done)->set_value();
    }
  } catch (const std::exception& e) {
    // Errors are logged and not rethrown, so one bad message never ends the playback thread.
    LOG_EXCEPTION("Channel {}: error handling a received message: {}", receiver_.channel_id(), e.what());
  }
}

void ReceivePath::close() {
  // close_mutex_ makes a second close(), such as the destructor's after an explicit call, wait for
  // the first one and then find the thread already joined.
  std::lock_guard close_lock(close_mutex_);
  std::deque<Queued> left;
  {
    std::lock_guard l(mutex_);
    closing_ = true;
    left.swap(queue_);
  }
  wake_.notify_one();
  // The join comes before the leftovers are settled and the receiver is closed, so the playback
  // thread no longer touches the receiver at that point.
  if (thread_.joinable()) thread_.join();
  std::uint64_t dropped_now = 0;
  // Leftover flush markers are completed so that no flush() caller waits forever; only audio and
  // control messages count as not played.
  for (auto& [e, arrived] : left) {
    if (auto* done = std::get_if<std::promise<void>*>(&e)) {
      (*done)->set_value();
    } else if (std::holds_alternative<std::vector<std::uint8_t>>(e) ||
               std::holds_alternative<ReceivedControl>(e)) {
      ++dropped_now;
    }
  }
  if (dropped_now > 0) {
    LOG_INFO("Channel {}: {} received messages not played at cleanup", receiver_.channel_id(), dropped_now);
  }
  receiver_.close();
}

}  // namespace vemo
