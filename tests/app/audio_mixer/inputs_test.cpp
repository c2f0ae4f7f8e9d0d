/*
 * Checks how a mixer request becomes live capture inputs, one stage at a time. desired_inputs
 * turns a request and the running applications into keyed sources with gains; InputSet compares
 * that wish with what it holds, asks a factory for new inputs and keeps failure texts and retry
 * times. The set tests use fakes and a manual clock, so they need no sound server and no real
 * waiting. In each pass the clock moves first, then reconcile runs, then poll. The last tests
 * cover timestamp arithmetic and process ancestry.
 */
#include "app/audio_mixer/inputs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "app/audio_mixer/capture_feed.hpp"
#include "app/audio_mixer/texts.hpp"
#include "platform/pulse_capture.hpp"

namespace tavimo::audio_mixer {
namespace {

using namespace std::chrono_literals;

session::MixerDesired inputs_request(settings::MixerMode mode, session::CaptureTarget target = session::MonitorTarget{}) {
  session::MixerDesired r;
  r.target = std::move(target);
  r.config.mode = mode;
  r.target_flag_a = 1;
  r.target_flag_b = 1;
  return r;
}

AudioApp inputs_app(const std::string& path, std::vector<std::pair<std::uint32_t, std::uint64_t>> roots) {
  AudioApp a;
  a.path = path;
  a.name = path.substr(path.rfind('/') + 1);
  for (auto [pid, created] : roots) {
    a.processes.push_back({pid, 1, path, created});
    a.session_pids.push_back(pid);
  }
  a.active = true;
  return a;
}

TEST(MixerInputsDesired, KeysSourcesAndGainsOverTheRequest) {
  const std::vector<AudioApp> apps{inputs_app("/usr/bin/game", {{4242, 900}, {4300, 950}}),
                                   inputs_app("/usr/bin/other", {{77, 10}})};
  // The suffix begins with a space because it is joined straight onto other text: the window case
  // below expects the key "source" with this string right behind it.
  const std::string suffix = " loopback-mode=include-process-tree loopback-target-pid=4242";
  EXPECT_EQ(process_tree_suffix(4242), suffix);

  struct Case {
    const char* what;
    session::MixerDesired request;
    bool surround;
    std::map<std::string, InputSource> keys;
  };
  // Takes the request by value, so apps_mode can serve as the base of several cases without being
  // changed by them.
  auto with = [](session::MixerDesired r, auto change) {
    change(r);
    return r;
  };
  auto apps_mode = with(inputs_request(settings::MixerMode::Applications), [](auto& r) {
    r.config.applications["/usr/bin/game"] = settings::Application{"game", true, 250, true};
    r.config.applications["/usr/bin/other"] = settings::Application{"other", false, 100, false};
  });
  const session::WindowTarget window{"t", "game", 9, 4242};
  // Surround changes the key as well as the source, so one process has different keys with and
  // without it. It needs a process to work on: a window with pid 0 gets the plain loopback even
  // with surround on.
  const Case cases[] = {
      {"monitor: the system loopback, whatever the applications",
       with(inputs_request(settings::MixerMode::Source), [](auto& r) {
         r.config.applications["/usr/bin/game"] = settings::Application{"game", true, 20, true};
       }),
       false, {{"source", LoopbackSource{texts::kLoopbackLaunch}}}},
      {"window of 4242: its process tree", inputs_request(settings::MixerMode::Source, window), false,
       {{"source" + suffix, ProcessTreeSource{4242}}}},
      {"window of 4242 with surround in effect", inputs_request(settings::MixerMode::Source, window), true,
       {{"surround-source:4242", SurroundSource{4242}}}},
      {"window without a process: the loopback",
       inputs_request(settings::MixerMode::Source, session::WindowTarget{"t", "x", 9, 0}), true,
       {{"source", LoopbackSource{texts::kLoopbackLaunch}}}},
      {"selected application of two roots", apps_mode, false,
       {{"4242:900", ProcessTreeSource{4242}}, {"4300:950", ProcessTreeSource{4300}}}},
      {"the same with surround in effect", apps_mode, true,
       {{"surround:4242:900", SurroundSource{4242}}, {"surround:4300:950", SurroundSource{4300}}}},
      {"audio off", with(apps_mode, [](auto& r) { r.target_flag_a = 0; }), false, {}},
      {"audio off in Source mode", with(inputs_request(settings::MixerMode::Source), [](auto& r) { r.target_flag_a = 0; }),
       false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DesiredInputs d = desired_inputs(c.request, apps, c.surround);
    std::map<std::string, InputSource> keys;
    for (const auto& [key, input] : d) keys.emplace(key, input.source);
    EXPECT_EQ(keys, c.keys);
    for (const auto& [key, input] : d) {
      // A Source mode input plays at full gain and unmuted: the first case stores volume 20 and
      // mute for the game, and neither reaches the input.
      if (c.request.config.mode == settings::MixerMode::Source) {
        EXPECT_EQ(input.label, "source");
        EXPECT_EQ(input.volume, 1.0);
        EXPECT_FALSE(input.muted);
        EXPECT_FALSE(input.identity);
      } else {
        EXPECT_EQ(input.label, "/usr/bin/game");
        EXPECT_EQ(input.volume, 1.0) << "volume 250 plays at gain 1.0";
        EXPECT_TRUE(input.muted);
        ASSERT_TRUE(input.identity);
        // A key such as "4242:900" ends with the creation time, which keeps a reused pid from
        // matching the input of the process that had it before.
        EXPECT_EQ(key.ends_with(std::to_string(input.identity->creation_time)), true);
      }
    }
  }
}

// Inputs that record what the set asked of them; failures and staleness set from the test.
struct FakeInputState {
  double volume = -1;
  bool muted = false;
  std::vector<std::string> failures;
  bool stale = false;
  bool alive = true;
};

// Shares its state with the test, so alive can still be read after the set has destroyed the
// input.
class FakeInput final : public LiveInput {
public:
  explicit FakeInput(std::shared_ptr<FakeInputState> s) : s_(std::move(s)) {}
  ~FakeInput() override { s_->alive = false; }
  void set_gain(double volume, bool muted) override {
    s_->volume = volume;
    s_->muted = muted;
  }
  // The exchange empties the list, so a failure is handed over once and a later poll does not see
  // it again.
  std::vector<std::string> take_failures() override { return std::exchange(s_->failures, {}); }
  bool stale() const override { return s_->stale; }

private:
  std::shared_ptr<FakeInputState> s_;
};

class FakeFactory final : public InputFactory {
public:
  std::expected<std::unique_ptr<LiveInput>, std::string> create(const std::string& bin, const DesiredInput& d,
                                                                int process) override {
    // Attempts are recorded before the refusal is looked at, so created counts failed creations
    // too, while states gets an entry for successful ones alone.
    created.push_back(bin);
    processes.push_back(process);
    if (refuse) return std::unexpected(*refuse);
    auto s = std::make_shared<FakeInputState>();
    s->volume = d.volume;
    s->muted = d.muted;
    states[bin] = s;
    return std::make_unique<FakeInput>(s);
  }
  std::optional<std::string> refuse;
  std::vector<std::string> created;
  std::vector<int> processes;
  std::map<std::string, std::shared_ptr<FakeInputState>> states;
};

// set is declared after factory and alive, so it is built after them and destroyed before them.
// Its check function captures this, so a fixture must stay where it was built and not be copied.
struct InputSetFixture {
  core::ManualClock clock;
  FakeFactory factory;
  std::map<std::uint32_t, bool> alive;  // by pid; missing: alive
  InputSet set{factory, [this](const ProcessIdentity& p) -> std::optional<platform::UniqueFd> {
                 if (alive.contains(p.pid) && !alive[p.pid]) return std::nullopt;
                 // UniqueFd closes what it holds, so each call hands out a duplicate instead of
                 // descriptor 0 itself. Standard input must be open for the result to be a valid
                 // descriptor.
                 return platform::UniqueFd(::dup(0));
               }};
  std::vector<AudioApp> apps{inputs_app("/usr/bin/game", {{4242, 900}}), inputs_app("/usr/bin/music", {{51, 5}})};
  session::MixerDesired request = inputs_request(settings::MixerMode::Applications);

  InputSetFixture() {
    request.config.applications["/usr/bin/game"] = settings::Application{"game", true, 40, false};
    request.config.applications["/usr/bin/music"] = settings::Application{"music", true, 100, false};
  }
  void pass(std::chrono::milliseconds later = 10ms) {
    clock.advance(later);
    set.reconcile(desired_inputs(request, apps, false), clock.now());
    set.poll(clock.now());
  }
};

// Both creations are refused in the first pass. The second pass comes 2990 ms later and tries
// nothing; the third completes the 3000 ms, and both are tried again as input_3 and input_4.
TEST(MixerInputsSet, FailedCreationWaitsThreeSecondsAndClearsOnSuccess) {
  InputSetFixture f;
  f.factory.refuse = "Mixer sem entrada";
  f.pass();
  ASSERT_EQ(f.factory.created.size(), 2u);
  EXPECT_EQ(f.factory.created[0], "input_1");
  EXPECT_EQ(f.set.failures().at("/usr/bin/game"), "Mixer sem entrada");
  f.pass(2990ms);
  EXPECT_EQ(f.factory.created.size(), 2u) << "retried before 3 s";
  f.factory.refuse.reset();
  f.pass(10ms);
  EXPECT_EQ(f.factory.created.size(), 4u);
  EXPECT_EQ(f.factory.created.back(), "input_4") << "every attempt takes a new bin name";
  EXPECT_TRUE(f.set.failures().empty());
  EXPECT_EQ(f.set.size(), 2u);
  EXPECT_EQ(f.factory.states["input_3"]->volume, 0.4);
  EXPECT_GE(f.factory.processes.back(), 0) << "the input gets the process's pidfd";
}

// When the identity check returns nothing, the pid no longer belongs to the wanted process. No
// retry time is stored for it, so the next pass may try again without the 3 s wait.
TEST(MixerInputsSet, RecycledProcessIsSkippedWithoutFailure) {
  InputSetFixture f;
  f.alive[4242] = false;
  f.pass();
  EXPECT_EQ(f.factory.created.size(), 1u);
  EXPECT_FALSE(f.set.has("4242:900"));
  EXPECT_TRUE(f.set.failures().empty());
  EXPECT_FALSE(f.set.retry_after().contains("4242:900"));
  f.alive[4242] = true;
  f.pass();
  EXPECT_TRUE(f.set.has("4242:900")) << "tried again on the next pass";
}

TEST(MixerInputsSet, CaptureEndKeepsItsTextWhileDesiredAndDropsItWhenDeselected) {
  InputSetFixture f;
  f.pass();
  ASSERT_TRUE(f.set.has("4242:900"));
  auto game = f.factory.states["input_1"];
  game->failures = {"first", texts::kCaptureEnded};
  f.pass();
  EXPECT_FALSE(game->alive);
  EXPECT_FALSE(f.set.has("4242:900"));
  EXPECT_EQ(f.set.failures().at("/usr/bin/game"), texts::kCaptureEnded) << "the later text wins";
  EXPECT_TRUE(f.set.has("51:5")) << "the other application plays on";
  // 2 s is still inside the retry wait, so the input stays away while its text stays visible.
  // Deselecting the application then clears the text and the retry time together.
  f.pass(2000ms);
  EXPECT_FALSE(f.set.has("4242:900"));
  EXPECT_EQ(f.set.failures().count("/usr/bin/game"), 1u);
  f.request.config.applications["/usr/bin/game"].selected = false;
  f.pass();
  EXPECT_TRUE(f.set.failures().empty());
  EXPECT_TRUE(f.set.retry_after().empty());
}

// fail_bin finds an input by its bin name and reports whether there was one; "mix" belongs to
// none, so it returns false. The wait counts from the instant passed in: no new input after 2990
// ms, one after 3000 ms.
TEST(MixerInputsSet, ErrorInsideAnInputBinFailsOnlyThatInput) {
  InputSetFixture f;
  f.pass();
  EXPECT_FALSE(f.set.fail_bin("mix", "not an input", f.clock.now()));
  EXPECT_TRUE(f.set.fail_bin("input_2", "Internal data stream error.", f.clock.now()));
  EXPECT_FALSE(f.set.has("51:5"));
  EXPECT_TRUE(f.set.has("4242:900"));
  EXPECT_EQ(f.set.failures().at("/usr/bin/music"), "Internal data stream error.");
  f.pass(2990ms);
  EXPECT_FALSE(f.set.has("51:5"));
  f.pass(10ms);
  EXPECT_TRUE(f.set.has("51:5"));
}

TEST(MixerInputsSet, DefaultSinkChangeRemakesTheLoopbackOnce) {
  InputSetFixture f;
  f.request = inputs_request(settings::MixerMode::Source);
  f.pass();
  ASSERT_EQ(f.factory.created, std::vector<std::string>{"input_1"});
  // Staleness is not treated as a failure: the replacement comes within the same pass, with no
  // text and no wait. The new fake starts with stale false, so the third pass creates nothing
  // more.
  f.factory.states["input_1"]->stale = true;
  f.pass();
  EXPECT_EQ(f.factory.created, (std::vector<std::string>{"input_1", "input_2"})) << "made again at once";
  EXPECT_FALSE(f.factory.states["input_1"]->alive);
  EXPECT_TRUE(f.set.failures().empty());
  EXPECT_TRUE(f.set.retry_after().empty());
  f.pass();
  EXPECT_EQ(f.factory.created.size(), 2u);
  EXPECT_EQ(f.factory.processes.back(), -1) << "no process behind the loopback";
}

TEST(MixerInputsSet, LevelsByLabelAndGainsFollowTheRequest) {
  InputSetFixture f;
  // Two roots give the game input_1 and input_2, and the music gets input_3. A level recorded for
  // input_2 therefore shows up under the game's path, while input_9 names no input and changes
  // nothing.
  f.apps[0] = inputs_app("/usr/bin/game", {{4242, 900}, {4300, 950}});
  f.pass();
  f.set.record_level("input_2", -12.0f);
  f.set.record_level("input_9", -1.0f);
  auto inputs = f.set.inputs();
  ASSERT_EQ(inputs.size(), 2u) << "two processes share one label";
  EXPECT_EQ(inputs[0].key, "/usr/bin/game");
  EXPECT_EQ(inputs[0].level, (session::AudioLevel{-12.0f, -12.0f}));
  EXPECT_FALSE(inputs[1].level);
  f.request.config.applications["/usr/bin/game"].muted = true;
  f.request.config.applications["/usr/bin/game"].volume = 80;
  f.pass();
  EXPECT_TRUE(f.factory.states["input_1"]->muted);
  EXPECT_EQ(f.factory.states["input_2"]->volume, 0.8);
  f.request.target_flag_a = 0;
  f.pass();
  EXPECT_EQ(f.set.size(), 0u);
  EXPECT_TRUE(f.set.inputs().empty()) << "levels of removed inputs go";
}

// Samples are counted over two channels at 48 kHz: 960 samples are 480 frames, and 480 *
// 1,000,000,000 / 48,000 = 10,000,000 ns. One frame is 20,833.3 ns, cut to 20,833.
TEST(MixerInputsFeed, DurationAndPresentationTime) {
  EXPECT_EQ(feed_duration_ns(960), 10'000'000u) << "480 frames";
  EXPECT_EQ(feed_duration_ns(961), 10'000'000u) << "a partial frame does not count";
  EXPECT_EQ(feed_duration_ns(2), 20'833u) << "multiplied first, truncated";
  // The result is clock minus base time minus duration, held at 0 when that would be negative. The
  // last case gives 1,050,000,000 - 1,000,000,000 - 10,000,000 = 40,000,000.
  EXPECT_EQ(feed_pts(1'000'000'000, 990'000'000, 10'000'000), 0u) << "captured before one duration passed";
  EXPECT_EQ(feed_pts(500, 1000, 10), 0u) << "clock before the base time";
  EXPECT_EQ(feed_pts(1'050'000'000, 1'000'000'000, 10'000'000), 40'000'000u) << "the block ends when captured";
}

TEST(MixerInputsTree, DescendantsBelongToTheTree) {
  const std::map<std::uint32_t, std::uint32_t> parents{{10, 1}, {11, 10}, {12, 11}, {20, 1}, {30, 30}};
  platform::ParentLookup parent_of = [&](std::uint32_t pid) -> std::optional<std::uint32_t> {
    auto it = parents.find(pid);
    if (it == parents.end()) return std::nullopt;
    return it->second;
  };
  // The search climbs from a process through its parents: 12 leads to 11 and then to 10, so 12 is
  // in the tree of 10, while 11 is not in the tree of 12. Process 30 is its own parent, so the
  // climb must end there instead of looping, and 99 has no known parent.
  const std::tuple<std::uint32_t, std::uint32_t, bool> cases[] = {
      {10, 10, true}, {12, 10, true}, {11, 12, false}, {20, 10, false}, {30, 10, false}, {99, 10, false}};
  for (auto [pid, target, expected] : cases)
    EXPECT_EQ(platform::in_process_tree(pid, target, parent_of), expected) << pid << " in " << target;
}

}  // namespace
}  // namespace tavimo::audio_mixer
