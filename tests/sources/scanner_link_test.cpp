// The scanner link over pseudo-terminals: auto-detection, the push request and
// its renewal, release, stopping on a silent scanner, stale status, unplugging.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base/clock.h"
#include "support/manual_clock.h"
#include "listed_ports.h"
#include "pty_scanner.h"
#include "sources/scanner_detect.h"
#include "sources/scanner_session.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace vemo {
namespace {

using namespace std::chrono_literals;
using test::PtyScanner;
using test::scanner_document;
using test::wait_until;

using test::ListedPorts;

// Shortened waits so that detection, release and retries finish in fractions of a second.
ScannerTiming fast_timing() {
  ScannerTiming t;
  t.settle = 20ms;
  t.read_timeout = 150ms;
  t.write_timeout = 500ms;
  t.detect_drain_cap = 500ms;
  t.release_drain_cap = 150ms;
  t.retry_first = 50ms;
  t.retry_max = 200ms;
  return t;
}

class ScannerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The work guard keeps io_.run() from returning while no work is queued, so sessions and
    // detection run on this thread.
    runner_ = std::thread([this] { io_.run(); });
  }
  // Sessions are closed and awaited before the guard is dropped, so run() returns only after their
  // work has ended.
  void TearDown() override {
    for (auto& s : sessions_) {
      s->close();
      EXPECT_TRUE(s->wait_closed(5s));
    }
    work_.reset();
    runner_.join();
  }

  std::shared_ptr<ScannerSession> make_session(const std::string& port,
                                               const ScannerTiming& timing = fast_timing()) {
    set_record({{"mode", "Uniden"},
                {"radio_data_connection", {{"type", "Uniden"}, {"params", {{"port", port}}}}}});
    ScannerSession::Options options;
    options.channel_id = "ch1";
    // The session calls this from the io thread while a test may call set_record, hence the lock.
    options.channel_record = [this] {
      std::lock_guard l(record_mutex_);
      return record_;
    };
    // The session keeps this pointer, so ports_ must be set before a session is made; sessions_ is
    // declared last and is destroyed first.
    options.ports = &ports_;
    options.clock = &clock_;
    options.timing = timing;
    sessions_.push_back(ScannerSession::create(io_.get_executor(), std::move(options)));
    return sessions_.back();
  }
  void set_record(Json record) {
    std::lock_guard l(record_mutex_);
    record_ = std::move(record);
  }
  std::unique_ptr<SerialLine> detect(const std::vector<std::string>& names) {
    ListedPorts ports(names);
    ScannerControl control;
    // The coroutine runs on the runner thread; get() blocks the test thread until it has a result.
    auto found = boost::asio::co_spawn(
        io_, find_serial_port(io_.get_executor(), ports, 115200, fast_timing(), control),
        boost::asio::use_future);
    return found.get();
  }
  bool unmuted(const ScannerSession& s) { return scanner_unmuted(s.current_status().get()); }

  test::LogCapture logs_;
  boost::asio::io_context io_;
  // Declared after io_, whose executor it takes.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread runner_;
  test::ManualClock clock_;
  ListedPorts ports_{{}};
  std::mutex record_mutex_;  // guards record_
  Json record_;
  std::vector<std::shared_ptr<ScannerSession>> sessions_;
};

TEST_F(ScannerLinkTest, DetectionSkipsPortsThatFailOrAnswerBadlyAndTakesTheFirstScanner) {
  PtyScanner garbage("HELLO");
  PtyScanner malformed("MDL");
  PtyScanner scanner("MDL,BCD536HP,1.02");
  PtyScanner second("MDL,SDS100");
  std::unique_ptr<SerialLine> line =
      detect({"/dev/vemo-no-such-port", garbage.path(), malformed.path(), scanner.path(), second.path()});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->name(), scanner.path());
  EXPECT_TRUE(line->is_open());
  // The line is closed on the io thread, and get() waits until that is done.
  boost::asio::post(io_, boost::asio::use_future([&] { line->close(); })).get();
  for (PtyScanner* probed : {&garbage, &malformed, &scanner}) {
    EXPECT_EQ(probed->commands(), (std::vector<std::string>{"PSI,0", "MDL"}));
  }
  // The port after the found scanner is never probed.
  EXPECT_TRUE(second.commands().empty());
  EXPECT_TRUE(logs_.any_starts_with("Unable to open serial port /dev/vemo-no-such-port"));
  EXPECT_TRUE(logs_.contains("received_data HELLO"));
  EXPECT_TRUE(logs_.any_starts_with("Malformed model answer \"MDL\" on " + malformed.path()));
  EXPECT_TRUE(logs_.contains("Found BCD536HP on " + scanner.path()));
}

TEST_F(ScannerLinkTest, DetectionWithoutScannerSaysSoOnStandardOutput) {
  // An empty model answer means "MDL" is never answered.
  PtyScanner silent("");
  testing::internal::CaptureStdout();
  std::unique_ptr<SerialLine> line = detect({silent.path()});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "no Uniden scanner found\n");
  EXPECT_FALSE(line);
  EXPECT_TRUE(logs_.contains("received_data "));
}

TEST_F(ScannerLinkTest, PushRequestRenewalReleaseAndRestart) {
  PtyScanner scanner;
  scanner.set_document(scanner_document("Unmute", "<Department Name=\"Fire\" />\r"));
  auto session = make_session(scanner.path());
  session->start();
  // Starting asks the scanner for a push every 100 ms.
  ASSERT_TRUE(scanner.wait_for("PSI,100"));
  ASSERT_TRUE(wait_until([&] { return unmuted(*session); }));
  EXPECT_EQ(session->current_status()->at("Department").at("Name"), "Fire");
  EXPECT_EQ(session->scanner_info()["Property"]["Mute"], "Unmute");
  EXPECT_TRUE(logs_.contains("waiting for data from Uniden scanner"));

  // The renewal follows the session clock: none before 30 s, one per 30 s.
  clock_.advance(29);
  // Three pushes give the session time to act on the advanced clock, so a missing "PSI,200" means
  // no renewal was due.
  ASSERT_TRUE(scanner.wait_for_pushes(scanner.pushes() + 3));
  EXPECT_EQ(scanner.count("PSI,200"), 0);
  // 31 s on the session clock passes 30 s, so the renewal goes out; another 31 s sends the second
  // one.
  clock_.advance(2);
  ASSERT_TRUE(scanner.wait_for("PSI,200"));
  clock_.advance(31);
  ASSERT_TRUE(scanner.wait_for("PSI,200", 2));

  session->stop();
  ASSERT_TRUE(scanner.wait_for("PSI,0"));
  ASSERT_TRUE(wait_until([&] { return logs_.contains("Ending Uniden Scanner thread"); }));
  EXPECT_EQ(session->current_status(), nullptr);
  EXPECT_TRUE(logs_.contains("Uniden scanner loop ended"));

  // A stop and a start in quick succession: the new run opens the port after
  // the old one released it.
  session->stop();
  session->start();
  ASSERT_TRUE(scanner.wait_for("PSI,100", 2));
  ASSERT_TRUE(wait_until([&] { return unmuted(*session); }));
  std::vector<std::string> commands = scanner.commands();
  // Starting one past begin keeps second_push - 1 inside the vector.
  auto second_push = std::find(commands.begin() + 1, commands.end(), "PSI,100");
  EXPECT_EQ(*(second_push - 1), "PSI,0");
}

TEST_F(ScannerLinkTest, StopOnASilentScannerEndsWithinTheReleaseTime) {
  PtyScanner scanner;  // never pushes anything
  // Default timing, so the release runs at its real length.
  auto session = make_session(scanner.path(), ScannerTiming{});  // real read time-outs
  session->start();
  ASSERT_TRUE(scanner.wait_for("PSI,100"));
  session->close();
  // The release takes 0.25 s plus at most 0.5 s of draining; a read that
  // waited for the silent scanner would never end.
  EXPECT_TRUE(session->wait_closed(3s));
  // The release request went out exactly once.
  EXPECT_EQ(scanner.count("PSI,0"), 1);
}

TEST_F(ScannerLinkTest, StatusNotRenewedCountsAsMuted) {
  PtyScanner scanner;
  scanner.set_document(scanner_document("Unmute"));
  auto session = make_session(scanner.path());
  session->start();
  ASSERT_TRUE(wait_until([&] { return unmuted(*session); }));
  scanner.set_document("");  // the scanner goes quiet
  // The pushes follow wall time while the session clock stands still, so the old status is still
  // held; staleness goes by the session clock only.
  ASSERT_TRUE(scanner.wait_for_pushes(scanner.pushes() + 5));
  EXPECT_TRUE(unmuted(*session));
  // 1.5 s on the session clock makes the status stale.
  clock_.advance(1.5);
  EXPECT_EQ(session->current_status(), nullptr);
  EXPECT_TRUE(session->scanner_info().is_null());
}

TEST_F(ScannerLinkTest, OversizeAndBrokenDocumentsAreDroppedAndTheLinkGoesOn) {
  PtyScanner scanner;
  auto session = make_session(scanner.path());
  session->start();
  ASSERT_TRUE(scanner.wait_for("PSI,100"));
  testing::internal::CaptureStdout();
  // The unquoted attribute value makes this document fail to parse.
  scanner.send("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r<ScannerInfo>\r<Property Mute=Unmute />\r"
               "</ScannerInfo>\r");
  std::string runaway = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r<ScannerInfo>\r";
  // 700 lines of 117 bytes come to about 82,000 bytes with no closing tag, past the 65536-byte
  // limit.
  for (int i = 0; i < 700; ++i) runaway += "<Line Text=\"" + std::string(100, 'x') + "\" />\r";
  scanner.send(runaway);
  // A valid document after the two bad ones shows that the link kept going.
  scanner.set_document(scanner_document("Unmute"));
  ASSERT_TRUE(wait_until([&] { return unmuted(*session); }));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("unable to parse"), std::string::npos);
  EXPECT_TRUE(logs_.contains("Scanner document of channel ch1 longer than 65536 bytes dropped"));
}

TEST_F(ScannerLinkTest, UnpluggedScannerClearsTheStatusOnceAndIsRetried) {
  PtyScanner scanner;
  scanner.set_document(scanner_document("Unmute"));
  auto session = make_session(scanner.path());
  session->start();
  ASSERT_TRUE(wait_until([&] { return unmuted(*session); }));
  // Closing the master side makes the session's reads fail.
  scanner.unplug();
  ASSERT_TRUE(wait_until([&] { return logs_.any_starts_with("Retrying the scanner of channel ch1"); }));
  EXPECT_EQ(session->current_status(), nullptr);
  EXPECT_GE(logs_.count("error reading scanner info"), 1);
  // Later attempts wait longer and longer instead of failing at the read pace.
  ASSERT_TRUE(wait_until([&] { return logs_.any_starts_with("Retrying the scanner of channel ch1 in 200 ms"); }));
  // Retries back off from retry_first (50 ms) to retry_max (200 ms), so only a few read errors
  // build up before the longest wait is reached.
  EXPECT_LE(logs_.count("error reading scanner info"), 4);
}

TEST_F(ScannerLinkTest, AutoPortFindsTheScannerAmongOthers) {
  PtyScanner garbage("ERR");
  PtyScanner scanner;
  scanner.set_document(scanner_document("Unmute"));
  // Set before make_session, which hands the session a pointer to ports_.
  ports_ = ListedPorts({garbage.path(), scanner.path()});
  auto session = make_session("AUTO");
  session->start();
  ASSERT_TRUE(wait_until([&] { return unmuted(*session); }));
  // The port answering "ERR" is skipped, and the scanner gets exactly one push request.
  EXPECT_EQ(garbage.count("PSI,100"), 0);
  EXPECT_EQ(scanner.count("PSI,100"), 1);
}

}  // namespace
}  // namespace vemo
