/*
 * Decides on each mixer pass which applications should play on the virtual device, sends that map
 * through the hooks when it changes, and keeps one relay while the map has entries and a device
 * exists. The order inside a pass matters: wanted routes first, then the device check, the relay,
 * the timers of late applications and last the message built from all of them. routes_ mirrors the
 * last map sent, so whatever empties it must also send an empty map.
 */
#include "app/audio_mixer/surround_branch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/audio_mixer/process_identity.hpp"
#include "app/audio_mixer/texts.hpp"

namespace tavimo::audio_mixer {
namespace {

class ThreadRelay final : public RelayHandle {
public:
  explicit ThreadRelay(std::unique_ptr<SurroundRelay> relay) : relay_(std::move(relay)) {}
  std::vector<RelayMessage> take_messages() override {
    // Drains what has queued up without waiting, so a pass is not held up by a quiet relay.
    std::vector<RelayMessage> out;
    while (auto m = relay_->messages().try_recv()) out.push_back(std::move(*m));
    return out;
  }

private:
  std::unique_ptr<SurroundRelay> relay_;
};

bool has_pid(const std::vector<std::uint32_t>& list, std::uint32_t pid) {
  return std::find(list.begin(), list.end(), pid) != list.end();
}

}  // namespace

SurroundHooks default_surround_hooks() {
  SurroundHooks h;
  h.status = surround_status;
  h.send_routes = send_surround_routes;
  h.start_relay = [](const std::string& id) -> std::expected<std::unique_ptr<RelayHandle>, std::string> {
    auto relay = SurroundRelay::start(id);
    if (!relay) return std::unexpected(relay.error());
    return std::make_unique<ThreadRelay>(std::move(*relay));
  };
  if (const auto& own = own_process_identity()) h.own_path = own->image_path;
  return h;
}

SurroundBranch::SurroundBranch(SurroundHooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.status) hooks_.status = surround_status;
  if (!hooks_.send_routes) hooks_.send_routes = send_surround_routes;
}

SurroundBranch::~SurroundBranch() { stop(); }

// Leaves routes_ alone on purpose: a pass without a device ends here too, and the map already sent
// still stands.
void SurroundBranch::not_in_use() {
  relay_.reset();
  relay_message_.reset();
  pending_.clear();
  device_.reset();
}

bool SurroundBranch::reconcile(const MixerRequest& request, std::span<const AudioApp> apps, bool publish,
                               core::Instant now) {
  const auto& config = request.config;
  if (!(publish && request.target_flag_a != 0 && config.surround)) {
    // The empty map goes out once; later passes with surround off find routes_ empty and send
    // nothing.
    if (!routes_.empty()) {
      routes_.clear();
      hooks_.send_routes({});
    }
    not_in_use();
    message_ = {};
    return false;
  }
  const SurroundStatus status = hooks_.status();
  SurroundRoutes wanted;
  if (config.mode == settings::MixerMode::Applications) {
    for (const auto& app : apps)
      if (auto e = config.applications.find(app.path); e != config.applications.end() && e->second.selected)
        wanted[app.path] = app.session_pids;
  } else if (const auto* window = std::get_if<session::WindowTarget>(&request.target); window && window->pid != 0) {
    for (const auto& app : apps) {
      const bool root = std::any_of(app.processes.begin(), app.processes.end(),
                                    [&](const ProcessIdentity& p) { return p.pid == window->pid; });
      // The window's process may be one of the application's processes or only an owner of its
      // audio sessions; either match routes all of its session pids.
      if (root || has_pid(app.session_pids, window->pid)) wanted[app.path] = app.session_pids;
    }
  }
  // Done after both modes, so the program's own sound is not routed even when it is selected or
  // its window is the target.
  if (hooks_.own_path) wanted.erase(*hooks_.own_path);
  // The comparison covers pids as well as paths, so a new session of a routed application is sent
  // again. It comes before the device check: the worker learns the wishes even while no device
  // exists.
  if (wanted != routes_) {
    hooks_.send_routes(wanted);
    routes_ = std::move(wanted);
  }
  if (!status.device) {
    not_in_use();
    message_ = {session::SurroundRoute::State::Error, status.message.value_or(texts::kSurroundUnavailable)};
    return false;
  }

  if (routes_.empty()) {
    relay_.reset();
    relay_message_.reset();
  } else if (!relay_ && hooks_.start_relay) {
    // A relay that cannot start says why and is tried again next pass.
    if (auto r = hooks_.start_relay(status.device->id)) relay_ = std::move(*r);
    else relay_message_ = r.error();
  }
  if (relay_)
    for (auto& m : relay_->take_messages()) relay_message_ = std::move(m);

  std::erase_if(pending_, [&](const auto& p) { return !routes_.contains(p.first); });
  for (const auto& [path, pids] : routes_) {
    const bool playing = std::any_of(apps.begin(), apps.end(), [&](const AudioApp& a) { return a.path == path && a.active; });
    const bool arrived = std::any_of(pids.begin(), pids.end(), [&](std::uint32_t pid) { return has_pid(status.device_pids, pid); });
    // try_emplace keeps the first time seen, so the wait is not restarted by each pass. Playing
    // but not arrived at second 10, an application is reported from second 15 on; silence or
    // arrival drops its timer.
    if (!playing || arrived) pending_.erase(path);
    else pending_.try_emplace(path, now);
  }
  std::optional<std::string> pending_text;
  for (const auto& [path, since] : pending_) {
    if (now - since < kSurroundPendingAfter) continue;
    auto entry = config.applications.find(path);
    pending_text = fmt::format(fmt::runtime(texts::kSurroundPending), entry != config.applications.end() ? entry->second.name : path);
    break;
  }
  std::optional<std::string> text;
  // One message is published: a route error wins over the relay's text, which wins over a late
  // application.
  if (!status.route_errors.empty()) text = status.route_errors.begin()->second;
  else if (relay_message_) text = relay_message_;
  else text = pending_text;
  message_ = text ? session::SurroundRoute{session::SurroundRoute::State::Error, *text}
                  : session::SurroundRoute{session::SurroundRoute::State::Active, {}};
  device_ = status.device->id;
  // True even when the message is an error, since routes and device are both in effect.
  return true;
}

void SurroundBranch::stop() {
  if (!routes_.empty()) {
    routes_.clear();
    hooks_.send_routes({});
  }
  not_in_use();
}

}  // namespace tavimo::audio_mixer
