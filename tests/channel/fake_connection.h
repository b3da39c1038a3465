// A stand-in for the audio server's connection, for channel tests that need
// no TLS: each connection the channel builds is recorded with what it sent;
// the test opens, drops or closes it. Handlers run on the channel's strand,
// as the real connection's do.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/dispatch.hpp>

#include "channel/connection.h"
#include "support/wait.h"

namespace vemo::test {

class FakeConnection final : public Connection,
                             public std::enable_shared_from_this<FakeConnection> {
 public:
  FakeConnection(ConnectionParams params, ConnectionHandlers handlers,
                 boost::asio::any_io_executor executor)
      : params_(std::move(params)), handlers_(std::move(handlers)), executor_(executor) {}

  void start() override {}
  void send(WireMessage message) override {
    boost::asio::dispatch(executor_, [self = shared_from_this(), m = std::move(message)]() mutable {
      std::lock_guard l(self->mutex_);
      if (self->open_) self->sent_.push_back(std::move(m));
    });
  }
  void close() override {
    boost::asio::dispatch(executor_, [self = shared_from_this()] { self->end(1000); });
  }
  std::string url() const override { return "fake:" + params_.target; }

  // What the server side does.
  void open() {
    boost::asio::dispatch(executor_, [self = shared_from_this()] {
      {
        std::lock_guard l(self->mutex_);
        self->open_ = true;
      }
      self->handlers_.on_open();
    });
  }
  void drop() {
    boost::asio::dispatch(executor_, [self = shared_from_this()] {
      self->handlers_.on_error("dropped by the test");
      self->end(1006);
    });
  }

  std::vector<WireMessage> sent() const {
    std::lock_guard l(mutex_);
    return sent_;
  }
  bool ended() const {
    std::lock_guard l(mutex_);
    return ended_;
  }
  const ConnectionParams& params() const { return params_; }

 private:
  void end(int code) {
    {
      std::lock_guard l(mutex_);
      if (ended_) return;
      ended_ = true;
      open_ = false;
    }
    auto on_close = std::move(handlers_.on_close);
    handlers_ = {};
    if (on_close) on_close(code, "");
  }

  const ConnectionParams params_;
  ConnectionHandlers handlers_;  // on the executor
  const boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;  // guards sent_, open_, ended_
  std::vector<WireMessage> sent_;
  bool open_ = false;
  bool ended_ = false;
};

// Every connection a channel built, in order.
class FakeServer {
 public:
  ConnectionFactory factory() {
    return [this](ConnectionParams p, ConnectionHandlers h, const boost::asio::any_io_executor& ex)
               -> std::shared_ptr<Connection> {
      auto c = std::make_shared<FakeConnection>(std::move(p), std::move(h), ex);
      std::lock_guard l(mutex_);
      connections_.push_back(c);
      return c;
    };
  }
  std::size_t count() const {
    std::lock_guard l(mutex_);
    return connections_.size();
  }
  std::shared_ptr<FakeConnection> at(std::size_t i) const {
    std::lock_guard l(mutex_);
    return connections_.at(i);
  }
  bool wait_for(std::size_t n) const {
    return wait_until([&] { return count() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeConnection>> connections_;
};

}  // namespace vemo::test
