// PulseAudio introspection with a private mainloop: connect as "my-audio-app",
// list, disconnect. Built only where libpulse is available.
#include <pulse/pulseaudio.h>

#include <memory>

#include "audio/audio_system.h"
#include "audio/pulse_device_list.h"
#include "audio/pulse_env.h"

namespace vemo {
namespace {

// Owning handles, so every throw below frees the mainloop and disconnects the context.
struct MainloopDeleter {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextDeleter {
  // The context is disconnected before its reference is dropped.
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};

// Filled by collect; done is set only by the end-of-list call, which is how the loop below knows
// the listing finished.
struct ListState {
  std::vector<PulseEntry> entries;
  bool done = false;
};

template <class Info>
void collect(pa_context*, const Info* info, int eol, void* userdata) {
  auto* state = static_cast<ListState*>(userdata);
  // Any nonzero eol, whether end or error, marks done; info is read only when eol is zero.
  if (eol != 0) {
    state->done = true;
    return;
  }
  // A null description or name becomes an empty string; the entry is still kept.
  state->entries.push_back({info->description ? info->description : "", info->name ? info->name : ""});
}

enum class Kind { kSources, kSinks };

std::vector<PulseEntry> list(Kind kind) {
  // libpulse reads PULSE_* variables while it connects.
  std::lock_guard env_lock(pulse_env_mutex());
  std::unique_ptr<pa_mainloop, MainloopDeleter> loop(pa_mainloop_new());
  if (!loop) throw AudioError("PulseAudio: cannot create a mainloop");
  pa_mainloop_api* api = pa_mainloop_get_api(loop.get());
  std::unique_ptr<pa_context, ContextDeleter> ctx;
  {
    pa_context* raw = pa_context_new(api, "my-audio-app");
    if (!raw) throw AudioError("PulseAudio: cannot create a context");
    // With NOAUTOSPAWN an absent server is reported as a failure instead of being started.
    if (pa_context_connect(raw, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      std::string why = pa_strerror(pa_context_errno(raw));
      // Released by hand because ctx does not own it yet, and its deleter would also disconnect.
      pa_context_unref(raw);
      throw AudioError("PulseAudio: connection failed: " + why);
    }
    ctx.reset(raw);
  }
  // Connecting is asynchronous: blocking iterations run until the state is ready, and a failed or
  // terminated state throws.
  for (;;) {
    pa_context_state_t st = pa_context_get_state(ctx.get());
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st)) {
      throw AudioError(std::string("PulseAudio: connection failed: ") +
                       pa_strerror(pa_context_errno(ctx.get())));
    }
    if (pa_mainloop_iterate(loop.get(), 1, nullptr) < 0) {
      throw AudioError("PulseAudio: mainloop failed while connecting");
    }
  }
  ListState state;
  pa_operation* op = kind == Kind::kSources
                         ? pa_context_get_source_info_list(ctx.get(), collect<pa_source_info>, &state)
                         : pa_context_get_sink_info_list(ctx.get(), collect<pa_sink_info>, &state);
  if (!op) {
    throw AudioError(std::string("PulseAudio: listing failed: ") +
                     pa_strerror(pa_context_errno(ctx.get())));
  }
  // Stops when the end-of-list callback has run, the operation leaves the running state, or an
  // iteration fails; only done proves completion, so the other exits throw below.
  while (!state.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (pa_mainloop_iterate(loop.get(), 1, nullptr) < 0) break;
  }
  pa_operation_unref(op);
  if (!state.done) throw AudioError("PulseAudio: listing did not complete");
  return std::move(state.entries);
}

class LibPulseDeviceList final : public PulseDeviceList {
 public:
  std::vector<PulseEntry> list_sources() override { return list(Kind::kSources); }
  std::vector<PulseEntry> list_sinks() override { return list(Kind::kSinks); }
};

}  // namespace

std::unique_ptr<PulseDeviceList> make_pulse_device_list() {
  return std::make_unique<LibPulseDeviceList>();
}

}  // namespace vemo
