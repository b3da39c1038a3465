/*
 * Implements RelayServer behind a private Impl that owns the configuration, metrics, hub,
 * connection registry, TLS context and one io_context run by config.threads threads. start() binds
 * each listener and spawns one accept coroutine per listener, which gives each socket its own
 * strand and its own Connection built from the shared ServerContext. stop() posts the shutdown
 * onto the io_context: it closes the acceptors, shuts down the registered connections and arms a
 * grace timer that stops the io_context unless the registry empties first. wait() joins the
 * threads. The order in which members are declared matters, because later members hold references
 * to earlier ones.
 */
#include "relay/relay_server.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "relay/connection.h"
#include "relay/connection_registry.h"
#include "relay/self_signed.h"

namespace vemo::relay {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Connections that have not ended this long after stop() are abandoned.
constexpr std::chrono::seconds kStopGrace{3};

}  // namespace

class RelayServer::Impl {
 public:
  Impl(RelayConfig config, Hub::Clock clock)
      : config_(std::move(config)), hub_(config_, metrics_, std::move(clock)) {
    // With SSLv2, SSLv3, TLS 1.0 and TLS 1.1 switched off, clients must speak TLS 1.2 or newer.
    tls_.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                     net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                     net::ssl::context::no_tlsv1_1 | net::ssl::context::single_dh_use);
    tls_.use_certificate_chain_file(config_.cert_file.string());
    tls_.use_private_key_file(config_.key_file.string(), net::ssl::context::pem);
  }

  ~Impl() {
    // If stop() already ran, this call does nothing; wait() then joins the threads before any
    // member is destroyed.
    stop();
    wait();
    // Connections cut off by the grace time must go while the io_context exists.
    hub_.clear();
  }

  void start() {
    for (const auto& l : config_.listen) {
      tcp::endpoint endpoint(net::ip::make_address(l.address), l.port);
      auto acceptor = std::make_unique<tcp::acceptor>(ioc_);
      acceptor->open(endpoint.protocol());
      acceptor->set_option(net::socket_base::reuse_address(true));
      // Marking IPv6 sockets v6-only keeps an IPv6 listener off IPv4, so a separate IPv4 entry can
      // bind the same port.
      if (endpoint.address().is_v6()) acceptor->set_option(net::ip::v6_only(true));
      acceptor->bind(endpoint);
      acceptor->listen();
      // Asking the bound socket for its port reports the real port when the configuration asked
      // for port 0.
      ports_.push_back(acceptor->local_endpoint().port());
      spdlog::info("relay listening on {}:{}", l.address, ports_.back());
      // The coroutine holds a reference to the acceptor itself; moving the unique_ptr into
      // acceptors_ afterwards leaves that reference valid.
      net::co_spawn(ioc_, accept_loop(*acceptor), net::detached);
      acceptors_.push_back(std::move(acceptor));
    }
    // The threads start only after every bind has succeeded, so a bind that throws leaves no
    // thread running.
    for (int i = 0; i < config_.threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  void stop() {
    // exchange() ensures that only the first call posts the shutdown.
    if (stopping_.exchange(true)) return;
    net::post(ioc_, [this] {
      for (auto& a : acceptors_) a->close();
      for (auto& c : registry_.snapshot()) c->shut_down();
      // Whatever still runs after the grace time is cut off.
      grace_.expires_after(kStopGrace);
      grace_.async_wait([this](boost::system::error_code ec) {
        if (!ec) ioc_.stop();
      });
      // The cancel is posted back onto the io_context. The cancel makes the grace wait end with an
      // error, so ioc_.stop() is skipped and run() returns once the remaining handlers finish.
      registry_.when_empty([this] { net::post(ioc_, [this] { grace_.cancel(); }); });
      // Dropping the work guard lets run() return once no work is left instead of waiting forever.
      work_.reset();
    });
    {
      std::lock_guard lock(mutex_);
      stop_requested_ = true;
    }
    cv_.notify_all();
  }

  void wait() {
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stop_requested_; });
    }
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  net::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(
          net::make_strand(ioc_), net::redirect_error(net::use_awaitable, ec));
      if (ec) {
        // When stop() closes the acceptor, the pending accept is aborted, which ends this loop.
        // Any other error is logged and the loop accepts again.
        if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
        spdlog::warn("accept failed: {}", ec.message());
        continue;
      }
      // Over the limit, the socket is closed at once and counted, before any TLS work is done for
      // it.
      if (metrics_.connections_open.load() >= config_.limits.max_connections) {
        metrics_.connections_refused.fetch_add(1);
        socket.close(ec);
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      auto id = next_id_.fetch_add(1);
      auto connection = std::make_shared<Connection>(context_, std::move(socket), id);
      registry_.add(id, connection);
      connection->start();
    }
  }

  RelayConfig config_;
  Metrics metrics_;
  Hub hub_;
  ConnectionRegistry registry_;
  net::ssl::context tls_{net::ssl::context::tls_server};
  // context_ is declared after config_, hub_, metrics_, tls_ and registry_ because it is built
  // from references to them.
  ServerContext context_{config_, hub_, metrics_, tls_, registry_};

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(ioc_);
  net::steady_timer grace_{ioc_};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::vector<std::uint16_t> ports_;
  std::atomic<std::uint64_t> next_id_{1};
  std::vector<std::thread> threads_;

  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_requested_ = false;
};

RelayServer::RelayServer(RelayConfig config, Hub::Clock clock)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(clock))) {}
RelayServer::~RelayServer() = default;
void RelayServer::start() { impl_->start(); }
void RelayServer::stop() { impl_->stop(); }
void RelayServer::wait() { impl_->wait(); }
std::vector<std::uint16_t> RelayServer::ports() const { return impl_->ports_; }
const Metrics& RelayServer::metrics() const { return impl_->metrics_; }
const Hub& RelayServer::hub() const { return impl_->hub_; }
const RelayConfig& RelayServer::config() const { return impl_->config_; }

std::string prepare_tls(RelayConfig& config) {
  // A configured certificate is used as it is, and there is no CA file to report.
  if (!config.cert_file.empty()) return "";
  // Generated files go beside the configuration file, named after its stem. For example,
  // /etc/vemo/relay.json gives relay-ca.pem, relay-cert.pem and relay-key.pem in /etc/vemo.
  auto dir = config.file.has_parent_path() ? config.file.parent_path() : std::filesystem::path(".");
  auto prefix = config.file.stem().string();
  if (prefix.empty()) prefix = "relay";
  GeneratedTls tls = ensure_self_signed(dir, prefix, config.server_names);
  spdlog::info("{} certificate for {} names; bridges trust it with SSL_CERT_FILE={}",
               tls.reused ? "Reusing the generated" : "Generated a", config.server_names.size(),
               tls.ca_file.string());
  config.cert_file = tls.cert_file;
  config.key_file = tls.key_file;
  return tls.ca_file.string();
}

}  // namespace vemo::relay
