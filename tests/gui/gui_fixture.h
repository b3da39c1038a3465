// A GUI server on loopback with everything behind it: a configuration file in
// a temporary folder, a manual clock, the page link, an empty-or-scripted
// channel registry and the operations, with the program's exit recorded
// instead of taken.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "app/app_context.h"
#include "app/channel_registry.h"
#include "app/clock.h"
#include "app/config_store.h"
#include "app/json.h"
#include "app/page_link.h"
#include "gui/gui_server.h"
#include "gui/operations.h"

namespace vemo::test {

class GuiTempDir {
 public:
  GuiTempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("vemo-gui-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~GuiTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void put_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class GuiServerTest : public ::testing::Test {
 protected:
  static constexpr const char* kConfig = R"({
    "api_key": "secret-key", "gui_interface": "127.0.0.1", "gui_port": 0,
    "log_level": "INFO",
    "channels": {"ch1": {"mode": "VOX", "audio_threshold": 10, "vox_silence_time": 1,
                         "input_device": {"name": "pulse - default", "id": 0}}}})";

  void SetUp() override {
    web_ = dir_.path() / "web";
    put_file(web_ / "index.html", "<!doctype html><title>index</title>");
    put_file(web_ / "app.js", "export const x = 1;");
    put_file(web_ / ".env", "API_URL=SECRET");
    put_file(dir_.path() / "secret.txt", "SECRET outside");
    put_file(web_ / "sub" / "page.css", "body{}");
    config_file_ = dir_.path() / "config.json";
    put_file(config_file_, kConfig);
    config_.load();
    registry_ = std::make_unique<ChannelRegistry>(
        ctx_, [this](const std::string&) { return authorized_; },
        [](const std::string&, AppContext&) -> std::shared_ptr<Channel> { return nullptr; });
    ExitHooks hooks;
    hooks.exit = [this](int status) { exit_status_ = status; };
    hooks.shutdown_udp = [this] { udp_shut_down_ = true; };
    hooks.settle_time = std::chrono::milliseconds(0);
    operations_ = std::make_unique<gui::Operations>(ctx_, *registry_, hooks);
  }

  void start_server(std::string gui_interface = "127.0.0.1") {
    server_ = std::make_unique<gui::GuiServer>(
        gui::GuiServerOptions{gui_interface, 0, web_}, *operations_, page_);
    server_->start();
  }

  void TearDown() override {
    if (server_) server_->stop();
  }

  unsigned short port() const { return server_->port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

  using ExitHooks = gui::ExitHooks;

  GuiTempDir dir_;
  std::filesystem::path web_;
  std::filesystem::path config_file_;
  ManualClock clock_;
  PageLink page_{true, clock_};
  ConfigStore config_{dir_.path() / "config.json"};
  AppContext ctx_{config_, page_, clock_, {}};
  std::optional<Json> authorized_;
  std::unique_ptr<ChannelRegistry> registry_;
  std::unique_ptr<gui::Operations> operations_;
  std::unique_ptr<gui::GuiServer> server_;
  std::atomic<int> exit_status_{-1};
  std::atomic<bool> udp_shut_down_{false};
};

}  // namespace vemo::test
