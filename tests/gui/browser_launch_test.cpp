/*
 * Tests browser launching and icon selection against a fake platform, so no real browser or
 * process is started. Launch builds a BrowserPlatform whose hooks record three things: spawned
 * programs, URLs given to the default opener, and the messages open_action writes. Each case
 * checks all three records together. The icon test picks an icon path by system name, then checks
 * that ICOImage copies a file's bytes exactly and throws on a missing file.
 */
#include "gui/browser_launch.h"

#include <sstream>

#include <gtest/gtest.h>

#include "gui/ico_image.h"
#include "gui_fixture.h"

namespace vemo::gui {
namespace {

// The lambdas capture `this`, so a Launch must outlive the BrowserPlatform it returns; each case
// therefore makes a fresh Launch before calling open_action.
struct Launch {
  std::ostringstream out;
  std::vector<std::string> spawned;
  std::vector<std::string> opened;
  BrowserPlatform platform(bool windows, std::string release, bool firefox_starts) {
    BrowserPlatform p;
    p.windows = windows;
    p.kernel_release = [release] { return release; };
    // Records the program plus only its first argument, then returns firefox_starts, which decides
    // whether open_action falls back to the default browser.
    p.spawn = [this, firefox_starts](const std::string& prog, const std::vector<std::string>& args) {
      spawned.push_back(prog + " " + args.at(0));
      return firefox_starts;
    };
    p.open_default = [this](const std::string& url) { opened.push_back(url); };
    p.out = &out;
    return p;
  }
};

TEST(BrowserLaunchTest, ChoosesTheBrowserBySystem) {
  struct Case {
    bool windows;
    const char* release;
    bool firefox_starts;
    const char* output;
    std::vector<std::string> spawned, opened;
  } cases[] = {
      {false, "6.1.0-21-amd64", false, "opening default browser\n", {}, {"http://localhost:8080"}},
      {false, "6.6.31+rpt-rpi-v8", true, "opening Firefox\n", {"firefox http://localhost:8080"}, {}},
      {false, "6.6.31+rpt-rpi-v8", false, "opening Firefox\nfalling back to default browser\n",
       {"firefox http://localhost:8080"}, {"http://localhost:8080"}},
      {true, "", false, "", {}, {"http://localhost:8080"}},
  };
  // The first case's release string goes straight to the default browser. The second and third
  // cases' release string tries Firefox first, and a failed spawn adds a fallback message and a
  // default open. The Windows case prints nothing and opens the default browser.
  for (const auto& c : cases) {
    Launch l;
    open_action(gui_url(8080), l.platform(c.windows, c.release, c.firefox_starts));
    // The release string labels which case failed.
    EXPECT_EQ(l.out.str(), c.output) << c.release;
    EXPECT_EQ(l.spawned, c.spawned) << c.release;
    EXPECT_EQ(l.opened, c.opened) << c.release;
  }
}

TEST(BrowserLaunchTest, TheTrayOpensThePageWithItsSecret) {
  EXPECT_EQ(gui_url(8080), "http://localhost:8080");
  // The secret is appended after a slash as the token query parameter.
  EXPECT_EQ(gui_url(8080, "ab12"), "http://localhost:8080/?token=ab12");
  Launch l;
  open_action(gui_url(8765, "ab12"), l.platform(false, "6.1.0-21-amd64", false));
  EXPECT_EQ(l.opened, std::vector<std::string>{"http://localhost:8765/?token=ab12"});
}

TEST(IcoImageTest, PicksTheIconBySystemAndWritesItUnchanged) {
  test::TempDir dir;
  EXPECT_EQ(icon_file_for("win32", dir.path()), dir.path() / "favicon.ico");
  EXPECT_EQ(icon_file_for("linux", dir.path()), dir.path() / "favicon.png");
  try {
    icon_file_for("darwin", dir.path());
    FAIL() << "no icon expected";
  } catch (const std::runtime_error& e) {
    // Any system name other than win32 and linux throws with this exact message.
    EXPECT_STREQ(e.what(), "NO ICON FOUND FOR THIS OS");
  }
  // The length is given explicitly because the literal has a NUL at index 8, and the constructor
  // would otherwise stop there; the 14 bytes also include high bytes, so the copy must be
  // byte-exact.
  std::string bytes("\x89PNG\r\n\x1a\n\0\xff raw", 14);
  test::write_file(dir.path() / "favicon.png", bytes);
  ICOImage image(dir.path() / "favicon.png");
  image.write_to(dir.path() / "copy.png");
  EXPECT_EQ(test::read_file(dir.path() / "copy.png"), bytes);
  // A missing file fails in the constructor, not later in write_to.
  EXPECT_THROW(ICOImage(dir.path() / "missing.png"), std::runtime_error);
}

}  // namespace
}  // namespace vemo::gui
