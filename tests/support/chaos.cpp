/*
 * Fault injection for the loopback audio server: inject() applies one fault to one connection, and
 * ChaosSchedule's hook decides when. The hook runs on each frame the server receives, counts
 * binary frames per connection, picks faults from the rotation in turn, and calls inject() once it
 * has released the lock. The hook and the schedule share one State through a shared_ptr, so the
 * hook stays usable after the schedule object is gone. Counters, the limit and the random
 * generator live only in that State.
 */
#include "support/chaos.h"

#include <utility>

namespace vemo::test {

const char* fault_name(Fault fault) {
  switch (fault) {
    case Fault::drop: return "drop";
    case Fault::half_open: return "half-open";
    case Fault::slow_answers: return "slow answers";
    case Fault::bad_json: return "bad JSON";
    case Fault::truncated_packet: return "truncated packet";
    case Fault::bad_opcode: return "bad opcode";
    case Fault::cut_frame: return "cut frame";
    case Fault::stall_handshake: return "stalled handshake";
  }
  // Reached only for a value outside the named enumerators.
  return "?";
}

bool ends_connection(Fault fault) {
  switch (fault) {
    case Fault::slow_answers:
    case Fault::bad_json:
    case Fault::truncated_packet:
      return false;
    default:
      return true;
  }
}

std::vector<std::uint8_t> server_frame(std::uint8_t opcode, std::string_view payload) {
  std::vector<std::uint8_t> out;
  // First byte: FIN bit (0x80) plus the opcode's low four bits. For opcode 0x3 and payload "?" the
  // result is {0x83, 0x01, '?'}.
  out.push_back(static_cast<std::uint8_t>(0x80 | (opcode & 0x0f)));
  // Second byte: the mask bit stays clear, as for server frames, and the low seven bits hold the
  // length.
  out.push_back(static_cast<std::uint8_t>(payload.size() & 0x7f));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void inject(TestAudioServer& server, int connection_id, Fault fault, const ChaosTiming& timing) {
  switch (fault) {
    case Fault::drop:
      server.drop(connection_id);
      break;
    case Fault::half_open:
      server.stop_reading(connection_id, timing.half_open_release);
      break;
    case Fault::slow_answers:
      server.slow_reads(connection_id, timing.slow_delay, timing.slow_reads);
      break;
    case Fault::bad_json:
      server.send_text(connection_id, R"({"action": "tx_start", "channelId": )");
      break;
    case Fault::truncated_packet:
      server.send_binary(connection_id, {0x00, 0x01, 0x00, 0x00, 0x00});
      break;
    case Fault::bad_opcode:
      server.send_raw(connection_id, server_frame(0x3, "?"));
      break;
    case Fault::cut_frame: {
      // Announces 100 bytes of a binary frame, sends 10, and closes.
      std::vector<std::uint8_t> bytes = {0x82, 100};
      // Grows the vector from the 2 header bytes to 12, so 10 bytes of 0x55 follow where 100 were
      // announced.
      bytes.resize(12, 0x55);
      server.send_raw(connection_id, std::move(bytes), true);
      break;
    }
    case Fault::stall_handshake:
      // The stall is armed first and the current connection is then dropped, so the reconnection
      // that follows is the one that gets no handshake.
      server.stall_handshakes(1);
      server.drop(connection_id);
      break;
  }
}

ChaosSchedule::ChaosSchedule(std::vector<Fault> rotation, int packets_between, std::uint32_t seed,
                             ChaosTiming timing)
    : state_(std::make_shared<State>()) {
  state_->rotation = std::move(rotation);
  // Clamped to at least 1, so the draw range 1..2×packets_between is never empty.
  state_->packets_between = std::max(1, packets_between);
  state_->random.seed(seed);
  state_->timing = timing;
}

TestAudioServer::FrameHook ChaosSchedule::hook() {
  return [state = state_](TestAudioServer& server, const ReceivedFrame& frame) {
    // Text frames neither count toward a fault nor trigger one. Only binary (audio) frames do.
    if (frame.text) return;
    Fault fault;
    {
      std::lock_guard lock(state->mutex);
      // An empty rotation disables the schedule. With limit(0) the check total >= limit is already
      // true, so nothing more is injected.
      if (state->rotation.empty() || state->total >= state->limit) return;
      auto draw = [&] {
        return std::uniform_int_distribution<int>(1, 2 * state->packets_between)(state->random);
      };
      // A connection's first binary frame creates its countdown and draws it at once. With a draw
      // of 4, frames 1 to 3 lower it to 3, 2 and 1, and frame 4 reaches 0 and triggers the fault.
      auto [it, fresh] = state->countdown.try_emplace(frame.connection_id, 0);
      if (fresh) it->second = draw();
      if (--it->second > 0) return;
      it->second = draw();
      // Faults are taken round-robin across all connections, not per connection, so the rotation
      // goes on where the last fault left it.
      fault = state->rotation[state->next++ % state->rotation.size()];
      ++state->by_kind[fault];
      ++state->total;
    }
    // Runs after the lock is released, so the server calls made by inject() never run while the
    // schedule's mutex is held.
    inject(server, frame.connection_id, fault, state->timing);
  };
}

void ChaosSchedule::limit(std::size_t count) {
  std::lock_guard lock(state_->mutex);
  state_->limit = count;
}

std::size_t ChaosSchedule::injected() const {
  std::lock_guard lock(state_->mutex);
  return state_->total;
}

std::map<Fault, int> ChaosSchedule::injected_by_kind() const {
  std::lock_guard lock(state_->mutex);
  return state_->by_kind;
}

}  // namespace vemo::test
