/*
 * Checks how a request target becomes a file under the web root and how a file name maps to a
 * content type. A fixture builds a temporary tree with plain files, dot-files, dot-directories and
 * symlinks that point inside the root, outside it, or into hidden parts, so resolve_target is
 * tried against each kind of path. A success must give the canonical path; a failure only needs an
 * error set.
 */
#include "gui/static_files.h"

#include <gtest/gtest.h>

#include "gui_fixture.h"

namespace vemo::gui {
namespace {

using test::write_file;

class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web_ = dir_.path() / "web";
    write_file(web_ / "index.html", "index");
    write_file(web_ / "app.js", "js");
    write_file(web_ / ".env", "SECRET");
    write_file(web_ / "docs" / "index.html", "docs");
    write_file(dir_.path() / "outside" / "secret.txt", "SECRET");
    // This directory link leaves the root, so serving through it would expose outside/secret.txt.
    std::filesystem::create_directory_symlink(dir_.path() / "outside", web_ / "link");
    std::filesystem::create_symlink(web_ / "app.js", web_ / "alias.js");
    write_file(web_ / ".git" / "config", "SECRET");
    write_file(web_ / "docs" / ".drafts" / "plan.html", "SECRET");
    // These links have ordinary names but point into hidden entries, so a check on the requested
    // name alone would let them through.
    std::filesystem::create_directory_symlink(web_ / ".git", web_ / "repo");
    std::filesystem::create_directory_symlink(web_ / "docs" / ".drafts", web_ / "drafts");
    std::filesystem::create_symlink(web_ / ".git" / "config", web_ / "config.txt");
  }
  test::TempDir dir_;
  std::filesystem::path web_;
};

TEST_F(StaticFilesTest, ServesFilesAndIndexes) {
  // canonical also resolves links in the temporary directory's own path, so the expected path
  // matches what resolve_target returns. For example, /alias.js must lead to the real app.js.
  auto canon = std::filesystem::canonical(web_);
  struct Case {
    const char* target;
    const char* file;
  } cases[] = {
      {"/", "index.html"},         {"/index.html", "index.html"}, {"/app.js?v=2", "app.js"},
      {"/docs/", "docs/index.html"}, {"/docs", "docs/index.html"}, {"/%61pp.js", "app.js"},
      {"/alias.js", "app.js"},
  };
  for (const auto& c : cases) {
    auto r = resolve_target(web_, c.target);
    EXPECT_FALSE(r.error) << c.target;
    EXPECT_EQ(r.path, canon / c.file) << c.target;
  }
}

TEST_F(StaticFilesTest, RefusesHiddenAndEscapingTargets) {
  // Percent-encoded dots and slashes, backslashes, a NUL escape, a bad escape, a missing leading
  // slash, a leading double slash, a literal ./ segment and a missing file must all fail,
  // alongside the hidden and escaping links.
  for (const char* target :
       {"/.env", "/%2eenv", "/docs/../.env", "/../outside/secret.txt", "/%2e%2e/outside/secret.txt",
        "/%2E%2E%2Foutside%2Fsecret.txt", "/docs%2f..%2f.env", "/..\\outside\\secret.txt",
        "/link/secret.txt", "/nope.html", "relative.html", "//etc/passwd", "/bad%zz", "/a%00b",
        "/docs/./index.html", "/repo/config", "/drafts/plan.html", "/config.txt"}) {
    auto r = resolve_target(web_, target);
    EXPECT_TRUE(r.error.has_value()) << target;
  }
}

// Extensions match case-insensitively, as .MJS shows, and a name without an extension falls back
// to application/octet-stream.
TEST(MimeTypeTest, KnownAndUnknownExtensions) {
  EXPECT_EQ(mime_type("a/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type("app.MJS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type("style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_type("favicon.png"), "image/png");
  EXPECT_EQ(mime_type("favicon.ico"), "image/x-icon");
  EXPECT_EQ(mime_type("font.woff2"), "font/woff2");
  EXPECT_EQ(mime_type("data.json"), "application/json");
  EXPECT_EQ(mime_type("LICENSE"), "application/octet-stream");
}

}  // namespace
}  // namespace vemo::gui
