/*
 * Decides whether a running transmission may take new settings and hands an accepted request to a
 * preparation that runs beside it. A request passes a chain of checks, and the first one that
 * fails posts its reason and ends it. An accepted request leaves a pending record in the leg and a
 * copied job in a spawned task; the two share the cancel flag, the packet outlet and the result
 * record. The outlet queues the new pipeline's packets until the swap redirects them, and dropping
 * the pending record before that swap cancels the work.
 */
#include "app/capture/live_change.hpp"

// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "app/capture/capture_target.hpp"
#include "app/capture/live_change_prepare.hpp"
#include "app/capture/texts.hpp"
#include "app/capture/transmit_leg.hpp"
#include "app/session/session_updates.hpp"
#include "core/overloaded.hpp"

namespace tavimo::capture {
namespace {

// The whole text as a 32-bit float ("4.1", "4"), else none.
std::optional<float> level_number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  float value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Both tests are needed: from_chars stops quietly at the first character it cannot use, so "1b"
  // would otherwise read as 1.
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

bool profiles_compatible(const std::vector<PayloaderProfile>& initial, const std::vector<PayloaderProfile>& next) {
  if (initial.empty()) return true;
  if (initial.size() != next.size()) return false;
  for (std::size_t i = 0; i < initial.size(); ++i) {
    if (initial[i].profile != next[i].profile) return false;
    // Equal texts pass before any parsing, so a level that is not a number is still accepted as
    // long as it stays the same.
    if (initial[i].level == next[i].level) continue;
    const auto was = level_number(initial[i].level);
    const auto now = level_number(next[i].level);
    // With 4.1 at the start, 4 passes and 5.1 is refused; a changed level that cannot be read as a
    // number is refused too.
    if (!was || !now || *now > *was) return false;
  }
  return true;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> target_source_size(const session::CaptureTarget& target,
                                                                         platform::DisplayFacility& display) {
  // Monitor and camera sizes come from the target as it was stored; a window is measured now, so
  // it alone can give none.
  return std::visit(
      core::Overloaded{
          [](const session::MonitorTarget& m) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
            return std::pair{m.width, m.height};
          },
          [&](const session::WindowTarget& w) { return window_size(w.id, display); },
          [](const session::CameraTarget& c) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
            return std::pair{c.device.mode.width, c.device.mode.height};
          },
      },
      target);
}

namespace {

// Returns the first reason found, so a request that changes both codec and colour is told about
// the codec.
std::optional<std::string_view> fixed_property_changed(const settings::Preset& running, const settings::Preset& next) {
  if (next.codec != running.codec || next.layers != running.layers) return texts::kCodecLayersFixed;
  if (next.mode != running.mode) return texts::kModeFixed;
  if (next.color != running.color) return texts::kColorFixed;
  if (next.codec == settings::VideoCodec::H264 && next.color == settings::ColorPolicy::PreserveHdr)
    return texts::kHdrNeedsCodec;
  return std::nullopt;
}

bool in_ranges(const settings::Preset& preset) {
  // 144 fps passes in remote control mode and is refused in the others.
  const std::uint32_t max_fps = preset.mode == settings::TransmitMode::RemoteControl ? 240 : 120;
  if (preset.fps < 1 || preset.fps > max_fps) return false;
  if (preset.kbps < 100 || preset.kbps > 100000) return false;
  // A preset without a height skips this check.
  if (preset.height && (*preset.height < 2 || *preset.height > 16384)) return false;
  return true;
}

// The source size by the environment's window sizes, so a test's windows count.
std::optional<Size> source_size(const session::CaptureTarget& target, const PublishEnvironment& env) {
  if (const auto* window = std::get_if<session::WindowTarget>(&target))
    return env.window_size ? env.window_size(window->id) : target_source_size(target);
  return target_source_size(target);
}

void refuse(session::TransmitHost& host, const TransmitLeg* leg, std::uint64_t request_id, std::string reason) {
  host.post_line(fmt::format(fmt::runtime(texts::kLiveChangeRefused), reason));
  // The reason is moved away here, so the line above has to be formatted first. The last argument
  // stays true when a second request is refused while an earlier change is still pending.
  session::status_set_live_change_result(host.status(), std::move(reason), request_id,
                                         leg && leg->live_change.has_value());
  host.repaint_now();
}

}  // namespace

// The checks run in a fixed order: the leg must be known to exist before it is read, and its
// publication before the revision is compared. The leg gets its pending change only after the last
// check has passed.
void request_live_change(session::TransmitHost& host, TransmitLeg* leg, const LiveChangeSetting& setting,
                         std::uint64_t request_id, std::uint64_t expected_revision, session::TransmitRequest request) {
  const auto& env = setting.environment;
  const auto say_no = [&](std::string_view reason) { refuse(host, leg, request_id, std::string(reason)); };
  // 1 to 6.
  auto next = effective_transmit_options(request.target, request, env.monitors);
  // Both flags come from one read, so they belong to the same state of the status.
  const auto [live_updates, muted] = host.status().read(
      [](const session::SessionStatus& s) { return std::pair{s.live_reconfigure, s.audio_muted}; });
  if (!live_updates) return say_no(texts::kNoLiveUpdates);
  if (!leg) return say_no(texts::kNoActiveTransmission);
  if (leg->live_change) return say_no(texts::kChangeInProgress);
  if (!leg->last_publication) return say_no(texts::kAwaitingPublication);
  // A request made against an older publication is refused, as its sender had not seen the current
  // settings.
  if (expected_revision != leg->last_publication->revision) return say_no(texts::kRevisionChanged);
  // 7, 8, 9.
  if (auto fixed = fixed_property_changed(leg->preset, next.preset)) return say_no(*fixed);
  if (!in_ranges(next.preset)) return say_no(texts::kOutOfRange);
  // The leg's audio: its pipeline carries sound and the answer kept it.
  const bool leg_audio = leg->audio && leg->preset.audio;
  // Sound can be switched off at will but only kept on if the running leg already has it: a leg
  // without audio refuses a preset that asks for it.
  if (next.preset.audio && !(leg_audio && audio_publish_elements_available(env.lookup, *env.profile)))
    return say_no(texts::kAudioUnavailable);
  // 10.
  std::vector<protocol::Layer> layers;
  // Without published layers the source is not measured and the new ladder stays empty, which
  // later means a single layer.
  if (!leg->published_layers.empty()) {
    auto size = source_size(next.target, env);
    if (!size) return say_no(texts::kSourceNotMeasured);
    auto ladder = validate_capture_topology(leg->published_layers, size->first, size->second, next.preset);
    if (!ladder) return say_no(ladder.error());
    layers = std::move(*ladder);
  }
  // 13: the first pipeline's profiles, read until its payloaders have negotiated.
  if (!leg->payloader_profiles && leg->pipeline)
    leg->payloader_profiles = read_payloader_profiles(*leg->pipeline, leg->ladder);
  // An empty ladder still has one payloader, so 0 layers expects 1 profile and 3 layers expect 3.
  const std::size_t layer_count = std::max<std::size_t>(leg->ladder.size(), 1);
  if (!leg->payloader_profiles || leg->payloader_profiles->size() != layer_count) {
    // Payloaders without caps are left out of the list, so a short list means negotiation is
    // unfinished. It is dropped so that the next request reads it afresh instead of comparing
    // against part of it.
    leg->payloader_profiles.reset();
    return say_no(texts::kAwaitingInitialProfile);
  }

  // 11, 12, 14, 15.
  LiveChangeJob job;
  // Must be worked out before the increment below: with next_change_id at 5, a host-made request
  // carries ~5, and after the increment the comparison would use ~6.
  const bool host_made = request_id == ~leg->next_change_id;
  job.epoch = leg->next_change_id++;
  job.video_payload_type = leg->video_payload_type.value_or(96);
  job.audio_payload_type = leg->audio_payload_type.value_or(111);
  if (leg->light_layer) {
    auto light = light_layer_plan(leg->light_layer->encoder, next.target, next.preset, env.window_size);
    // The plan is recomputed for the new source, but the codec stays the one the running light
    // layer uses.
    light.codec = leg->light_layer->codec;
    job.light = std::move(light);
  }
  job.layers = layers;
  job.profiles = *leg->payloader_profiles;
  job.request = next;
  job.encoder = leg->encoder;
  job.cancel = std::make_shared<std::atomic<bool>>(false);
  job.audio_muted = muted;
  job.environment = env;
  job.sleep = setting.sleep;
  job.wake = host.waker();
  job.outlet = std::make_shared<LiveChangeOutlet>(session::kPublishPacketQueue);

  // The record is filled from the job while the job is still whole; the spawn below moves it away.
  auto& pending = leg->live_change.emplace();
  pending.host_made = host_made;
  pending.light = job.light;
  pending.outlet = job.outlet;
  pending.layers = std::move(layers);
  pending.request = std::move(next);
  pending.cancel = job.cancel;
  pending.request_id = request_id;
  pending.publication_id = leg->last_publication->publication_id;
  pending.expected_revision = expected_revision;
  pending.task = std::make_shared<LiveChangeTaskResult>();
  // Detached, so nobody awaits the task; its outcome comes back through pending.task, which
  // advance_live_change looks at.
  boost::asio::co_spawn(host.executor(), live_change_task(host, std::move(job), pending.task), boost::asio::detached);
  session::status_set_live_change_pending(host.status());
  host.repaint_now();
}

LiveChangeOutlet::LiveChangeOutlet(std::size_t capacity) {
  auto [tx, rx] = core::make_channel<RtpPacket>(capacity);
  held_tx_ = std::move(tx);
  held_rx_.emplace(std::move(rx));
}

// The forwarding call runs under the lock, so it must not call back into this outlet. A full held
// queue does not block the caller: the packet is not taken and false is returned.
bool LiveChangeOutlet::put(RtpPacket&& packet) {
  std::lock_guard lock(mutex_);
  if (forward_) return forward_(std::move(packet));
  return held_tx_.try_send(std::move(packet)).has_value();
}

std::optional<core::Receiver<RtpPacket>> LiveChangeOutlet::take_held() {
  std::lock_guard lock(mutex_);
  // The exchange leaves none behind, so a second call gets nothing and the queue has a single
  // reader.
  return std::exchange(held_rx_, std::nullopt);
}

void LiveChangeOutlet::forward_to(RtpOutlet next) {
  std::lock_guard lock(mutex_);
  // Packets already held are not passed on; whoever switches must still drain the held queue
  // afterwards.
  forward_ = std::move(next);
}

void cancel_live_change(session::TransmitHost& host, TransmitLeg* leg) {
  if (!leg || !leg->live_change || leg->live_change->rollback) return;
  // The record's destructor sets the cancel flag, which is how the preparation learns of this. The
  // task keeps its own result record, so it can still finish writing.
  leg->live_change.reset();
  session::status_clear_live_change(host.status());
  host.repaint_now();
}

}  // namespace tavimo::capture
