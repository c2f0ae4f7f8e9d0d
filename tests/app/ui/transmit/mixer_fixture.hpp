#pragma once
// The mixer window's records for tests: the configuration, the window state's storage and the frame's
// inputs, with helpers to add applications.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/audio_mixer/discovery.hpp"
#include "app/session/session_status.hpp"
#include "app/ui/transmit/mixer_window.hpp"

namespace tavimo::test {

struct MixerFixture {
  settings::MixerConfig config;
  bool open = true;
  std::string filter;
  std::vector<std::string> listed;
  std::map<std::string, core::Instant> last_heard;
  std::set<std::string> hidden;
  std::map<std::string, ui::TextureId> icons;
  audio_mixer::AudioAppList discovery;
  std::optional<std::string> unavailable;
  session::SessionStatus status;
  std::optional<std::string> surround_notice;

  ui::transmit::MixerWindowState state() { return {open, filter, listed, last_heard, hidden, icons}; }
  ui::transmit::MixerFrameInputs inputs(float screen_w = 1280, float screen_h = 800) {
    return {discovery, unavailable, status, surround_notice, {screen_w, screen_h},
            ui::transmit::mixer_desired_height(screen_h)};
  }
  // A configured, listed application; with pids it also plays now.
  settings::Application& add(const std::string& key, const std::string& name, bool selected,
                             std::vector<std::uint32_t> pids = {}, std::optional<float> level = std::nullopt) {
    config.applications[key] = settings::Application{name, selected, 100, false};
    listed.push_back(key);
    if (!pids.empty()) {
      audio_mixer::AudioApp app;
      app.path = key;
      app.name = name;
      for (std::uint32_t pid : pids) app.processes.push_back({pid, 0, key, 0});
      app.level_db = level;
      discovery.apps.push_back(std::move(app));
    }
    return config.applications[key];
  }
};

}  // namespace tavimo::test
