/*
 * Diverts playing sound to a null sink and later puts it back, by turning libpulse's asynchronous
 * requests into blocking calls. A public call takes the mainloop lock, makes sure a context is
 * ready, issues requests and sleeps until the callbacks on libpulse's thread have filled in its
 * local variables. The list that silence() returns is what restore() later takes to send streams
 * and the default home. Server events travel the other way: they are filtered on libpulse's thread
 * and posted to the main executor, where the installed watcher runs.
 */
#include "platform/pulse/pulse_curtain_audio.h"

#include <pulse/pulseaudio.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velorine::platform {
namespace {

// In microseconds: 2 * 1,000,000. It bounds one wait, not a whole public call, which may make many
// requests in a row.
constexpr pa_usec_t kAnswerLimit = 2 * PA_USEC_PER_SEC;

struct SinkRow {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  // The module that created the sink, needed to unload it again; PA_INVALID_INDEX when no module
  // owns it.
  std::uint32_t module = PA_INVALID_INDEX;
};

struct StreamRow {
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t sink = PA_INVALID_INDEX;
};

}  // namespace

// The public calls hold libpulse's lock for their whole run and wait inside it, so the server's callbacks
// (which run on libpulse's thread, under that lock) only fill in what the waiting call asked for.
struct PulseCurtainAudio::Impl {
  std::shared_ptr<base::Executor> main;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  // Belongs to the wait in progress and is reset by each waitUntil(), so only one wait may run at
  // a time.
  bool timedOut = false;

  // The watch: the notice is posted to `main` while this very function is the one installed.
  std::shared_ptr<std::function<void()>> watcher;

  // If the loop can't be made or its thread can't start, loop stays null; connected() then returns
  // false and the public calls do nothing.
  explicit Impl(std::shared_ptr<base::Executor> m) : main(std::move(m)) {
    loop = pa_threaded_mainloop_new();
    if (loop && pa_threaded_mainloop_start(loop) < 0) {
      pa_threaded_mainloop_free(loop);
      loop = nullptr;
    }
  }

  ~Impl() {
    if (!loop) return;
    // The context may only be touched under the lock, but stopping joins libpulse's thread, which
    // needs that lock to finish, so it is released first.
    pa_threaded_mainloop_lock(loop);
    dropContext();
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }

  void dropContext() {
    if (!context) return;
    // Callbacks are cleared first, so that disconnecting does not call back into this object.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }

  static void signal(void* userdata) { pa_threaded_mainloop_signal(static_cast<Impl*>(userdata)->loop, 0); }

  // Waits (lock held) until `done` holds, the context fails or 2 s pass.
  template <class Done>
  bool waitUntil(Done done) {
    timedOut = false;
    // The timer wakes the sleeping thread even when the server stays silent; without it the loop
    // below could wait forever.
    pa_time_event* limit = pa_context_rttime_new(
        context, pa_rtclock_now() + kAnswerLimit,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
          auto* self = static_cast<Impl*>(userdata);
          self->timedOut = true;
          signal(self);
        },
        this);
    // Waiting releases the lock while asleep, which lets callbacks run. Any signal wakes it,
    // whatever the cause, so the conditions are tested again each time.
    while (!done() && !timedOut && PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
      pa_threaded_mainloop_wait(loop);
    }
    // A timer left armed would fire during a later wait and end that one early.
    if (limit) pa_threaded_mainloop_get_api(loop)->time_free(limit);
    return done();
  }

  // Takes over the operation's reference. True means it is no longer running, not that the server
  // agreed to it; request() adds that check.
  bool finish(pa_operation* op) {
    if (!op) return false;
    pa_operation_set_state_callback(op, [](pa_operation*, void* userdata) { signal(userdata); }, this);
    const bool done = waitUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // The result callbacks write to local variables of the caller, so an unanswered operation must
    // be cancelled before those go out of scope.
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

  // A ready context, made now if there is none or the old one failed. Lock held.
  bool connected() {
    if (!loop) return false;
    if (context && pa_context_get_state(context) == PA_CONTEXT_READY) return true;
    dropContext();
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Velorine");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "dev.velorine");
    context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "Velorine privacy", properties);
    pa_proplist_free(properties);
    if (!context) return false;
    // Set before connecting, so that the state changes waited for below wake this thread.
    pa_context_set_state_callback(context, [](pa_context*, void* userdata) { signal(userdata); }, this);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      dropContext();
      return false;
    }
    const bool ready = waitUntil([this] { return pa_context_get_state(context) == PA_CONTEXT_READY; });
    if (!ready) {
      dropContext();
      return false;
    }
    pa_context_set_subscribe_callback(context, &Impl::serverChanged, this);
    // Subscriptions belong to a context, so each new one subscribes again. The outcome is ignored:
    // requests work without events.
    finish(pa_context_subscribe(context,
                                static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER |
                                                                    PA_SUBSCRIPTION_MASK_SINK_INPUT),
                                nullptr, nullptr));
    return true;
  }

  static void serverChanged(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    // One value packs both parts: 0x12 splits into facility 2 (sink input) and kind 0x10 (change),
    // which is not relevant here. Moving a stream therefore raises no notice, while a new stream
    // does.
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    const bool relevant = facility == PA_SUBSCRIPTION_EVENT_SERVER ||
                          (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT && kind == PA_SUBSCRIPTION_EVENT_NEW);
    if (!relevant || !self->watcher) return;
    // Posted rather than called, because this thread holds the lock and must stay free to deliver
    // answers. The weak pointer makes a notice still queued after unwatch() do nothing.
    self->main->post([weak = std::weak_ptr<std::function<void()>>(self->watcher)] {
      if (auto changed = weak.lock()) (*changed)();
    });
  }

  // Empty when the server names no default sink or does not answer.
  std::optional<std::string> defaultSink() {
    std::optional<std::string> name;
    finish(pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* userdata) {
          if (info && info->default_sink_name) {
            *static_cast<std::optional<std::string>*>(userdata) = info->default_sink_name;
          }
        },
        &name));
    return name;
  }

  std::optional<std::vector<SinkRow>> sinks() {
    std::vector<SinkRow> rows;
    const bool done = finish(pa_context_get_sink_info_list(
        context,
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
          // Called once per sink, then a last time with eol set and no info. The name is copied
          // because info is only valid during the call.
          if (eol == 0 && info) {
            static_cast<std::vector<SinkRow>*>(userdata)->push_back({info->index, info->name, info->owner_module});
          }
        },
        &rows));
    // Keeps "no answer" apart from an empty list.
    if (!done) return std::nullopt;
    return rows;
  }

  std::optional<std::vector<StreamRow>> streams() {
    std::vector<StreamRow> rows;
    const bool done = finish(pa_context_get_sink_input_info_list(
        context,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
          if (eol == 0 && info) static_cast<std::vector<StreamRow>*>(userdata)->push_back({info->index, info->sink});
        },
        &rows));
    if (!done) return std::nullopt;
    return rows;
  }

  // Runs a request whose answer is a success flag.
  template <class Issue>
  bool request(Issue issue) {
    // Starts false, so a request that gets no answer counts as refused.
    bool success = false;
    pa_operation* op = issue(
        [](pa_context*, int ok, void* userdata) { *static_cast<bool*>(userdata) = ok != 0; }, &success);
    return finish(op) && success;
  }

  std::optional<SinkRow> findSink(const std::vector<SinkRow>& rows, std::string_view name) {
    for (const auto& row : rows) {
      if (row.name == name) return row;
    }
    return std::nullopt;
  }

  // The curtain's null sink, loaded when it is not there yet.
  std::optional<SinkRow> curtainSink() {
    auto rows = sinks();
    if (!rows) return std::nullopt;
    // An existing sink is reused, so repeated calls do not load a second one.
    if (auto sink = findSink(*rows, kCurtainSink)) return sink;
    std::uint32_t module = PA_INVALID_INDEX;
    finish(pa_context_load_module(
        context, "module-null-sink",
        "sink_name=velorine_curtain rate=48000 channels=2 sink_properties=device.description=Velorine_privacy",
        [](pa_context*, std::uint32_t index, void* userdata) { *static_cast<std::uint32_t*>(userdata) = index; },
        &module));
    if (module == PA_INVALID_INDEX) return std::nullopt;
    // Loading answers with the module's index only; the sink's own index has to be looked up.
    rows = sinks();
    if (!rows) return std::nullopt;
    return findSink(*rows, kCurtainSink);
  }

  // Returns only what this call changed. With stream 12 on "speakers", the default, it gives
  // {"speakers", none} and {"speakers", 12}; a second call finds both already on the curtain and
  // returns nothing.
  std::vector<control::SavedAudio> silence(const std::vector<control::SavedAudio>&) {
    std::vector<control::SavedAudio> changes;
    if (!connected()) return changes;
    // Read before the null sink is loaded, since a server may make a newly appeared sink its
    // default.
    const auto current = defaultSink();
    const auto curtain = curtainSink();
    const auto rows = sinks();
    const auto playing = streams();
    if (!curtain || !rows || !playing) return changes;
    std::map<std::uint32_t, std::string> names;
    for (const auto& row : *rows) names[row.index] = row.name;
    // The default first, so a stream that starts meanwhile already goes to the curtain's sink.
    if (current && *current != kCurtainSink &&
        request([&](pa_context_success_cb_t cb, void* userdata) {
          return pa_context_set_default_sink(context, kCurtainSink, cb, userdata);
        })) {
      changes.push_back({*current, std::nullopt});
    }
    for (const auto& stream : *playing) {
      // Recording it would name the curtain as its home.
      if (stream.sink == curtain->index) continue;
      const auto home = names.find(stream.sink);
      // Its sink is not in the list taken just before, so there would be no name to send it back
      // to.
      if (home == names.end()) continue;
      // A stream that refuses to move (PA_STREAM_DONT_MOVE) is left where it is.
      if (request([&](pa_context_success_cb_t cb, void* userdata) {
            return pa_context_move_sink_input_by_index(context, stream.index, curtain->index, cb, userdata);
          })) {
        changes.push_back({home->second, stream.index});
      }
    }
    return changes;
  }

  // An entry with a stream moves that stream; one without sets the default. False means the server
  // could not be asked; a single refused request does not change the result.
  bool restore(const std::vector<control::SavedAudio>& entries) {
    if (!connected()) return false;
    const auto rows = sinks();
    const auto playing = streams();
    if (!rows || !playing) return false;
    const auto curtain = findSink(*rows, kCurtainSink);
    for (const auto& entry : entries) {
      if (!findSink(*rows, entry.uid)) continue;  // that output is gone
      if (entry.stream) {
        bool onCurtain = false;
        for (const auto& stream : *playing) {
          if (stream.index == *entry.stream && curtain && stream.sink == curtain->index) onCurtain = true;
        }
        if (!onCurtain) continue;  // it ended, or someone moved it since
        request([&](pa_context_success_cb_t cb, void* userdata) {
          return pa_context_move_sink_input_by_name(context, *entry.stream, entry.uid.c_str(), cb, userdata);
        });
      } else {
        request([&](pa_context_success_cb_t cb, void* userdata) {
          return pa_context_set_default_sink(context, entry.uid.c_str(), cb, userdata);
        });
      }
    }
    // Streams that began under the curtain, or whose home is gone, go to the default; the server moves them
    // there when the sink goes.
    if (curtain && curtain->module != PA_INVALID_INDEX) {
      // Comes last: unloading first would scatter the streams before they could be moved to their
      // own homes.
      request([&](pa_context_success_cb_t cb, void* userdata) {
        return pa_context_unload_module(context, curtain->module, cb, userdata);
      });
    }
    return true;
  }
};

PulseCurtainAudio::PulseCurtainAudio(std::shared_ptr<base::Executor> main)
    : impl_(std::make_unique<Impl>(std::move(main))) {}

PulseCurtainAudio::~PulseCurtainAudio() = default;

namespace {
// Holds the mainloop lock for a scope, and does nothing when there is no loop.
struct Locked {
  explicit Locked(pa_threaded_mainloop* l) : loop(l) {
    if (loop) pa_threaded_mainloop_lock(loop);
  }
  ~Locked() {
    if (loop) pa_threaded_mainloop_unlock(loop);
  }
  pa_threaded_mainloop* loop;
};
}  // namespace

std::vector<control::SavedAudio> PulseCurtainAudio::silence(const std::vector<control::SavedAudio>& saved) {
  Locked lock(impl_->loop);
  return impl_->silence(saved);
}

bool PulseCurtainAudio::restore(const std::vector<control::SavedAudio>& entries) {
  Locked lock(impl_->loop);
  return impl_->restore(entries);
}

bool PulseCurtainAudio::isSilenced(const std::vector<control::SavedAudio>&) {
  Locked lock(impl_->loop);
  if (!impl_->connected()) return false;
  // A missing default compares unequal to the name, so no answer reads as not silenced.
  return impl_->defaultSink() == std::string(kCurtainSink);
}

void PulseCurtainAudio::watch(std::function<void()> changed) {
  Locked lock(impl_->loop);
  // Replacing the pointer also expires notices queued for the previous watcher.
  impl_->watcher = std::make_shared<std::function<void()>>(std::move(changed));
  // Events arrive only over a subscribed context, so it is opened now rather than at the next
  // request.
  impl_->connected();
}

void PulseCurtainAudio::unwatch() {
  Locked lock(impl_->loop);
  impl_->watcher.reset();
}

}  // namespace velorine::platform
