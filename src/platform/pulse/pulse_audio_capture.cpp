#include "protocol/localization.h"
#include "platform/pulse/pulse_audio_capture.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace velorine::platform {
namespace {

using streaming::AudioCaptureOutput;
using streaming::AudioSampleBuffer;
using streaming::SampleFormat;

constexpr char kDefaultMonitor[] = "@DEFAULT_MONITOR@";
constexpr pa_usec_t kFragment = 10 * PA_USEC_PER_MSEC;
// The longest buffer the encoder takes (0.2 s at 48 kHz); longer reads are cut into pieces.
constexpr std::size_t kMaxBufferFrames = 9600;

SampleFormat sampleFormat(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_FLOAT32NE:
      return SampleFormat::float32;
    case PA_SAMPLE_S16NE:
      return SampleFormat::int16;
    default:
      return SampleFormat::other;
  }
}

double monotonicSeconds() { return std::chrono::duration<double>(base::Clock::now().time_since_epoch()).count(); }

}  // namespace

// Everything but construction, `start` and `stop` runs on libpulse's thread, inside its lock.
struct PulseAudioCapture::Impl {
  std::weak_ptr<AudioCaptureOutput> output;
  std::shared_ptr<base::Executor> queue;

  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  std::string recordedSink;  // the default sink whose monitor `stream` records
  std::string brokenSink;    // a sink whose recording failed; tried again only after the default changes
  bool ready = false;  // the server answered once
  // The server's timing for `stream`, once it describes the stream running. The first snapshot is taken as
  // the stream connects, before any sound flows, and interpolating from it overstates the latency by however
  // long the start took; it is asked for again as the first sound arrives.
  bool timingRequested = false;
  bool timingFresh = false;
  bool failed = false;

  void start() {
    loop = pa_threaded_mainloop_new();
    if (!loop) return fail(protocol::interfaceText("libpulse could not make its main loop"));
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Velorine");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "dev.velorine");
    context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "Velorine", properties);
    pa_proplist_free(properties);
    if (!context) return fail(protocol::interfaceText("libpulse could not make a context"));
    pa_context_set_state_callback(context, &Impl::contextChanged, this);
    // The thread is not running yet, so nothing needs the lock here.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail(protocol::interfaceText("No sound server: %@", {lastError()}));
    }
    if (pa_threaded_mainloop_start(loop) < 0) fail(protocol::interfaceText("libpulse could not start its thread"));
  }

  void stop() {
    if (!loop) return;
    pa_threaded_mainloop_lock(loop);
    dropStream();
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_set_subscribe_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);  // cancels the queries still open, without calling them back
      pa_context_unref(context);
      context = nullptr;
    }
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);  // joins the thread: no callback runs after this
    pa_threaded_mainloop_free(loop);
    loop = nullptr;
  }

  std::string lastError() const { return pa_strerror(pa_context_errno(context)); }

  static void contextChanged(pa_context* c, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY:
        self->ready = true;
        pa_context_set_subscribe_callback(c, &Impl::serverChanged, self);
        if (pa_operation* op = pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) {
          pa_operation_unref(op);
        }
        self->queryDefaultSink();
        break;
      case PA_CONTEXT_FAILED:
        self->fail(protocol::interfaceText(self->ready ? "The sound server is gone: %@" : "No sound server: %@",
                                              {self->lastError()}));
        break;
      case PA_CONTEXT_TERMINATED:
        self->fail(protocol::interfaceText("The sound server closed the connection"));
        break;
      default:
        break;
    }
  }

  static void serverChanged(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
      static_cast<Impl*>(userdata)->queryDefaultSink();
    }
  }

  void queryDefaultSink() {
    if (failed) return;
    if (pa_operation* op = pa_context_get_server_info(context, &Impl::serverInfo, this)) pa_operation_unref(op);
  }

  static void serverInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (!info || self->failed) return;
    self->follow(info->default_sink_name ? info->default_sink_name : "");
  }

  void follow(const std::string& sink) {
    if (stream && sink == recordedSink) return;
    if (!brokenSink.empty() && sink == brokenSink) {
      return fail(protocol::interfaceText("Recording the sound of %@ failed", {sink}));
    }
    brokenSink.clear();
    dropStream();
    recordedSink.clear();
    if (sink.empty()) return;  // no output at all: wait for one
    connectStream(sink);
  }

  void connectStream(const std::string& sink) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    stream = pa_stream_new(context, "Sound for the phone", &spec, &map);
    if (!stream) return fail(protocol::interfaceText("The sound server refused a recording: %@", {lastError()}));
    recordedSink = sink;
    timingRequested = timingFresh = false;
    pa_stream_set_state_callback(stream, &Impl::streamChanged, this);
    pa_stream_set_read_callback(stream, &Impl::readable, this);

    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment, &spec));
    // The monitor of the sink that is the default now (looked up by the server as it connects). If that sink
    // goes away the stream is ended rather than moved, since the server would move it to a microphone. The
    // sink's latency is brought down to our fragment (PA_STREAM_ADJUST_LATENCY): a sink left at the long
    // latency some players ask for mixes, and so hands its monitor, sound in blocks of up to two seconds,
    // which would reach the phone in bursts its send window cannot take.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
    if (pa_stream_connect_record(stream, kDefaultMonitor, &attributes, flags) < 0) recordingFailed();
  }

  void dropStream() {
    if (!stream) return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
  }

  static void streamChanged(pa_stream* s, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    const auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) self->recordingFailed();
  }

  // The monitor went away (its sink was removed) or refused us: follow the default that is there now, unless
  // it is still the same sink.
  void recordingFailed() {
    brokenSink = recordedSink;
    dropStream();
    recordedSink.clear();
    queryDefaultSink();
  }

  // Everything readable goes out as one buffer (the server hands a fragment over in several blocks), cut only
  // at the encoder's longest buffer and where samples were lost.
  static void readable(pa_stream* s, std::size_t, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (!std::exchange(self->timingRequested, true)) {
      if (pa_operation* op = pa_stream_update_timing_info(s, &Impl::timingUpdated, self)) pa_operation_unref(op);
    }
    const std::size_t frameBytes = pa_frame_size(pa_stream_get_sample_spec(s));
    AudioSampleBuffer gathered;
    while (true) {
      const std::size_t readable = pa_stream_readable_size(s);
      if (readable == 0 || readable == static_cast<std::size_t>(-1)) break;
      const void* data = nullptr;
      std::size_t size = 0;
      if (pa_stream_peek(s, &data, &size) < 0) return self->fail(protocol::interfaceText("Reading the sound failed: %@", {self->lastError()}));
      if (size == 0) break;
      if (!data) {
        // A hole: samples were lost, so what follows starts a buffer of its own.
        self->post(std::move(gathered), frameBytes);
        gathered = {};
      } else {
        if (gathered.data.empty()) gathered = self->startBuffer(s, readable);
        gathered.data.insert(gathered.data.end(), static_cast<const std::uint8_t*>(data),
                             static_cast<const std::uint8_t*>(data) + size);
      }
      pa_stream_drop(s);
    }
    self->post(std::move(gathered), frameBytes);
  }

  static void timingUpdated(pa_stream* s, int success, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (s == self->stream && success) self->timingFresh = true;
  }

  // An empty buffer for the sound at the stream's read position, `readable` bytes of which are waiting.
  AudioSampleBuffer startBuffer(pa_stream* s, std::size_t readable) const {
    const pa_sample_spec* spec = pa_stream_get_sample_spec(s);
    AudioSampleBuffer buffer;
    buffer.format = sampleFormat(spec->format);
    buffer.sampleRate = static_cast<int>(spec->rate);
    buffer.channels = spec->channels;
    const double now = monotonicSeconds();
    // The latency is how long ago the sample at the read position was played: a moment to come, for a
    // monitor, when the sink hands sound over before it plays it. Until the server's timing describes the
    // running stream, the waiting sound is taken to have just come in.
    pa_usec_t latency = 0;
    int negative = 0;
    if (timingFresh && pa_stream_get_latency(s, &latency, &negative) == 0) {
      const double seconds = static_cast<double>(latency) / PA_USEC_PER_SEC;
      buffer.time = negative ? now + seconds : now - seconds;
    } else {
      buffer.time = now - static_cast<double>(readable) / static_cast<double>(pa_bytes_per_second(spec));
    }
    return buffer;
  }

  // Hands `buffer` to the queue in pieces the encoder takes.
  void post(AudioSampleBuffer buffer, std::size_t frameBytes) {
    const std::size_t pieceBytes = kMaxBufferFrames * frameBytes;
    if (buffer.data.size() <= pieceBytes) {
      if (!buffer.data.empty()) postWhole(std::move(buffer));
      return;
    }
    for (std::size_t at = 0; at < buffer.data.size(); at += pieceBytes) {
      const auto frames = static_cast<double>(at / frameBytes);
      AudioSampleBuffer piece{buffer.format, buffer.sampleRate, buffer.channels,
                              buffer.time + frames / buffer.sampleRate, {}};
      const auto end = std::min(at + pieceBytes, buffer.data.size());
      piece.data.assign(buffer.data.begin() + static_cast<std::ptrdiff_t>(at),
                        buffer.data.begin() + static_cast<std::ptrdiff_t>(end));
      postWhole(std::move(piece));
    }
  }

  void postWhole(AudioSampleBuffer buffer) {
    queue->post([output = output, buffer = std::move(buffer)]() mutable {
      if (auto target = output.lock()) target->captureDidOutputAudio(std::move(buffer));
    });
  }

  void fail(std::string reason) {
    if (std::exchange(failed, true)) return;
    dropStream();
    queue->post([output = output, reason = std::move(reason)] {
      if (auto target = output.lock()) target->audioCaptureDidFail(reason);
    });
  }
};

std::shared_ptr<streaming::AudioCaptureDriver> PulseAudioCapture::create(std::weak_ptr<AudioCaptureOutput> output,
                                                                         std::shared_ptr<base::Executor> queue) {
  auto impl = std::make_unique<Impl>();
  impl->output = std::move(output);
  impl->queue = std::move(queue);
  return std::shared_ptr<PulseAudioCapture>(new PulseAudioCapture(std::move(impl)));
}

PulseAudioCapture::PulseAudioCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PulseAudioCapture::~PulseAudioCapture() { impl_->stop(); }

void PulseAudioCapture::start() {
  if (!impl_->loop && !impl_->failed) impl_->start();
}

void PulseAudioCapture::stop() { impl_->stop(); }

}  // namespace velorine::platform
