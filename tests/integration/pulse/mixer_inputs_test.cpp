// The mixer's inputs on a private PulseAudio server: the system loopback and per-application capture,
// heard in the mixer's Opus RTP.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

#include "app/audio_mixer/mixer.hpp"
#include "app/audio_mixer/texts.hpp"
#include "tests/integration/pulse/opus_probe.hpp"
#include "tests/support/component.hpp"
#include "tests/support/pulse_server.hpp"

namespace tavimo::audio_mixer {
namespace {

using namespace std::chrono_literals;

// The frequency tells players apart in the mixed sound: gst_tone(880) passes "freq=880".
std::vector<std::string> gst_tone(int freq) {
  return {"gst-launch-1.0", "-q", "audiotestsrc", "is-live=true", "volume=0.5", "freq=" + std::to_string(freq), "!",
          "audioconvert", "!", "pulsesink"};
}

// 20 s of a 440 Hz tone, s16le stereo 48 kHz, for pacat.
std::string write_pacat_tone(const std::filesystem::path& folder) {
  std::string path = (folder / "tone440.raw").string();
  std::ofstream out(path, std::ios::binary);
  // 48000 * 20 = 960000 frames. Each sample is written twice, for left and right, so a frame takes
  // 4 bytes and the file 3840000.
  for (int i = 0; i < 48000 * 20; ++i) {
    // A peak of 16000 out of 32767 is about 0.49 of full scale, so it fits 16 bits and is near the
    // volume=0.5 of the other players.
    auto v = static_cast<std::int16_t>(16000 * std::sin(2 * 3.14159265358979 * 440.0 * i / 48000.0));
    out.write(reinterpret_cast<const char*>(&v), 2);
    out.write(reinterpret_cast<const char*>(&v), 2);
  }
  return path;
}

// The settings shared by these tests; only the mode differs between them.
MixerRequest live_request(settings::MixerMode mode) {
  MixerRequest r;
  r.target = session::MonitorTarget{};
  r.config.mode = mode;
  r.target_flag_a = 1;
  r.target_flag_b = 1;
  return r;
}

// Payloads the mixer queued during `span` of real time, after dropping what was queued before.
std::vector<std::vector<std::uint8_t>> collect_payloads(Mixer& mixer, std::chrono::milliseconds span) {
  // Older packets may date from before the tone or the selection, so they are thrown away first.
  while (mixer.packets().try_recv()) {
  }
  std::vector<std::vector<std::uint8_t>> out;
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    // Waits at most 50 ms at a time so that the end of the span is noticed even when no packet
    // comes. Packets without a payload are skipped.
    auto p = mixer.packets().recv_for(50ms);
    if (p && p->payload) out.push_back(*p->payload);
  }
  return out;
}

// Levels until `ok` holds (publications every 100 ms), within `limit`.
std::optional<MixerLevels> wait_levels(Mixer& mixer, const std::function<bool(const MixerLevels&)>& ok,
                                       std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Levels are taken from the mixer, so a publication that does not pass ok is gone and the next
    // one is tried.
    if (auto l = mixer.take_levels(); l && ok(*l)) return l;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

#define TAVIMO_REQUIRE_MIXER_PLAYERS()                                                                  \
  TAVIMO_REQUIRE_COMPONENT(testing::have_pulse_programs() && testing::have_program("pacat") &&         \
                               testing::have_program("gst-launch-1.0"),                               \
                           "pulseaudio, pactl, pacat and gst-launch-1.0")

// Plays one tone on the server and looks for it in the mixer's encoded output, with the whole
// system sound as the only source.
TEST(MixerInputsPulse, SystemLoopbackCarriesTheToneOfMain) {
  TAVIMO_REQUIRE_MIXER_PLAYERS();
  auto server = testing::PulseServer::start();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->start_player(gst_tone(1000)));
  MixerRuntime runtime;
  // Application discovery is switched off, as this test looks only at the "source" input.
  runtime.discovery = false;
  auto mixer = Mixer::start(live_request(settings::MixerMode::Source), 128, false, true, runtime);
  ASSERT_TRUE(mixer) << mixer.error();
  // Collecting starts only once the input is loud, so the decoded second holds the tone and not
  // the silence before it.
  auto loud = wait_levels(**mixer, [](const MixerLevels& l) {
    return !l.inputs.empty() && l.inputs[0].key == "source" && l.inputs[0].level && l.inputs[0].level->peak > -30.0f;
  });
  ASSERT_TRUE(loud) << "the source input's level never rose above -30 dB";
  EXPECT_TRUE(loud->input_failures.empty());
  auto mono = test::decode_opus_payloads(collect_payloads(**mixer, 1000ms));
  // One second at 48 kHz is 48000 samples; half of that is enough, which leaves room for a slow
  // machine.
  ASSERT_GT(mono.size(), 24000u);
  // 1500 Hz is not played, so it serves as the comparison: a tenth of the tone's amplitude means
  // at least 20 dB below it.
  const double tone = test::tone_level(mono, 1000), off = test::tone_level(mono, 1500);
  EXPECT_GT(tone, 0.1) << "1 kHz amplitude " << tone;
  EXPECT_LT(off, tone / 10) << "1.5 kHz amplitude " << off;
}

// Two players sound at different frequencies and only one is selected, so the output shows whether
// the other leaks in. Then the selected player is stopped, which must be reported and must not
// bring the input back.
TEST(MixerInputsPulse, OnlyTheSelectedApplicationIsHeardUntilItEnds) {
  TAVIMO_REQUIRE_MIXER_PLAYERS();
  auto server = testing::PulseServer::start();
  ASSERT_TRUE(server);
  const std::string raw = write_pacat_tone(server->folder());
  ASSERT_TRUE(server->start_player(gst_tone(880)));
  pid_t pacat = server->start_player({"pacat", "--raw", "--format=s16le", "--rate=48000", "--channels=2", raw});
  ASSERT_TRUE(pacat);
  auto mixer = Mixer::start(live_request(settings::MixerMode::Applications), 128, false, true);
  ASSERT_TRUE(mixer) << mixer.error();
  // Both players must be known before one is selected, as the selection below goes by the path
  // found here.
  auto listed = wait_levels(**mixer, [](const MixerLevels& l) { return l.applications.size() == 2; });
  ASSERT_TRUE(listed) << "both players never appeared";
  std::string pacat_path;
  for (const auto& [path, app] : listed->applications) {
    EXPECT_FALSE(app.selected) << path << ": running before the mixer, so not selected";
    if (path.ends_with("/pacat")) pacat_path = path;
  }
  ASSERT_FALSE(pacat_path.empty());
  (*mixer)->request().update([&](MixerRequest& r) { r.config.applications[pacat_path].selected = true; });
  // Asking for exactly one input also shows that the player left unselected got none.
  auto heard = wait_levels(**mixer, [&](const MixerLevels& l) {
    return l.inputs.size() == 1 && l.inputs[0].key == pacat_path && l.inputs[0].level && l.inputs[0].level->peak > -30.0f;
  });
  ASSERT_TRUE(heard) << "the selected player's input never played";
  auto mono = test::decode_opus_payloads(collect_payloads(**mixer, 1000ms));
  ASSERT_GT(mono.size(), 24000u);
  const double a440 = test::tone_level(mono, 440), a880 = test::tone_level(mono, 880);
  EXPECT_GT(a440, 0.1) << "440 Hz amplitude " << a440;
  EXPECT_LT(a880, a440 / 10) << "880 Hz amplitude " << a880 << " (not selected)";

  server->stop_player(pacat);
  // The failure is kept under the application's path, and its text must be the one for an ended
  // capture.
  auto ended = wait_levels(**mixer, [&](const MixerLevels& l) {
    auto f = l.input_failures.find(pacat_path);
    return f != l.input_failures.end() && f->second == texts::kCaptureEnded;
  }, 3s);
  ASSERT_TRUE(ended) << "the end of the player was never shown";
  EXPECT_TRUE(ended->inputs.empty());
  // Here running out of time is the success: the wait lasts the full 3 s unless an input comes
  // back.
  auto remade = wait_levels(**mixer, [&](const MixerLevels& l) { return !l.inputs.empty(); }, 3s);
  EXPECT_FALSE(remade) << "an input was made for the ended player within 3 s";
}

}  // namespace
}  // namespace tavimo::audio_mixer
