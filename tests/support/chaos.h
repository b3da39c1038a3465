// Faults injected on purpose into the loopback audio server: the ways a real
// server or network misbehaves in the middle of a transmission. inject()
// applies one fault to one connection now; ChaosSchedule is a frame hook that
// applies them one after another while channels are sending audio.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

#include "support/test_server.h"

namespace vemo::test {

enum class Fault {
  drop,              // TCP closed without a close frame
  half_open,         // the server stops reading: no pongs, no frames taken
  slow_answers,      // each of the next reads (and so each pong) comes late
  bad_json,          // a text frame that is not JSON
  truncated_packet,  // a binary frame too short for an audio packet header
  bad_opcode,        // a frame with a reserved opcode
  cut_frame,         // a frame header announcing more bytes than follow, then the close
  stall_handshake,   // the next connection gets no TLS handshake
};

inline constexpr std::array kAllFaults = {
    Fault::drop,       Fault::half_open,  Fault::slow_answers, Fault::bad_json,
    Fault::truncated_packet, Fault::bad_opcode, Fault::cut_frame, Fault::stall_handshake};

const char* fault_name(Fault fault);

// Whether the fault ends the connection it is applied to (directly, or through
// the client's ping deadline or protocol check). stall_handshake ends it too:
// it is applied together with a drop, so that the next connection meets it.
bool ends_connection(Fault fault);

struct ChaosTiming {
  std::chrono::milliseconds half_open_release{5'000};  // server closes the dead socket after
  std::chrono::milliseconds slow_delay{150};
  int slow_reads = 5;
};

// A frame as a server writes it: FIN set, unmasked, payload under 126 bytes.
std::vector<std::uint8_t> server_frame(std::uint8_t opcode, std::string_view payload);

void inject(TestAudioServer& server, int connection_id, Fault fault,
            const ChaosTiming& timing = {});

// Injects the faults of `rotation` in turn, each into a connection that is
// carrying audio: after a random number (1 to 2 × `packets_between`) of binary
// frames since the connection's last fault. Thread-safe; the hook shares the
// schedule's state.
class ChaosSchedule {
 public:
  ChaosSchedule(std::vector<Fault> rotation, int packets_between, std::uint32_t seed,
                ChaosTiming timing = {});

  TestAudioServer::FrameHook hook();
  // Stops injecting after `count` faults in all (or now, with 0).
  void limit(std::size_t count);
  std::size_t injected() const;
  std::map<Fault, int> injected_by_kind() const;

 private:
  struct State {
    std::mutex mutex;  // guards everything below
    std::vector<Fault> rotation;
    std::size_t next = 0;
    int packets_between = 1;
    std::mt19937 random;
    ChaosTiming timing;
    std::map<int, int> countdown;  // connection id -> binary frames until its next fault
    std::map<Fault, int> by_kind;
    std::size_t total = 0;
    std::size_t limit = SIZE_MAX;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vemo::test
