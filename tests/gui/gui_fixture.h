// A GUI server on loopback with everything behind it: a configuration file in
// a temporary folder, a manual clock, the page link, an empty-or-scripted
// channel registry and the operations, with the program's exit recorded
// instead of taken.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/app_context.h"
#include "app/channel_registry.h"
#include "app/page_operations.h"
#include "app/shutdown.h"
#include "base/event_loop.h"
#include "sources/udp_socket_manager.h"
#include "support/manual_clock.h"
#include "base/config_store.h"
#include "base/json.h"
#include "base/page_link.h"
#include "gui/gui_server.h"
#include "gui/operations.h"
#include "support/temp_dir.h"

namespace vemo::test {

// Members are constructed in declaration order: dir_ comes before config_, clock_ before page_,
// and loop_ before ctx_ and udp_. server_ is destroyed first, before the operations and registry
// it calls into.
class GuiServerTest : public ::testing::Test {
 protected:
  // A port of 0 in the configuration is not used by start_server, which passes its own 0 so the
  // system picks a free port.
  static constexpr const char* kConfig = R"({
    "api_key": "secret-key", "gui_interface": "127.0.0.1", "gui_port": 0,
    "log_level": "INFO",
    "channels": {"ch1": {"mode": "VOX", "audio_threshold": 10, "vox_silence_time": 1,
                         "input_device": {"name": "pulse - default", "id": 0}}}})";
  // The session secret given to the server; cookie() and the token tests reuse it verbatim.
  static constexpr const char* kToken =
      "5e55107a0ccd5e55107a0ccd5e55107a0ccd5e55107a0ccd5e55107a0ccd5e55";

  void SetUp() override {
    web_ = dir_.path() / "web";
    write_file(web_ / "index.html", "<!doctype html><title>index</title>");
    write_file(web_ / "app.js", "export const x = 1;");
    // Both the environment file and the file outside web_ contain "SECRET", so a leak shows up as
    // that word in a reply body.
    write_file(web_ / ".env", "API_URL=SECRET");
    write_file(dir_.path() / "secret.txt", "SECRET outside");
    write_file(web_ / "sub" / "page.css", "body{}");
    config_file_ = dir_.path() / "config.json";
    write_file(config_file_, kConfig);
    // Must follow write_file, since config_ was constructed with the path before the file existed.
    config_.load();
    // The authorization callback reads authorized_ at call time, so tests can change it after
    // SetUp. The channel factory creates no channels.
    registry_ = std::make_unique<ChannelRegistry>(
        ctx_, SourceServices{config_}, [this](const std::string&) { return authorized_; },
        [](const std::string&, AppContext&) -> std::shared_ptr<Channel> { return nullptr; });
    shutdown_ = std::make_unique<Shutdown>(*registry_, &udp_, nullptr);
    operations_ = std::make_unique<gui::Operations>();
    PageOperationDeps deps{ctx_, *registry_, nullptr, shutdown_.get()};
    // The exit is stored instead of ending the process, and it is atomic because the server's
    // threads may set it while the test reads it; -1 means no exit was requested.
    deps.exit = [this](int status) { exit_status_ = status; };
    deps.settle_time = std::chrono::milliseconds(0);
    register_page_operations(*operations_, deps);
  }

  void start_server(std::string gui_interface = "127.0.0.1") {
    server_ = std::make_unique<gui::GuiServer>(
        gui::GuiServerOptions{gui_interface, 0, web_, kToken}, *operations_, page_);
    server_->start();
  }

  void TearDown() override {
    // Tests that never call start_server leave server_ null.
    if (server_) server_->stop();
  }

  unsigned short port() const { return server_->port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // The Cookie header of a browser that opened the page with the secret.
  std::string cookie() const { return "vemo_session_" + std::to_string(port()) + "=" + kToken; }

  TempDir dir_;
  std::filesystem::path web_;
  std::filesystem::path config_file_;
  ManualClock clock_;
  PageLink page_{true, clock_};
  ConfigStore config_{dir_.path() / "config.json"};
  EventLoop loop_{1};
  AppContext ctx_{config_, page_, clock_, loop_, {}};
  UDPSocketManager udp_{loop_, clock_};
  std::optional<Json> authorized_;
  std::unique_ptr<ChannelRegistry> registry_;
  std::unique_ptr<Shutdown> shutdown_;
  std::unique_ptr<gui::Operations> operations_;
  std::unique_ptr<gui::GuiServer> server_;
  std::atomic<int> exit_status_{-1};
};

}  // namespace vemo::test
