/*
 * Checks the mixer from its plain helpers up to a running thread. The first tests compare launch
 * text and master gain with fixed tables. The pass tests fill a MixerLoop by hand and call
 * mixer_pass directly, which makes timing exact. The start tests run a real thread over a fake
 * stage, so they wait in bounded loops for what that thread does. The last test drives a running
 * mixer through TransmitMixer and reads the results from the shared request cell.
 */
#include "app/audio_mixer/mixer.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/audio_mixer/transmit_mixer.hpp"
#include "tests/app/audio_mixer/mixer_fakes.hpp"

namespace tavimo::audio_mixer {
namespace {

using namespace std::chrono_literals;

TEST(MixerRuntimeBuild, BitrateAndEncoderOptions) {
  // Rates are held between 32,000 and 510,000 bit/s: 600 kbit/s becomes 510,000, and 0 gives the
  // lower limit.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 32000}, {32, 32000}, {128, 128000}, {600, 510000}};
  for (auto [kbps, bits] : cases) EXPECT_EQ(opus_bitrate(kbps), bits) << kbps;
  const std::string low = mixer_launch_text(128, true);
  EXPECT_NE(low.find("opusenc bitrate=128000 frame-size=5 audio-type=restricted-lowdelay bitrate-type=cbr ! rtpopuspay pt=111"),
            std::string::npos);
  EXPECT_NE(mixer_launch_text(0, false).find("opusenc bitrate=32000 frame-size=20 audio-type=generic ! "), std::string::npos);
}

TEST(MixerMaster, VolumeAndMuteOverTheFlags) {
  struct Case {
    bool audio, muted, live, error;
    std::uint8_t volume;
    MasterSettings expected;
  };
  // Gain and mute are worked out apart from each other: the last case is muted and still reports
  // gain 0.0, and volume 250 is limited to 1.0. Audio off, muted, not live or an error is each
  // enough to mute.
  const Case cases[] = {
      {true, false, true, false, 100, {1.0, false}},
      {true, false, true, false, 0, {0.0, false}},
      {true, false, true, false, 250, {1.0, false}},
      {true, false, true, false, 50, {0.5, false}},
      {false, false, true, false, 100, {1.0, true}},
      {true, true, true, false, 100, {1.0, true}},
      {true, false, false, false, 100, {1.0, true}},
      {true, false, true, true, 250, {1.0, true}},
      {false, true, false, true, 0, {0.0, true}},
  };
  for (const auto& c : cases) {
    MixerRequest r;
    r.target_flag_a = c.audio;
    r.muted = c.muted;
    r.target_flag_b = c.live;
    r.config.volume = c.volume;
    EXPECT_EQ(master_settings(r, c.error), c.expected)
        << c.audio << c.muted << c.live << c.error << " volume " << int(c.volume);
  }
}

// Pids count up from 10 and the parent is 1, so the cases differ in their creation times alone.
AudioApp app_with_roots(const std::string& path, std::vector<std::uint64_t> created) {
  AudioApp a;
  a.path = path;
  a.name = path.substr(path.rfind('/') + 1);
  std::uint32_t pid = 10;
  for (auto t : created) a.processes.push_back({pid++, 1, path, t});
  return a;
}

// Holds a loop that the test steps on its own thread. start_time 1000 is what creation times are
// measured against, and last_publication starts at the current instant, so the first 100 ms count
// from construction.
struct PassFixture {
  core::ManualClock clock;
  std::shared_ptr<test::StageRecord> record = std::make_shared<test::StageRecord>();
  MixerLoop loop;
  explicit PassFixture(bool publish) {
    loop.stage = std::make_unique<test::FakeStage>(record);
    loop.request = std::make_shared<session::MixerCell>(MixerRequest{});
    loop.levels = std::make_shared<LevelsCell>(MixerLevels{});
    loop.start_time = 1000;
    loop.publish = publish;
    loop.last_publication = clock.now();
  }
};

TEST(MixerRuntimePass, NewApplicationsSelectedOnlyWhenStartedAfterATransmissionMixer) {
  struct Case {
    const char* what;
    bool publish;
    std::vector<std::uint64_t> created;
    bool selected;
  };
  // A new application is selected when it has at least one root and all of them are newer than
  // 1000: {1001, 999} fails because of 999, and exactly 1000 is not newer. With publish false the
  // entry is still added, but not selected.
  const Case cases[] = {
      {"every root newer", true, {1001, 2000}, true},
      {"one root older", true, {1001, 999}, false},
      {"started at the same instant", true, {1000}, false},
      {"no root process", true, {}, false},
      {"meters-only mixer", false, {5000}, false},
  };
  for (const auto& c : cases) {
    PassFixture f(c.publish);
    AudioAppList list{{app_with_roots("/usr/bin/game", c.created)}, std::nullopt};
    mixer_pass(f.loop, list, f.clock.now());
    auto apps = f.loop.request->get().config.applications;
    ASSERT_EQ(apps.count("/usr/bin/game"), 1u) << c.what;
    EXPECT_EQ(apps["/usr/bin/game"], (settings::Application{"game", c.selected, 100, false})) << c.what;
  }
}

TEST(MixerRuntimePass, PresentEntriesUntouchedAndNoPublicationWithoutChange) {
  PassFixture f(true);
  f.loop.request->update([](MixerRequest& r) { r.config.applications["/usr/bin/game"] = {"mine", false, 40, true}; });
  AudioAppList list{{app_with_roots("/usr/bin/game", {5000})}, std::nullopt};
  // Read after the update above, because that update raises the version too. A root created at
  // 5000 would select a new entry, but the stored one stays deselected at volume 40.
  const auto version = f.loop.request->version();
  mixer_pass(f.loop, list, f.clock.now());
  EXPECT_EQ(f.loop.request->version(), version) << "nothing added: no wake-up";
  EXPECT_EQ(f.loop.request->get().config.applications.at("/usr/bin/game"), (settings::Application{"mine", false, 40, true}));
  EXPECT_EQ(f.record->reconciles, 1);
  EXPECT_EQ(f.record->polls, 1);
}

TEST(MixerRuntimePass, LevelsPublishedEvery100Milliseconds) {
  PassFixture f(true);
  AudioAppList list{{app_with_roots("/usr/bin/game", {5000})}, std::nullopt};
  // The passes fall at 99, 100, 150 and 200 ms. The period starts again with the publication at
  // 100 ms, so 150 is too early and 200 publishes once more.
  f.clock.advance(99ms);
  mixer_pass(f.loop, list, f.clock.now());
  EXPECT_EQ(f.loop.levels->version(), 0u) << "not at 99 ms";
  f.clock.advance(1ms);
  mixer_pass(f.loop, list, f.clock.now());
  ASSERT_EQ(f.loop.levels->version(), 1u) << "at 100 ms";
  EXPECT_EQ(f.loop.levels->get().applications.count("/usr/bin/game"), 1u) << "the map in force, added entries included";
  f.clock.advance(50ms);
  mixer_pass(f.loop, list, f.clock.now());
  EXPECT_EQ(f.loop.levels->version(), 1u);
  f.clock.advance(50ms);
  mixer_pass(f.loop, list, f.clock.now());
  EXPECT_EQ(f.loop.levels->version(), 2u) << "replaced whole even when equal";
}

MixerRuntime fake_runtime(std::shared_ptr<test::StageRecord> record) {
  MixerRuntime rt;
  rt.builder = test::fake_builder(std::move(record));
  rt.discovery = false;
  return rt;
}

TEST(MixerRuntimeStart, ApplicationsModeRefusedByAvailabilityStartsNoThread) {
  bool built = false;
  MixerRuntime rt;
  rt.discovery = false;
  rt.availability = [] { return std::optional<std::string>("Mixer requer o servidor de áudio PulseAudio em execução."); };
  // The refusal has to come before the builder is called, which built shows by staying false.
  rt.builder = [&](MixerBuild) -> std::expected<std::unique_ptr<MixerStage>, std::string> {
    built = true;
    return std::unexpected(std::string("never"));
  };
  MixerRequest request;
  request.config.mode = settings::MixerMode::Applications;
  auto m = Mixer::start(request, 96, false, true, rt);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "Mixer requer o servidor de áudio PulseAudio em execução.");
  EXPECT_FALSE(built);
  request.config.mode = settings::MixerMode::Source;
  EXPECT_TRUE(Mixer::start(request, 96, false, true, fake_runtime(std::make_shared<test::StageRecord>())))
      << "Source mode makes no check";
}

TEST(MixerRuntimeStart, BuildErrorsAndALateBuilder) {
  MixerRuntime failing;
  failing.discovery = false;
  failing.builder = [](MixerBuild) -> std::expected<std::unique_ptr<MixerStage>, std::string> {
    return std::unexpected(std::string("Saída RTP ausente"));
  };
  auto m = Mixer::start({}, 96, false, true, failing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "Saída RTP ausente");

  auto record = std::make_shared<test::StageRecord>();
  auto release = std::make_shared<std::promise<void>>();
  MixerRuntime late;
  late.discovery = false;
  // The builder blocks on the gate, so the 20 ms run out and start reports the timeout while the
  // builder still waits. It holds record and gate by value because it goes on after start has
  // returned.
  late.ready_wait = 20ms;
  late.builder = [record, gate = release->get_future().share()](MixerBuild) -> std::expected<std::unique_ptr<MixerStage>, std::string> {
    gate.wait();
    return std::make_unique<test::FakeStage>(record);
  };
  auto slow = Mixer::start({}, 96, false, true, late);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "Mixer não iniciou a tempo");
  release->set_value();
  // destroyed is set in the stage's destructor, after stop, so once it is seen stopped can be read
  // without more waiting. The loop gives up after about 500 * 10 ms = 5 s.
  for (int i = 0; i < 500 && !record->destroyed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(record->destroyed) << "the thread ends by itself once it reaches its loop";
  EXPECT_TRUE(record->stopped);
}

TEST(MixerRuntimeStart, DestructionStopsTheThreadAndClosesTheLevels) {
  auto record = std::make_shared<test::StageRecord>();
  auto m = Mixer::start({}, 96, false, true, fake_runtime(record));
  ASSERT_TRUE(m);
  for (int i = 0; i < 500 && record->reconciles == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GT(record->reconciles, 0);
  // Resets the unique_ptr inside the expected value and so destroys the Mixer. Both flags are read
  // right after, so the destructor must not return before the stage is gone.
  m->reset();
  EXPECT_TRUE(record->stopped);
  EXPECT_TRUE(record->destroyed);
}

TEST(MixerRuntimeStart, MeterMixerIsLiveAndHandsItsOutcomeOver) {
  // The receiver is asked once, right after the start, so the outcome must be in the channel when
  // start_meter_mixer returns. The request does not set target_flag_b; the started mixer has it at
  // 1.
  auto [sender, receiver] = core::make_channel<MeterMixerOutcome>(1);
  MixerRequest request;
  request.target_flag_a = 1;
  start_meter_mixer(request, std::move(sender), fake_runtime(std::make_shared<test::StageRecord>()));
  auto outcome = receiver.try_recv();
  ASSERT_TRUE(outcome && outcome->mixer) << (outcome ? outcome->error : "no outcome");
  EXPECT_EQ(outcome->mixer->request().get().target_flag_b, 1) << "live";
}

TEST(MixerSync, ConfigTargetAndMuteThroughTheTransmissionMixer) {
  auto record = std::make_shared<test::StageRecord>();
  auto m = Mixer::start({}, 96, false, true, fake_runtime(record));
  ASSERT_TRUE(m);
  std::optional<std::string> reason = "Mixer indisponível: componente pulsesrc ausente.";
  // The check reads reason by reference, so clearing reason later makes the same TransmitMixer
  // accept Applications mode. tx takes over the mixer, so cell must not be used after tx is gone.
  TransmitMixer tx(std::move(*m), [&] { return reason; });
  auto& cell = tx.mixer().request();

  settings::MixerConfig apps;
  apps.mode = settings::MixerMode::Applications;
  apps.volume = 200;
  apps.applications["/usr/bin/a"] = {"a", true, 250, false};
  auto before = cell.get();
  auto out = tx.set_config(1, 1, apps);
  EXPECT_EQ(out.kind, session::MixerCommandOutcome::Kind::Unavailable);
  EXPECT_EQ(out.text, *reason);
  EXPECT_EQ(cell.get(), before) << "nothing applied";

  reason.reset();
  cell.update([](MixerRequest& r) { r.config.applications["/usr/bin/found"] = {"found", false, 100, false}; });
  // Revision 1 was refused, so 2 is the first one applied, and sending 2 again is dropped. Volumes
  // over 100 are cut: 200 and 250 both become 100. The new configuration is merged with the
  // entries in force, or the application found in between would be lost.
  out = tx.set_config(1, 2, apps);
  ASSERT_EQ(out.kind, session::MixerCommandOutcome::Kind::Applied);
  EXPECT_EQ(out.applied.volume, 100);
  EXPECT_EQ(out.applied.applications.at("/usr/bin/a").volume, 100);
  EXPECT_EQ(out.applied.applications.count("/usr/bin/found"), 1u) << "entries the mixer added survive";
  EXPECT_EQ(cell.get().config_seq, 2u);
  EXPECT_EQ(tx.set_config(1, 2, apps).kind, session::MixerCommandOutcome::Kind::Dropped) << "not a higher revision";

  session::MonitorTarget monitor;
  monitor.name = "m";
  const session::CaptureTarget target = monitor;
  // The first call stores the target, so the repeat has nothing to change and the version stays;
  // turning the last argument on then raises it by exactly one.
  tx.set_target(target, true, false);
  auto v = cell.version();
  tx.set_target(target, true, false);
  EXPECT_EQ(cell.version(), v) << "an unchanged pass does not reach the mixer";
  tx.set_target(target, true, true);
  EXPECT_EQ(cell.version(), v + 1) << "live reaches it once";
  EXPECT_EQ(cell.get().target_flag_b, 1);
  tx.set_muted(true);
  EXPECT_TRUE(cell.get().muted && cell.get().config.muted);

  EXPECT_TRUE(tx.carries_sound());
  EXPECT_TRUE(tx.take_packets());
  EXPECT_FALSE(tx.take_packets()) << "taken once";
  std::optional<session::MixerStatus> status;
  // The mixer's thread may not have produced a status yet, so it is asked for again for up to
  // about 2.5 s.
  for (int i = 0; i < 500 && !status; ++i) {
    status = tx.take_status();
    if (!status) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(status);
  EXPECT_EQ(status->applications.count("/usr/bin/a"), 1u);
}

}  // namespace
}  // namespace tavimo::audio_mixer
