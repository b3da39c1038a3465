// PtyScanner: a simulated scanner on a pseudo-terminal pair. The program opens
// path(); the simulator answers "MDL" with its model line, pushes its status
// document every N ms after "PSI,N" (none after "PSI,0"), and records every
// command it receives. unplug() closes its side, as a pulled cable would.
//
// Threads: one service thread per simulator, ended by the destructor or
// unplug(); every public method is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vemo::test {

// A status document as a scanner sends it: CR-ended lines.
std::string scanner_document(const std::string& mute, const std::string& children = "");

class PtyScanner {
 public:
  // model_answer: the line sent for "MDL" ("" sends nothing).
  explicit PtyScanner(std::string model_answer = "MDL,BCD536HP");
  ~PtyScanner();
  PtyScanner(const PtyScanner&) = delete;
  PtyScanner& operator=(const PtyScanner&) = delete;

  const std::string& path() const { return path_; }
  // What each push sends; "" pushes nothing (a silent scanner).
  void set_document(std::string document);
  // Sends bytes now, outside the push schedule.
  void send(const std::string& bytes);
  std::vector<std::string> commands() const;
  int count(const std::string& command) const;
  // Waits until `command` has come `times` times.
  bool wait_for(const std::string& command, int times = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int pushes() const {
    std::lock_guard l(mutex_);
    return pushes_;
  }
  // Waits until at least `n` documents were pushed.
  bool wait_for_pushes(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void unplug();

 private:
  void serve();
  void handle(const std::string& command);
  void write_all(const std::string& bytes);
  void end_thread();

  int master_ = -1;
  int slave_ = -1;  // held open so the master never reads a hang-up
  int wake_[2] = {-1, -1};
  std::string path_;
  std::string model_answer_;
  std::thread thread_;

  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable changed_;
  std::string document_;
  std::vector<std::string> commands_;
  int interval_ms_ = 0;
  int pushes_ = 0;
  bool quit_ = false;
};

}  // namespace vemo::test
