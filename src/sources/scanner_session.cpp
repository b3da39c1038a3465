/*
 * Runs one channel's scanner link as a coroutine on a private strand. start, stop and close only
 * post to that strand, where want_run_, run_active_ and closed_ decide whether a run is spawned,
 * stopped, restarted or followed by the close handlers. A run reads the channel's live
 * configuration and opens the named port or searches for one. link() then reads lines into
 * documents and publishes each parsed status until a stop, a configuration change or a port error.
 * release() closes the port, and a failed port is retried with doubling delays. The published
 * status is the only state shared with other threads, under status_mutex_.
 */
#include "sources/scanner_session.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/config_number.h"
#include "base/logging.h"
#include "sources/scanner_document.h"
#include "sources/scanner_parse.h"

namespace vemo {

namespace net = boost::asio;

namespace {

constexpr unsigned kDefaultBaud = 115200;
// Well above any serial line a scanner offers.
constexpr unsigned kMaxBaud = 4'000'000;

// Returns a pointer into `object`, valid only while it lives. A non-object or a missing key gives
// null.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::shared_ptr<ScannerSession> ScannerSession::create(net::any_io_executor ex, Options options) {
  // The constructor is private, so this is the only way to build a session. start, stop, close and
  // the run's completion handler call shared_from_this, which needs a shared_ptr owner.
  return std::shared_ptr<ScannerSession>(new ScannerSession(std::move(ex), std::move(options)));
}

ScannerSession::ScannerSession(net::any_io_executor ex, Options options)
    : options_(std::move(options)), strand_(net::make_strand(ex)), retry_timer_(strand_) {}

void ScannerSession::start() {
  // The lambda runs on the strand, so the flags it touches need no lock.
  net::post(strand_, [self = shared_from_this()] {
    if (self->closed_) return;
    self->want_run_ = true;
    // When a run is already active, only want_run_ is set; on_run_end uses it to restart a run
    // that was being stopped.
    if (!self->run_active_) self->spawn_run();
  });
}

void ScannerSession::stop() {
  net::post(strand_, [self = shared_from_this()] {
    // Clearing want_run_ first cancels a restart that an earlier start() asked for.
    self->want_run_ = false;
    self->request_stop();
  });
}

void ScannerSession::close(std::function<void()> on_closed) {
  net::post(strand_, [self = shared_from_this(), on_closed = std::move(on_closed)]() mutable {
    if (on_closed) self->close_handlers_.push_back(std::move(on_closed));
    self->closed_ = true;
    self->want_run_ = false;
    // With no run active, the close completes right here; otherwise on_run_end completes it once
    // the port is released.
    if (self->run_active_) {
      self->request_stop();
    } else {
      self->finish_close();
    }
  });
}

bool ScannerSession::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock l(done_mutex_);
  // The predicate guards against spurious wakeups, and it returns true at once when the close had
  // already finished.
  return done_cv_.wait_for(l, timeout, [&] { return done_; });
}

std::shared_ptr<const ScannerStatus> ScannerSession::current_status() const {
  std::lock_guard l(status_mutex_);
  // Staleness counts from the last publish. With stale_after 5, a status published at time 100 is
  // returned through 105 and is null after that.
  if (!status_ || options_.clock->now() - status_time_ > options_.timing.stale_after) return nullptr;
  return status_;
}

void ScannerSession::clear_status() { publish(nullptr); }

void ScannerSession::publish(std::shared_ptr<const ScannerStatus> status) {
  std::lock_guard l(status_mutex_);
  status_ = std::move(status);
  // Publishing null also stamps the time, but current_status returns null for it in any case.
  status_time_ = options_.clock->now();
}

void ScannerSession::spawn_run() {
  run_active_ = true;
  // A fresh control clears the stopping flag and the active line left over from the previous run.
  control_ = ScannerControl{};
  // The completion handler runs on the strand after run() ends, by return or by exception, and
  // keeps the session alive until then.
  net::co_spawn(strand_, run(), [self = shared_from_this()](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (...) {
        LOG_EXCEPTION("Error in Uniden thread");
      }
    }
    self->on_run_end();
  });
}

void ScannerSession::request_stop() {
  // Does nothing when no run is active or a stop is already under way, so repeated stops add
  // nothing.
  if (!run_active_ || control_.stopping) return;
  control_.stop();
  // Cancelling the timer ends a back-off wait at once rather than after up to retry_max.
  retry_timer_.cancel();
}

void ScannerSession::on_run_end() {
  run_active_ = false;
  publish(nullptr);
  // A start() that came while this run was being stopped begins the next one
  // now that the port is free.
  bool restart = want_run_ && control_.stopping;
  want_run_ = false;
  if (closed_) {
    finish_close();
  } else if (restart) {
    want_run_ = true;
    spawn_run();
  }
}

void ScannerSession::finish_close() {
  // The handlers are moved out and the vector cleared, so each handler runs once even when close()
  // comes again.
  auto handlers = std::move(close_handlers_);
  close_handlers_.clear();
  for (auto& handler : handlers) handler();
  {
    std::lock_guard l(done_mutex_);
    done_ = true;
  }
  done_cv_.notify_all();
}

Json ScannerSession::radio_data_connection() const {
  // Read afresh on each call, so the link loop sees configuration changes while it runs.
  Json record = options_.channel_record ? options_.channel_record() : Json();
  const Json* rdc = member(record, "radio_data_connection");
  return rdc ? *rdc : Json();
}

bool ScannerSession::linked(const Json& rdc) const {
  const Json* type = member(rdc, "type");
  // Only that exact type string counts. Any other type, or none, ends the run or the link.
  return type && *type == "Uniden";
}

net::awaitable<void> ScannerSession::run() {
  LOG_INFO("starting uniden scanner thread");
  auto backoff = options_.timing.retry_first;
  // Each pass rereads the configuration, so a changed port or baud rate is used on the next retry.
  while (!control_.stopping) {
    Json rdc = radio_data_connection();
    if (!linked(rdc)) {
      LOG_INFO("Channel {} has no Uniden radio data connection; scanner link not started",
               options_.channel_id);
      break;
    }
    // No temporaries with destructors inside co_await expressions: GCC 12
    // destroys some of them twice.
    Json params = member(rdc, "params") ? rdc["params"] : Json();
    // Null comes back for a missing or unopenable port and for a search that found nothing or was
    // stopped. Each of these counts as a port failure and is retried.
    std::unique_ptr<SerialLine> line = co_await open_line(params);
    LinkEnd end{.port_failed = true};
    if (line) {
      end = co_await link(*line);
      co_await release(*line);
    }
    // A link that ended without a port failure, because of a stop or a removed data connection,
    // ends the run. Only a port failure leads to a retry.
    if (control_.stopping || !end.port_failed) break;
    // A link that delivered at least one status resets the back-off, so a port that fails after
    // working is retried soon.
    if (end.got_status) backoff = options_.timing.retry_first;
    LOG_INFO("Retrying the scanner of channel {} in {} ms", options_.channel_id, backoff.count());
    retry_timer_.expires_after(backoff);
    boost::system::error_code ec;
    // redirect_error keeps a cancelled wait from throwing, and the loop condition then sees the
    // stop.
    co_await retry_timer_.async_wait(net::redirect_error(net::use_awaitable, ec));
    // With retry_first 1000 ms and retry_max 30000 ms, the waits are 1000, 2000, 4000, 8000,
    // 16000, then 30000 ms each time.
    backoff = std::min(backoff * 2, options_.timing.retry_max);
  }
}

net::awaitable<std::unique_ptr<SerialLine>> ScannerSession::open_line(const Json& params) {
  unsigned baud = kDefaultBaud;
  if (const Json* b = member(params, "baud")) {
    // checked_integer bounds the baud to 1..kMaxBaud, and kDefaultBaud is passed to it as the
    // default.
    baud = static_cast<unsigned>(checked_integer(
        *b, "Channel " + options_.channel_id + ": radio_data_connection.params.baud", 1,
        kMaxBaud, kDefaultBaud));
  }
  const Json* port = member(params, "port");
  if (!port || !port->is_string()) {
    LOG_ERROR("Channel {}: radio_data_connection.params.port is missing", options_.channel_id);
    co_return nullptr;
  }
  const std::string& name = port->get_ref<const std::string&>();
  // "AUTO" searches all ports at the same baud rate and shares control_, so a stop also ends the
  // search.
  if (name == "AUTO") {
    SerialLine::Executor ex = strand_;
    co_return co_await find_serial_port(ex, *options_.ports, baud, options_.timing, control_);
  }
  auto line = std::make_unique<SerialLine>(strand_, options_.timing.max_line);
  try {
    line->open(name, baud);
  } catch (const std::exception& e) {
    LOG_ERROR("Unable to open serial port {} for channel {}: {}", name, options_.channel_id, serial_error_text(e));
    co_return nullptr;
  }
  co_return line;
}

net::awaitable<ScannerSession::LinkEnd> ScannerSession::link(SerialLine& line) {
  const ScannerTiming& timing = options_.timing;
  const Clock& clock = *options_.clock;
  LinkEnd end;
  // Setting active lets request_stop cancel the pending read or write on this line.
  control_.active = &line;
  try {
    co_await line.pause(timing.settle);
    if (!control_.stopping) {
      double last_psi = clock.now();  // read before the command goes out
      co_await line.write_line("PSI,100", timing.write_timeout);
      LOG_INFO("waiting for data from Uniden scanner");
      Json record = options_.channel_record ? options_.channel_record() : Json();
      LOG_INFO("{}", control_.stopping);
      LOG_INFO("{}", record.is_object());
      LOG_INFO("{}", member(record, "radio_data_connection") != nullptr);
      LOG_INFO("{}", linked(radio_data_connection()));
      ScannerDocument document(timing.max_document);
      // Rereading the configuration on every line ends the link, without a port failure, when the
      // channel loses its data connection or goes away.
      while (!control_.stopping && linked(radio_data_connection())) {
        // With renew_after 30, a "PSI,200" goes out before the first read that starts more than 30
        // after the last command.
        if (clock.now() - last_psi > timing.renew_after) {
          last_psi = clock.now();
          co_await line.write_line("PSI,200", timing.write_timeout);
        }
        SerialLine::LineRead read = co_await line.read_line(timing.read_timeout);
        // A read timeout just loops back, so the stop flag, the configuration and the renewal are
        // checked at least once per read_timeout.
        if (read.status == SerialLine::ReadStatus::kTimeout) continue;
        // An overlong line cannot belong to a valid document, so it drops the whole document in
        // progress.
        auto added = read.status == SerialLine::ReadStatus::kTooLong ? document.drop()
                                                                       : document.add_line(read.text);
        if (added == ScannerDocument::Result::kDropped) {
          LOG_WARNING("Scanner document of channel {} longer than {} bytes dropped",
                      options_.channel_id, document.limit());
        } else if (added == ScannerDocument::Result::kComplete) {
          handle_document(document.take(), end);
        }
      }
    }
  } catch (const boost::system::system_error& e) {
    // During a stop the system_error comes from the cancellation, so it is not a port failure.
    if (!control_.stopping) {
      LOG_ERROR("error reading scanner info");
      LOG_INFO("Scanner port {} of channel {}: {}", line.name(), options_.channel_id, serial_error_text(e));
      end.port_failed = true;
    }
  } catch (const std::exception& e) {
    LOG_EXCEPTION("Error in Uniden thread");
    // Any other exception also counts as a port failure, so the run retries.
    end.port_failed = true;
  }
  control_.active = nullptr;
  // Clears the status, so nothing stays visible between the end of the link and the close of the
  // port.
  publish(nullptr);
  LOG_INFO("Uniden scanner loop ended");
  co_return end;
}

void ScannerSession::handle_document(const std::string& text, LinkEnd& end) {
  std::optional<ScannerInfo> info = parse_scanner_info(text);
  if (!info) {
    // A document that cannot be parsed clears the status rather than leaving the previous one in
    // place.
    publish(nullptr);
    return;
  }
  // A parsed document with any other root is logged and leaves the current status as it is.
  if (info->root != "ScannerInfo") {
    LOG_ERROR("temp: {}", Json{{info->root, to_json(info->status)}}.dump());
    return;
  }
  // got_status tells run() that the port worked, which resets the back-off.
  end.got_status = true;
  publish(std::make_shared<const ScannerStatus>(std::move(info->status)));
}

net::awaitable<void> ScannerSession::release(SerialLine& line) {
  const ScannerTiming& timing = options_.timing;
  // Errors are swallowed, so the port is closed below even when the scanner cannot be told.
  try {
    co_await line.write_line("PSI,0", timing.write_timeout);
    co_await line.pause(timing.settle);
    co_await line.drain(timing.read_timeout, timing.release_drain_cap);
  } catch (const std::exception&) {
    // The port failed or is gone: nothing more to tell the scanner.
  }
  line.close();
  publish(nullptr);
  LOG_INFO("Ending Uniden Scanner thread");
}

}  // namespace vemo
