/*
 * Runs a simulated scanner behind a pseudo-terminal pair. The constructor opens the master, puts
 * the slave in raw mode, makes a wake pipe and starts the service thread last. serve() polls the
 * master and the wake pipe and splits input at carriage returns into handle(). handle() records
 * each command, takes the push interval from "PSI,N" and answers "MDL"; serve() also writes the
 * status document whenever the interval runs out. The command list, document, interval, push count
 * and quit flag sit under mutex_, and changed_ is notified after each command and each push so the
 * waiting methods wake.
 */
#include "pty_scanner.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace vemo::test {

std::string scanner_document(const std::string& mute, const std::string& children) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r<ScannerInfo Mode=\"Scan Mode\">\r"
         "<Property Mute=\"" + mute + "\" />\r" + children + "</ScannerInfo>\r";
}

PtyScanner::PtyScanner(std::string model_answer) : model_answer_(std::move(model_answer)) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The master must be granted and unlocked before ptsname() gives a slave path that can be
  // opened.
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  path_ = ptsname(master_);
  slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio{};
  if (slave_ < 0 || tcgetattr(slave_, &tio) != 0) throw std::runtime_error("pty slave");
  // Raw mode stops carriage returns being turned into newlines and turns off echo. Commands thus
  // reach serve() with their CR ends, and pushed documents are not read back as commands.
  cfmakeraw(&tio);
  tcsetattr(slave_, TCSANOW, &tio);
  if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // A full input queue on the far side drops bytes instead of blocking.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  // Started only after every descriptor exists, since serve() polls master_ and wake_[0] at once.
  thread_ = std::thread([this] { serve(); });
}

PtyScanner::~PtyScanner() {
  // The thread is ended before the descriptors close, because serve() may be polling them;
  // descriptors still at -1, such as master_ after unplug(), are skipped.
  end_thread();
  for (int fd : {master_, slave_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void PtyScanner::end_thread() {
  {
    std::lock_guard l(mutex_);
    quit_ = true;
  }
  if (thread_.joinable()) {
    // A byte on the wake pipe makes the thread's poll() return even when it waits with no
    // time-out.
    char c = 'q';
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
  }
}

void PtyScanner::unplug() {
  end_thread();
  std::lock_guard l(mutex_);
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

void PtyScanner::set_document(std::string document) {
  std::lock_guard l(mutex_);
  document_ = std::move(document);
}

void PtyScanner::send(const std::string& bytes) { write_all(bytes); }

std::vector<std::string> PtyScanner::commands() const {
  std::lock_guard l(mutex_);
  return commands_;
}

int PtyScanner::count(const std::string& command) const {
  std::lock_guard l(mutex_);
  return static_cast<int>(std::count(commands_.begin(), commands_.end(), command));
}

bool PtyScanner::wait_for(const std::string& command, int times, std::chrono::milliseconds timeout) {
  std::unique_lock l(mutex_);
  // The predicate runs under the lock, so commands that arrived before the call already count.
  return changed_.wait_for(l, timeout, [&] {
    return std::count(commands_.begin(), commands_.end(), command) >= times;
  });
}

bool PtyScanner::wait_for_pushes(int n, std::chrono::milliseconds timeout) {
  std::unique_lock l(mutex_);
  return changed_.wait_for(l, timeout, [&] { return pushes_ >= n; });
}

void PtyScanner::write_all(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The far side's input queue is full: give its reader a second.
      pollfd out{master_, POLLOUT, 0};
      // Waits at most one second for room, then gives up on the rest of the bytes.
      if (::poll(&out, 1, 1000) > 0) continue;
      return;
    }
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void PtyScanner::handle(const std::string& command) {
  int interval = -1;
  {
    std::lock_guard l(mutex_);
    commands_.push_back(command);
    // atoi gives 0 both for "PSI,0" and for a value that is not a number, and either stops
    // pushing; a negative value leaves the interval as it was.
    if (command.starts_with("PSI,")) interval = std::atoi(command.c_str() + 4);
    if (interval >= 0) interval_ms_ = interval;
  }
  changed_.notify_all();
  // Answered from the service thread, after the command is recorded and waiters are notified.
  if (command == "MDL" && !model_answer_.empty()) write_all(model_answer_ + "\r");
}

void PtyScanner::serve() {
  using clock = std::chrono::steady_clock;
  std::string pending;
  auto next_push = clock::now();
  for (;;) {
    int interval;
    {
      std::lock_guard l(mutex_);
      if (quit_) return;
      interval = interval_ms_;
    }
    // With pushing off, poll() waits without limit for input or the wake pipe; otherwise it waits
    // only until the next push is due, clamped at zero when overdue.
    int timeout = -1;
    if (interval > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_push - clock::now());
      timeout = static_cast<int>(std::max<long long>(0, left.count()));
    }
    pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, timeout);
    if (rc < 0 && errno == EINTR) continue;
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      char buf[256];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t cr;
        while ((cr = pending.find('\r')) != std::string::npos) {
          handle(pending.substr(0, cr));
          pending.erase(0, cr + 1);
        }
      }
    }
    {
      // Read again because a "PSI,N" just handled may have changed the interval.
      std::lock_guard l(mutex_);
      interval = interval_ms_;
    }
    if (interval > 0 && clock::now() >= next_push) {
      std::string document;
      {
        std::lock_guard l(mutex_);
        document = document_;
      }
      // An empty document still counts as a push, so tests can wait out a silent scanner's
      // schedule.
      if (!document.empty()) write_all(document);
      {
        std::lock_guard l(mutex_);
        ++pushes_;
      }
      changed_.notify_all();
      next_push = clock::now() + std::chrono::milliseconds(interval);
    } else if (interval <= 0) {
      // While pushing is off the schedule stays at now, so a later "PSI,100" pushes at once and
      // then every 100 ms.
      next_push = clock::now();
    }
  }
}

}  // namespace vemo::test
