// A channel's link to its scanner: finds or opens the configured serial port,
// asks the scanner to push its status ("PSI,100", renewed with "PSI,200" every
// 30 s), keeps the latest status for the transmit loop and the page, and
// releases the scanner ("PSI,0") and the port when stopped.
//
// A channel builds one session, calls start() on every connection open, stop()
// on every close and close() in its cleanup. Runs never overlap: a start()
// while the previous run still releases the port begins once the port is
// closed. A port that fails (unplugged) is reopened with a back-off. A status
// that the scanner has not renewed for stale_after counts as none (muted).
//
// Threads: start, stop, close, current_status and clear_status from any
// thread; everything else runs on a strand of the given executor. wait_closed
// must not be called from a thread that runs that executor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "sources/scanner_detect.h"
#include "sources/scanner_status.h"

namespace vemo {

class ScannerSession final : public ScannerStatusSource,
                             public std::enable_shared_from_this<ScannerSession> {
 public:
  struct Options {
    std::string channel_id;
    // The channel's live configuration record; null when the channel is gone.
    // Read for radio_data_connection (type, params.port, params.baud).
    std::function<Json()> channel_record;
    const SerialPortEnumerator* ports = &SystemSerialPorts::instance();
    const Clock* clock = &SystemClock::instance();
    ScannerTiming timing;
  };

  static std::shared_ptr<ScannerSession> create(boost::asio::any_io_executor ex, Options options);

  // Starts a run unless one is running (after close(): nothing).
  void start();
  // Ends the run: the pending read ends at once, the scanner is released and
  // the port closed, within about a second even when the scanner is silent.
  void stop();
  // stop() for good; `on_closed` runs on the strand once the port is closed.
  void close(std::function<void()> on_closed = {});
  // Waits until close() has finished; false when `timeout` passed first.
  bool wait_closed(std::chrono::milliseconds timeout);

  std::shared_ptr<const ScannerStatus> current_status() const override;
  // Forgets the status (the connection failed or closed).
  void clear_status();

 private:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  struct LinkEnd {
    bool port_failed = false;
    bool got_status = false;
  };

  ScannerSession(boost::asio::any_io_executor ex, Options options);

  void spawn_run();
  void request_stop();
  void on_run_end();
  void finish_close();
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<std::unique_ptr<SerialLine>> open_line(const Json& params);
  boost::asio::awaitable<LinkEnd> link(SerialLine& line);
  boost::asio::awaitable<void> release(SerialLine& line);
  void handle_document(const std::string& text, LinkEnd& end);
  bool linked(const Json& record) const;
  Json radio_data_connection() const;
  void publish(std::shared_ptr<const ScannerStatus> status);

  const Options options_;
  Strand strand_;
  boost::asio::steady_timer retry_timer_;

  // On the strand.
  ScannerControl control_;
  bool run_active_ = false;
  bool want_run_ = false;
  bool closed_ = false;
  std::vector<std::function<void()>> close_handlers_;

  mutable std::mutex status_mutex_;  // guards status_, status_time_
  std::shared_ptr<const ScannerStatus> status_;
  double status_time_ = 0;

  std::mutex done_mutex_;  // guards done_
  std::condition_variable done_cv_;
  bool done_ = false;
};

}  // namespace vemo
