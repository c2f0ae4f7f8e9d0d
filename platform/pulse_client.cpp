/*
 * Turns libpulse's callback interface into blocking calls and pollable streams on one server
 * connection. A request goes through run_call(), which issues it under the loop's lock and sleeps
 * until a callback on the loop's thread has filled the caller's Call and marked it done. Streams
 * keep a State that callbacks fill and the handle's methods read. Connection and streams share one
 * Impl, so it lives until the last of them is gone. Blocking calls must not be made from a
 * libpulse callback: they would stall the thread that delivers the reply.
 */
#include "platform/pulse_client.hpp"

#include <pulse/ext-stream-restore.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <mutex>

#include "platform/pulse_texts.hpp"

namespace tavimo::platform {

// Callbacks of libpulse run on its main-loop thread with the loop's lock held; they take `mutex` only
// briefly. Waiting callers hold neither lock while they wait, so the order is always loop lock, then mutex.
struct PulseConnection::Impl {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::chrono::milliseconds timeout{};

  // Guards the fields below, and also the `running`, `failure`, samples and peak of the streams
  // and the `done` and `ok` of a Call. The context itself is protected by the loop's lock instead.
  mutable std::mutex mutex;
  std::condition_variable changed;
  // Neither flag is reset: after a loss `ready` stays true beside `failed`, and a new connection
  // has to be made.
  bool ready = false;
  bool failed = false;
  std::string failure;
  PulseChanges changes;

  ~Impl() {
    // The loop's thread is stopped first, so no callback runs there while the context is taken
    // down. Disconnecting can still call on_context_state from this thread, which works because
    // the mutex and condition variable outlive the destructor's body. The loop is freed last, as
    // the context was built on its API. Either pointer is null when connect() gave up early.
    if (loop) pa_threaded_mainloop_stop(loop);
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_threaded_mainloop_free(loop);
  }

  void lock() { pa_threaded_mainloop_lock(loop); }
  void unlock() { pa_threaded_mainloop_unlock(loop); }

  std::string context_error() const { return pa_strerror(pa_context_errno(context)); }

  // Waits (without the loop's lock) until `done` holds, the connection failed or the time limit passed.
  bool wait(const std::function<bool()>& done) {
    std::unique_lock l(mutex);
    // `done` runs with `mutex` held, so it must not lock it again. A failed connection ends the
    // wait early, yet the result depends on `done` alone: a reply that has already arrived still
    // counts.
    return changed.wait_for(l, timeout, [&] { return done() || failed; }) && done();
  }

  // Taking the mutex for a moment keeps the wake-up from falling between a waiter's check of its
  // condition and its going to sleep, where it would be lost.
  void notify() {
    { std::lock_guard l(mutex); }
    changed.notify_all();
  }
};

namespace {

using Impl = PulseConnection::Impl;

// An owned copy, since the strings libpulse hands to a callback are valid only during that
// callback. Map, volume and mute are kept so that clear_restored_device() can write them back
// unchanged.
struct RestoreEntry {
  std::string name;
  pa_channel_map map{};
  pa_cvolume volume{};
  std::string device;
  bool mute = false;
};

// The reply slot of one request, on the stack of the calling method. A callback fills the fields
// of its own kind without the mutex; they are published by finish_call(), and the caller reads
// them only after run_call() has returned.
struct Call {
  Impl* impl = nullptr;
  std::string wanted;  // a stream-restore entry's name
  std::optional<RestoreEntry> entry;
  bool done = false;
  bool ok = false;
  std::uint32_t index = PA_INVALID_INDEX;
  PulseServerInfo server;
  std::vector<PulseSink> sinks;
  std::vector<PulseSinkInput> inputs;
  std::vector<PulseModule> modules;
};

// The call is still valid for the notify after `done` is set: run_call() must take the loop's
// lock, which the running callback holds, before it can return and let the Call go.
void finish_call(Call* call, bool ok) {
  {
    std::lock_guard l(call->impl->mutex);
    call->done = true;
    call->ok = ok;
  }
  call->impl->changed.notify_all();
}

// Issues one operation and waits for its end. `issue` runs with the loop's lock held.
std::expected<void, std::string> run_call(Impl& impl, Call& call, const std::function<pa_operation*(pa_context*, Call*)>& issue) {
  call.impl = &impl;
  impl.lock();
  {
    // Checked under the loop's lock, so on_context_state cannot set `failed` between this check
    // and the issuing of the request.
    std::lock_guard l(impl.mutex);
    if (impl.failed) {
      std::string text = impl.failure;
      impl.unlock();
      return std::unexpected(text);
    }
  }
  pa_operation* op = issue(impl.context, &call);
  // Without an operation no callback will come, so waiting would only use up the time limit.
  if (!op) {
    std::string text = impl.context_error();
    impl.unlock();
    return std::unexpected(text);
  }
  impl.unlock();
  bool done = impl.wait([&] { return call.done; });
  impl.lock();
  {
    // A reply may have come between the end of the wait and this point. With the loop's lock held
    // no callback can run, so the value read here is final.
    std::lock_guard l(impl.mutex);
    done = call.done;
  }
  // Releasing the reference alone would not stop the callback. The cancel does, so a late reply
  // cannot write into a Call that has left the stack.
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  std::string error = impl.context_error();
  std::string failure;
  {
    std::lock_guard l(impl.mutex);
    if (impl.failed) failure = impl.failure;
  }
  impl.unlock();
  // For an unanswered call the reason of a lost connection goes before the time limit's text. An
  // answered call is judged by `ok` alone, even if the connection has failed since.
  if (!done) return std::unexpected(failure.empty() ? fmt::format(texts::kPulseTimeout, impl.timeout.count()) : failure);
  if (!call.ok) return std::unexpected(error);
  return {};
}

void on_success(pa_context*, int success, void* data) { finish_call(static_cast<Call*>(data), success != 0); }

// An invalid index is how a failed load is reported, so it decides success here in place of a
// separate flag.
void on_index(pa_context*, std::uint32_t index, void* data) {
  auto* call = static_cast<Call*>(data);
  call->index = index;
  finish_call(call, index != PA_INVALID_INDEX);
}

std::string prop(const pa_proplist* list, const char* key) {
  const char* v = list ? pa_proplist_gets(list, key) : nullptr;
  return v ? v : "";
}

void on_server_info(pa_context*, const pa_server_info* info, void* data) {
  auto* call = static_cast<Call*>(data);
  if (info) {
    call->server.server_name = info->server_name ? info->server_name : "";
    call->server.server_version = info->server_version ? info->server_version : "";
    call->server.default_sink = info->default_sink_name ? info->default_sink_name : "";
    call->server.default_source = info->default_source_name ? info->default_source_name : "";
  }
  finish_call(call, info != nullptr);
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto* call = static_cast<Call*>(data);
  // A list callback comes once per item with `eol` 0, then once more without an item: positive at
  // the end of the list, negative on an error. `info` must therefore not be read before this
  // check. Two sinks mean two calls that append and a third that finishes the call.
  if (eol != 0) return finish_call(call, eol > 0);
  PulseSink s;
  s.index = info->index;
  s.name = info->name ? info->name : "";
  s.description = info->description ? info->description : "";
  s.sample_format = pa_sample_format_to_string(info->sample_spec.format) ? pa_sample_format_to_string(info->sample_spec.format) : "";
  s.rate = info->sample_spec.rate;
  s.channels = info->sample_spec.channels;
  for (unsigned i = 0; i < info->channel_map.channels; ++i) {
    const char* name = pa_channel_position_to_string(info->channel_map.map[i]);
    s.channel_map.emplace_back(name ? name : "");
  }
  // PA_INVALID_INDEX marks a sink that no module owns; the field then stays empty, so the marker
  // is not taken for a real index.
  if (info->owner_module != PA_INVALID_INDEX) s.owner_module = info->owner_module;
  s.monitor_source = info->monitor_source_name ? info->monitor_source_name : "";
  call->sinks.push_back(std::move(s));
}

// The pid is a text property, so anything but plain digits gives none. Ten characters is the
// length of 4294967295, the largest 32-bit value. 9999999999 passes the length check, fits the
// 64-bit sum and is then turned down by the range check, so the sum cannot overflow.
std::optional<std::uint32_t> parse_pid(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint64_t(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
  auto* call = static_cast<Call*>(data);
  if (eol != 0) return finish_call(call, eol > 0);
  PulseSinkInput s;
  s.index = info->index;
  s.sink = info->sink;
  s.pid = parse_pid(prop(info->proplist, PA_PROP_APPLICATION_PROCESS_ID));
  s.icon_name = prop(info->proplist, PA_PROP_APPLICATION_ICON_NAME);
  s.application_name = prop(info->proplist, PA_PROP_APPLICATION_NAME);
  s.application_id = prop(info->proplist, PA_PROP_APPLICATION_ID);
  s.media_role = prop(info->proplist, PA_PROP_MEDIA_ROLE);
  s.media_name = prop(info->proplist, PA_PROP_MEDIA_NAME);
  s.channels = info->sample_spec.channels;
  s.corked = info->corked != 0;
  call->inputs.push_back(std::move(s));
}

void on_module(pa_context*, const pa_module_info* info, int eol, void* data) {
  auto* call = static_cast<Call*>(data);
  if (eol != 0) return finish_call(call, eol > 0);
  call->modules.push_back({info->index, info->name ? info->name : "", info->argument ? info->argument : ""});
}

void on_restore_entry(pa_context*, const pa_ext_stream_restore_info* info, int eol, void* data) {
  auto* call = static_cast<Call*>(data);
  if (eol != 0) return finish_call(call, eol > 0);
  // The server sends its whole table, and entries with other names are passed over. If none
  // matches, the call still succeeds, with `entry` empty.
  if (!info->name || call->wanted != info->name) return;
  call->entry = RestoreEntry{info->name, info->channel_map, info->volume, info->device ? info->device : "", info->mute != 0};
}

void on_context_state(pa_context* context, void* data) {
  auto* impl = static_cast<Impl*>(data);
  pa_context_state_t state = pa_context_get_state(context);
  {
    std::lock_guard l(impl->mutex);
    if (state == PA_CONTEXT_READY) impl->ready = true;
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
      impl->failed = true;
      impl->failure = state == PA_CONTEXT_FAILED ? pa_strerror(pa_context_errno(context)) : texts::kPulseClosed;
    }
  }
  // All waiters share this condition variable, whether they wait for the connection, a call or a
  // stream; each one checks its own condition again.
  impl->changed.notify_all();
}

// Only counts: a reader compares changes() with an earlier result to see that something happened.
// The mask removes the kind of event, so a sink-input that appears, changes or goes adds one each
// time. No waiter is woken, as no wait depends on these counters.
void on_subscription(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* data) {
  auto* impl = static_cast<Impl*>(data);
  std::lock_guard l(impl->mutex);
  switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_SINK: ++impl->changes.sinks; break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT: ++impl->changes.sink_inputs; break;
    case PA_SUBSCRIPTION_EVENT_SERVER: ++impl->changes.server; break;
    default: break;
  }
}

}  // namespace

// Shared by a stream handle and libpulse's callbacks; `stream` is touched only under the loop's lock.
struct PulseRecordStream::State {
  // Keeps the loop and context alive for the stream, even when the PulseConnection is destroyed
  // first.
  std::shared_ptr<Impl> impl;
  pa_stream* stream = nullptr;
  bool peak_detect = false;
  bool running = false;
  std::optional<std::string> failure;
  // Filled only without `peak_detect`, and grows until take_samples() empties it; with it, only
  // `peak` is updated.
  std::vector<float> samples;
  float peak = 0;
};

struct PulsePlaybackStream::State {
  std::shared_ptr<Impl> impl;
  pa_stream* stream = nullptr;
  // Frame counts are divided by this, so it must not be 0; playback() sees to that.
  std::uint8_t channels = 2;
  bool running = false;
  std::optional<std::string> failure;
};

namespace {

// One body for both kinds of stream: S needs `impl`, `running` and `failure`. The first failure
// text is kept, so a later state change does not replace the cause.
template <class S>
void on_stream_state(pa_stream* stream, void* data) {
  auto* s = static_cast<S*>(data);
  pa_stream_state_t state = pa_stream_get_state(stream);
  {
    std::lock_guard l(s->impl->mutex);
    if (state == PA_STREAM_READY) s->running = true;
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      s->running = false;
      if (!s->failure)
        s->failure = state == PA_STREAM_FAILED ? std::string(pa_strerror(pa_context_errno(pa_stream_get_context(stream))))
                                               : std::string(texts::kPulseStreamEnded);
    }
  }
  s->impl->changed.notify_all();
}

void on_record_data(pa_stream* stream, std::size_t, void* data) {
  auto* s = static_cast<PulseRecordStream::State*>(data);
  const void* bytes = nullptr;
  std::size_t length = 0;
  while (pa_stream_readable_size(stream) > 0) {
    // A peek shows the next fragment without consuming it; the drop below moves on, and is needed
    // after a hole too. Length 0 means there was nothing to read, so nothing may be dropped
    // either.
    if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0) return;
    if (bytes) {
      const auto* f = static_cast<const float*>(bytes);
      // The length is in bytes: 7680 bytes are 1920 floats, or 960 stereo frames.
      std::size_t n = length / sizeof(float);
      std::lock_guard l(s->impl->mutex);
      if (s->peak_detect) {
        for (std::size_t i = 0; i < n; ++i)
          if (std::fabs(f[i]) > s->peak) s->peak = std::fabs(f[i]);
      } else {
        s->samples.insert(s->samples.end(), f, f + n);
      }
    } else if (!s->peak_detect) {
      // A hole in the stream is silence of its length, so the timeline stays continuous.
      std::lock_guard l(s->impl->mutex);
      s->samples.insert(s->samples.end(), length / sizeof(float), 0.0f);
    }
    pa_stream_drop(stream);
  }
}

// FL FR FC LFE RL RR SL SR.
void surround_map(pa_channel_map& map) {
  const pa_channel_position_t order[8] = {PA_CHANNEL_POSITION_FRONT_LEFT,   PA_CHANNEL_POSITION_FRONT_RIGHT,
                                          PA_CHANNEL_POSITION_FRONT_CENTER, PA_CHANNEL_POSITION_LFE,
                                          PA_CHANNEL_POSITION_REAR_LEFT,    PA_CHANNEL_POSITION_REAR_RIGHT,
                                          PA_CHANNEL_POSITION_SIDE_LEFT,    PA_CHANNEL_POSITION_SIDE_RIGHT};
  map.channels = 8;
  std::copy(std::begin(order), std::end(order), map.map);
}

// Drops a stream under the loop's lock: no callback reaches the state afterwards.
void release_stream(Impl& impl, pa_stream*& stream) {
  if (!stream) return;
  impl.lock();
  // The callbacks are cleared before the disconnect, because disconnecting changes the stream's
  // state and would call back with a State that is about to go.
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  stream = nullptr;
  impl.unlock();
}

}  // namespace

PulseRecordStream::~PulseRecordStream() { release_stream(*state_->impl, state_->stream); }

// Swapping keeps the mutex only for a moment, so the loop's thread is not held up by a copy. An
// empty result means that nothing has arrived since the last call, not that the stream has ended.
std::vector<float> PulseRecordStream::take_samples() {
  std::lock_guard l(state_->impl->mutex);
  std::vector<float> out;
  out.swap(state_->samples);
  return out;
}

// Reading resets the peak, so each value covers the time since the previous call: samples 0.2,
// -0.7 and 0.1 give 0.7, and a second call without new data gives 0. No value at all means the
// stream is not running.
std::optional<float> PulseRecordStream::take_peak() {
  std::lock_guard l(state_->impl->mutex);
  if (!state_->running) return std::nullopt;
  float p = state_->peak;
  state_->peak = 0;
  return p;
}

std::optional<std::string> PulseRecordStream::failure() const {
  std::lock_guard l(state_->impl->mutex);
  return state_->failure;
}

PulsePlaybackStream::~PulsePlaybackStream() { release_stream(*state_->impl, state_->stream); }

std::size_t PulsePlaybackStream::writable_frames() const {
  state_->impl->lock();
  std::size_t bytes = state_->stream ? pa_stream_writable_size(state_->stream) : 0;
  state_->impl->unlock();
  // libpulse reports an error as the largest size_t, which would otherwise become a huge frame
  // count.
  if (bytes == static_cast<std::size_t>(-1)) return 0;
  return bytes / (sizeof(float) * state_->channels);
}

std::size_t PulsePlaybackStream::queued_frames() const {
  state_->impl->lock();
  const pa_timing_info* t = state_->stream ? pa_stream_get_timing_info(state_->stream) : nullptr;
  std::int64_t bytes = 0;
  // The timing info belongs to the stream and is refreshed by the loop's thread, so it is read
  // before unlocking. Indexes are in bytes: 96000 written and 88320 read leave 7680, which is 960
  // stereo frames. Missing or corrupt timing, or a read index ahead of the write index, gives 0.
  if (t && !t->write_index_corrupt && !t->read_index_corrupt) bytes = t->write_index - t->read_index;
  state_->impl->unlock();
  return bytes > 0 ? static_cast<std::size_t>(bytes) / (sizeof(float) * state_->channels) : 0;
}

std::expected<std::size_t, std::string> PulsePlaybackStream::write(std::span<const float> samples) {
  Impl& impl = *state_->impl;
  impl.lock();
  std::size_t frame = sizeof(float) * state_->channels;
  std::size_t room = pa_stream_writable_size(state_->stream);
  if (room == static_cast<std::size_t>(-1)) {
    std::string text = impl.context_error();
    impl.unlock();
    return std::unexpected(text);
  }
  // Only whole frames go out, and no more than there is room for, so the caller must offer the
  // rest again. With 4096 bytes of room and 2000 stereo samples, min(4096 / 8, 2000 / 2) sends 512
  // frames.
  std::size_t frames = std::min(room / frame, samples.size() / state_->channels);
  // With no free callback given, libpulse copies the samples, so the caller may reuse its buffer
  // at once.
  if (frames > 0 && pa_stream_write(state_->stream, samples.data(), frames * frame, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
    std::string text = impl.context_error();
    impl.unlock();
    return std::unexpected(text);
  }
  impl.unlock();
  return frames;
}

std::optional<std::string> PulsePlaybackStream::failure() const {
  std::lock_guard l(state_->impl->mutex);
  return state_->failure;
}

// The stream's sink-input index on the server, the number that move_sink_input() takes.
std::uint32_t PulsePlaybackStream::index() const {
  state_->impl->lock();
  std::uint32_t i = state_->stream ? pa_stream_get_index(state_->stream) : PA_INVALID_INDEX;
  state_->impl->unlock();
  return i;
}

std::expected<std::unique_ptr<PulseConnection>, std::string> PulseConnection::connect(std::string_view client_name,
                                                                                     std::chrono::milliseconds timeout) {
  auto impl = std::make_shared<Impl>();
  impl->timeout = timeout;
  impl->loop = pa_threaded_mainloop_new();
  if (!impl->loop) return std::unexpected(std::string(texts::kPulseNoLoop));
  std::string name(client_name);
  impl->context = pa_context_new(pa_threaded_mainloop_get_api(impl->loop), name.c_str());
  if (!impl->context) return std::unexpected(std::string(texts::kPulseNoLoop));
  // Set before the loop's thread starts, so no lock is needed yet and no state change is missed.
  // After the start, calls on the context need the loop's lock.
  pa_context_set_state_callback(impl->context, on_context_state, impl.get());
  pa_context_set_subscribe_callback(impl->context, on_subscription, impl.get());
  // With PA_CONTEXT_NOAUTOSPAWN an absent server is an error here; libpulse does not start one.
  if (pa_context_connect(impl->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return std::unexpected(impl->context_error());
  if (pa_threaded_mainloop_start(impl->loop) < 0) return std::unexpected(std::string(texts::kPulseNoLoop));
  if (!impl->wait([&] { return impl->ready; })) {
    std::lock_guard l(impl->mutex);
    return std::unexpected(impl->failed ? impl->failure : fmt::format(texts::kPulseTimeout, timeout.count()));
  }
  impl->lock();
  auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                  PA_SUBSCRIPTION_MASK_SERVER);
  // Subscribing needs a ready context, hence its place after the wait. Giving up the operation's
  // reference does not cancel it.
  if (pa_operation* op = pa_context_subscribe(impl->context, mask, nullptr, nullptr)) pa_operation_unref(op);
  impl->unlock();
  return std::unique_ptr<PulseConnection>(new PulseConnection(std::move(impl)));
}

PulseConnection::~PulseConnection() = default;

bool PulseConnection::connected() const {
  std::lock_guard l(impl_->mutex);
  return impl_->ready && !impl_->failed;
}

PulseChanges PulseConnection::changes() const {
  std::lock_guard l(impl_->mutex);
  return impl_->changes;
}

std::expected<PulseServerInfo, std::string> PulseConnection::server_info() {
  Call call;
  auto r = run_call(*impl_, call, [](pa_context* c, Call* d) { return pa_context_get_server_info(c, on_server_info, d); });
  if (!r) return std::unexpected(r.error());
  return call.server;
}

std::expected<std::vector<PulseSink>, std::string> PulseConnection::sinks() {
  Call call;
  auto r = run_call(*impl_, call, [](pa_context* c, Call* d) { return pa_context_get_sink_info_list(c, on_sink, d); });
  if (!r) return std::unexpected(r.error());
  return std::move(call.sinks);
}

std::expected<std::vector<PulseSinkInput>, std::string> PulseConnection::sink_inputs() {
  Call call;
  auto r = run_call(*impl_, call,
                    [](pa_context* c, Call* d) { return pa_context_get_sink_input_info_list(c, on_sink_input, d); });
  if (!r) return std::unexpected(r.error());
  return std::move(call.inputs);
}

std::expected<std::vector<PulseModule>, std::string> PulseConnection::modules() {
  Call call;
  auto r = run_call(*impl_, call, [](pa_context* c, Call* d) { return pa_context_get_module_info_list(c, on_module, d); });
  if (!r) return std::unexpected(r.error());
  return std::move(call.modules);
}

std::expected<void, std::string> PulseConnection::move_sink_input(std::uint32_t sink_input, std::string_view sink) {
  Call call;
  // A string_view need not end in a zero byte, so the name is copied for the C interface. The
  // lambda may refer to locals because it is run inside run_call().
  std::string name(sink);
  return run_call(*impl_, call, [&](pa_context* c, Call* d) {
    return pa_context_move_sink_input_by_name(c, sink_input, name.c_str(), on_success, d);
  });
}

std::expected<std::uint32_t, std::string> PulseConnection::load_module(std::string_view name, std::string_view arguments) {
  Call call;
  std::string n(name), a(arguments);
  auto r = run_call(*impl_, call,
                    [&](pa_context* c, Call* d) { return pa_context_load_module(c, n.c_str(), a.c_str(), on_index, d); });
  if (!r) return std::unexpected(r.error());
  return call.index;
}

std::expected<void, std::string> PulseConnection::unload_module(std::uint32_t index) {
  Call call;
  return run_call(*impl_, call, [&](pa_context* c, Call* d) { return pa_context_unload_module(c, index, on_success, d); });
}

std::expected<void, std::string> PulseConnection::set_default_sink(std::string_view sink) {
  Call call;
  std::string name(sink);
  return run_call(*impl_, call,
                  [&](pa_context* c, Call* d) { return pa_context_set_default_sink(c, name.c_str(), on_success, d); });
}

// Three outcomes: an error when the table could not be read, no value when it has no entry for
// `key`, and an empty string when the entry names no device.
std::expected<std::optional<std::string>, std::string> PulseConnection::restored_device(std::string_view key) {
  Call call;
  call.wanted = std::string(key);
  auto r = run_call(*impl_, call, [](pa_context* c, Call* d) { return pa_ext_stream_restore_read(c, on_restore_entry, d); });
  if (!r) return std::unexpected(r.error());
  if (!call.entry) return std::nullopt;
  return call.entry->device;
}

std::expected<void, std::string> PulseConnection::clear_restored_device(std::string_view key) {
  Call read;
  read.wanted = std::string(key);
  auto r = run_call(*impl_, read, [](pa_context* c, Call* d) { return pa_ext_stream_restore_read(c, on_restore_entry, d); });
  if (!r) return std::unexpected(r.error());
  // With no entry or no device there is nothing to clear, which counts as success without a write.
  if (!read.entry || read.entry->device.empty()) return {};
  RestoreEntry e = *read.entry;
  pa_ext_stream_restore_info info{};
  info.name = e.name.c_str();
  info.channel_map = e.map;
  info.volume = e.volume;
  info.device = nullptr;
  info.mute = e.mute ? 1 : 0;
  Call write;
  return run_call(*impl_, write, [&](pa_context* c, Call* d) {
    // PA_UPDATE_REPLACE overwrites this one entry and leaves the rest of the table alone, where
    // PA_UPDATE_SET would clear it first. The 0 after the count means that running streams are not
    // changed at once.
    return pa_ext_stream_restore_write(c, PA_UPDATE_REPLACE, &info, 1, 0, on_success, d);
  });
}

// The first property that is not empty decides: a stream with role "music" and a name "Player"
// gets "sink-input-by-media-role:music". With none of the four the key is empty.
std::string stream_restore_key(const PulseSinkInput& input) {
  if (!input.media_role.empty()) return "sink-input-by-media-role:" + input.media_role;
  if (!input.application_id.empty()) return "sink-input-by-application-id:" + input.application_id;
  if (!input.application_name.empty()) return "sink-input-by-application-name:" + input.application_name;
  if (!input.media_name.empty()) return "sink-input-by-media-name:" + input.media_name;
  return {};
}

namespace {

// The monitor source of the sink a sink-input plays on.
std::expected<std::string, std::string> monitor_of_sink_input(PulseConnection& connection, std::uint32_t sink_input) {
  auto inputs = connection.sink_inputs();
  if (!inputs) return std::unexpected(inputs.error());
  auto input = std::find_if(inputs->begin(), inputs->end(), [&](const PulseSinkInput& i) { return i.index == sink_input; });
  if (input == inputs->end()) return std::unexpected(fmt::format(texts::kPulseNoSinkInput, sink_input));
  // The sinks come from a second request, so the sink may have gone since the first; that is
  // reported with the same text as a missing sink-input.
  auto sinks = connection.sinks();
  if (!sinks) return std::unexpected(sinks.error());
  auto sink = std::find_if(sinks->begin(), sinks->end(), [&](const PulseSink& s) { return s.index == input->sink; });
  if (sink == sinks->end()) return std::unexpected(fmt::format(texts::kPulseNoSinkInput, sink_input));
  return sink->monitor_source;
}

// Waits until a freshly connected stream runs or fails; its failure text otherwise.
template <class S>
std::expected<void, std::string> wait_stream(Impl& impl, S& state) {
  if (impl.wait([&] { return state.running || state.failure.has_value(); })) return {};
  std::lock_guard l(impl.mutex);
  if (state.failure) return std::unexpected(*state.failure);
  if (impl.failed) return std::unexpected(impl.failure);
  return std::unexpected(fmt::format(texts::kPulseTimeout, impl.timeout.count()));
}

}  // namespace

std::expected<std::unique_ptr<PulseRecordStream>, std::string> PulseConnection::record(const PulseRecordOptions& options) {
  std::string device = options.source;
  if (options.sink_input) {
    // Done before the loop's lock is taken below, because these lookups wait for replies from the
    // loop's thread.
    auto monitor = monitor_of_sink_input(*this, *options.sink_input);
    if (!monitor) return std::unexpected(monitor.error());
    device = *monitor;
  }
  auto state = std::make_shared<PulseRecordStream::State>();
  state->impl = impl_;
  state->peak_detect = options.peak_detect;
  // Peak mode ignores the requested rate and channels: 25 mono values a second, one about every 40
  // ms, each delivered by itself through the `fragsize` of one float.
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, options.peak_detect ? 25u : options.rate,
                      options.peak_detect ? std::uint8_t{1} : options.surround_7_1 ? std::uint8_t{8} : options.channels};
  pa_channel_map map;
  pa_channel_map_init(&map);
  if (options.surround_7_1) surround_map(map);
  pa_buffer_attr attr;
  // All bits set is the value by which libpulse leaves a field to the server, so only the fields
  // assigned afterwards are requests.
  std::memset(&attr, 0xff, sizeof attr);
  // For 20 ms of stereo floats at 48000 Hz this is 48000 * 8 * 0.02 = 7680 bytes.
  attr.fragsize = options.peak_detect ? sizeof(float)
                  : options.fragment_ms ? static_cast<std::uint32_t>(pa_usec_to_bytes(options.fragment_ms * 1000ull, &spec))
                                        : static_cast<std::uint32_t>(-1);
  int flags = PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND;
  if (options.peak_detect) flags |= PA_STREAM_PEAK_DETECT;
  // The chosen sink-input is heard through the monitor of its present sink, so the recording must
  // not be moved to another source.
  if (options.sink_input) flags |= PA_STREAM_DONT_MOVE;
  if (options.surround_7_1) flags |= PA_STREAM_NO_REMIX_CHANNELS;

  impl_->lock();
  state->stream = pa_stream_new(impl_->context, options.stream_name.c_str(), &spec,
                                options.surround_7_1 ? &map : nullptr);
  if (!state->stream) {
    std::string text = impl_->context_error();
    impl_->unlock();
    return std::unexpected(text);
  }
  // From here on the handle owns the stream, so an early return releases it. Its destructor takes
  // the loop's lock itself, after the explicit unlock on each of these paths.
  auto handle = std::unique_ptr<PulseRecordStream>(new PulseRecordStream(state));
  pa_stream_set_state_callback(state->stream, on_stream_state<PulseRecordStream::State>, state.get());
  pa_stream_set_read_callback(state->stream, on_record_data, state.get());
  // The choice of a single sink-input has to be made before the stream is connected; without it
  // the monitor would deliver the sink's whole mix.
  if (options.sink_input && pa_stream_set_monitor_stream(state->stream, *options.sink_input) < 0) {
    std::string text = impl_->context_error();
    impl_->unlock();
    return std::unexpected(text);
  }
  if (pa_stream_connect_record(state->stream, device.empty() ? nullptr : device.c_str(), &attr,
                               static_cast<pa_stream_flags_t>(flags)) < 0) {
    std::string text = impl_->context_error();
    impl_->unlock();
    return std::unexpected(text);
  }
  impl_->unlock();
  if (auto ok = wait_stream(*impl_, *state); !ok) return std::unexpected(ok.error());
  return handle;
}

std::expected<std::unique_ptr<PulsePlaybackStream>, std::string> PulseConnection::playback(
    const PulsePlaybackOptions& options) {
  auto state = std::make_shared<PulsePlaybackStream::State>();
  state->impl = impl_;
  // The 7.1 layout overrides the requested count, and 0 becomes 1 so that later frame calculations
  // do not divide by zero.
  state->channels = options.surround_7_1 ? 8 : options.channels == 0 ? 1 : options.channels;
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, options.rate, state->channels};
  pa_channel_map map;
  pa_channel_map_init(&map);
  if (options.surround_7_1) surround_map(map);
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  // The target fill of the server's buffer, converted to bytes: 50 ms of stereo floats at 48000 Hz
  // are 19200.
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(options.target_ms * 1000ull, &spec));
  // PA_STREAM_AUTO_TIMING_UPDATE keeps the timing info fresh that queued_frames() reads.
  int flags = PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE;
  if (options.start_corked) flags |= PA_STREAM_START_CORKED;

  impl_->lock();
  state->stream = pa_stream_new(impl_->context, options.stream_name.c_str(), &spec,
                                options.surround_7_1 ? &map : nullptr);
  if (!state->stream) {
    std::string text = impl_->context_error();
    impl_->unlock();
    return std::unexpected(text);
  }
  auto handle = std::unique_ptr<PulsePlaybackStream>(new PulsePlaybackStream(state));
  pa_stream_set_state_callback(state->stream, on_stream_state<PulsePlaybackStream::State>, state.get());
  if (pa_stream_connect_playback(state->stream, options.sink.empty() ? nullptr : options.sink.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(flags), nullptr, nullptr) < 0) {
    std::string text = impl_->context_error();
    impl_->unlock();
    return std::unexpected(text);
  }
  impl_->unlock();
  if (auto ok = wait_stream(*impl_, *state); !ok) return std::unexpected(ok.error());
  return handle;
}

// Makes a full connection and drops it at once, so it can block for up to `timeout`. A refusal and
// a timeout both give false.
bool pulse_server_running(std::chrono::milliseconds timeout) {
  return PulseConnection::connect("tavimo-app probe", timeout).has_value();
}

}  // namespace tavimo::platform
