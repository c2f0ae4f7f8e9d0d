/*
 * Checks the surround capture path, from the arithmetic on samples up to the branch that decides
 * when a relay runs. The downmix, the resampler, the sizing of packets by queue depth and the
 * retry pause are called directly with fixed inputs. The branch tests go through BranchFixture,
 * whose hooks read a status the test edits, record the route maps sent and hand out a fake relay.
 * Time moves when a pass advances the manual clock, so the order of edits and passes is the
 * scenario.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "app/audio_mixer/surround/capture.hpp"
#include "app/audio_mixer/surround/relay.hpp"
#include "app/audio_mixer/surround_branch.hpp"
#include "app/audio_mixer/texts.hpp"

namespace tavimo::audio_mixer {
namespace {

using namespace std::chrono_literals;

// The plain scalar form the downmix must match bit for bit.
void downmix_reference(const std::vector<float>& in, std::vector<float>& out) {
  out.clear();
  // The float nearest to the square root of one half, about -3 dB. The centre and the four rear
  // and side channels are scaled by it; x[3] is left out of both sums.
  const float k = 0.70710677f;
  for (std::size_t f = 0; f + 8 <= in.size(); f += 8) {
    const float* x = &in[f];
    // Each volatile store rounds the intermediate to a float. Without it the compiler could fuse a
    // multiply and an add into one rounding, and the low bits would no longer be a fixed
    // reference.
    volatile float c = k * x[2];
    volatile float back_l = k * (x[4] + x[6]);
    volatile float back_r = k * (x[5] + x[7]);
    // Float addition is not associative, so the grouping matters: front plus centre first, then
    // the back sum.
    volatile float l = x[0] + c;
    volatile float r = c + x[1];
    out.push_back(l + back_l);
    out.push_back(r + back_r);
  }
}

TEST(DownmixSevenOne, EdgeCases) {
  // The three nines would show up in the comparison if the downmix appended to its output instead
  // of replacing it.
  std::vector<float> out{9, 9, 9};
  downmix_7_1_to_stereo(std::vector<float>(8 * 3, 0.0f), out);
  EXPECT_EQ(out, std::vector<float>(6, 0.0f)) << "a silent packet gives as many frames of zeros";

  // 21 samples are two whole frames of 8 and 5 left over; two frames of two channels make 4.
  downmix_7_1_to_stereo(std::vector<float>(8 * 2 + 5, 0.25f), out);
  EXPECT_EQ(out.size(), 4u) << "a partial frame is ignored";

  // Left is 1 + 0.7071 * 1 + 0.7071 * (1 + 1) = 3.1213, well above 1, so a clamp would fail here.
  // Right has the centre alone, 0.7071.
  const std::vector<float> full{1, 0, 1, 0, 1, 0, 1, 0};
  downmix_7_1_to_stereo(full, out);
  EXPECT_NEAR(out[0], 3.1213f, 1e-4f) << "unclipped";
  EXPECT_NEAR(out[1], 0.7071f, 1e-4f);

  downmix_7_1_to_stereo(std::vector<float>{0, 0, 0, 1, 0, 0, 0, 0}, out);
  EXPECT_EQ(out, (std::vector<float>{0, 0})) << "no LFE";
}

TEST(DownmixSevenOne, BitIdenticalToTheScalarReference) {
  // A fixed seed repeats the same samples on each run, and the range beyond 1 in both directions
  // covers loud input.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> sample(-1.5f, 1.5f);
  // 1, 7 and 4801 are odd, so a loop that works on blocks of frames is left with a remainder to
  // handle.
  for (std::size_t frames : {1u, 7u, 480u, 4801u}) {
    std::vector<float> in(frames * 8);
    for (auto& v : in) v = sample(random);
    std::vector<float> ours, reference;
    downmix_7_1_to_stereo(in, ours);
    downmix_reference(in, reference);
    // The sizes must agree before memcmp, which reads ours.size() floats from both buffers.
    ASSERT_EQ(ours.size(), reference.size());
    EXPECT_EQ(std::memcmp(ours.data(), reference.data(), ours.size() * sizeof(float)), 0) << frames << " frames";
  }
}

TEST(SurroundRelayFrames, LinearResampleKeepsTheEnds) {
  const std::vector<float> in{0, 10, 1, 11, 2, 12, 3, 13};  // 4 stereo frames
  std::vector<float> out;
  resample_linear(in, 2, 1, out);
  EXPECT_EQ(out, (std::vector<float>{0, 10}));
  resample_linear(in, 2, 4, out);
  EXPECT_EQ(out, in);
  // Ends map to ends, so 7 frames from 4 step by 3/6 = 0.5 input frames. Output frame 1 lies
  // halfway between 0 and 1, which gives the 0.5 at out[2].
  resample_linear(in, 2, 7, out);
  ASSERT_EQ(out.size(), 14u);
  EXPECT_EQ(out.front(), 0.0f);
  EXPECT_EQ(out[12], 3.0f) << "last input frame on the last output frame";
  EXPECT_EQ(out[13], 13.0f);
  EXPECT_FLOAT_EQ(out[2], 0.5f);
  resample_linear(std::vector<float>{1}, 2, 3, out);
  EXPECT_TRUE(out.empty()) << "less than one frame in";
}

TEST(SurroundRelayFrames, DepthBandAndRoom) {
  // The cases subtract up to 200 from this unsigned value, so kRelayPriming must be at least 200
  // or the queue depth wraps around.
  const std::size_t depth = kRelayPriming;
  struct Case {
    const char* what;
    std::size_t frames, queued, room;
    bool silent;
    RelayFrames expected;
  };
  // The two expected counts are the frames after stretching or squeezing and the frames that then
  // fit the room: 482 wanted with room for 300 gives {482, 300}. A distance of 96 below the target
  // still counts as in the band, while 97 either way changes 480 by 2.
  const Case cases[] = {
      {"in the band", 480, depth, 4000, false, {480, 480}},
      {"shallow: stretched", 480, depth - 97, 4000, false, {482, 482}},
      {"at the low mark: unchanged", 480, depth - 96, 4000, false, {480, 480}},
      {"deep: squeezed", 480, depth + 97, 4000, false, {478, 478}},
      {"silent: never stretched", 480, 0, 4000, true, {480, 480}},
      {"no room: dropped", 480, depth, 0, false, {480, 0}},
      {"less room than wanted", 480, depth - 200, 300, false, {482, 300}},
      {"short packet unchanged when it fits", 5, 0, 4000, false, {5, 5}},
      {"short packet squeezed into the room", 5, 0, 3, false, {5, 3}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relay_frames(c.frames, c.queued, depth, c.room, c.silent), c.expected) << c.what;
}

TEST(SurroundRelayFrames, RetryPauseGrowsAndResetsOnStart) {
  RelayPause pause;
  std::vector<core::Duration> seen;
  for (int i = 0; i < 4; ++i) {
    seen.push_back(pause.current());
    pause.failed();
  }
  // current() is read before failed(), so the first value is the pause with no failure yet. It
  // doubles from 500 ms and stays at 2 s.
  EXPECT_EQ(seen, (std::vector<core::Duration>{500ms, 1s, 2s, 2s}));
  pause.started();
  EXPECT_EQ(pause.current(), 500ms);
}

// Counts itself in the fixture's counter from construction to destruction, so the counter shows
// whether the branch still holds its relay. The counter must outlive the object.
struct FakeRelay final : RelayHandle {
  explicit FakeRelay(int* alive) : alive_(alive) { ++*alive_; }
  ~FakeRelay() override { --*alive_; }
  // The exchange empties the queue, so a message is handed out once.
  std::vector<RelayMessage> take_messages() override { return std::exchange(queued, {}); }
  std::vector<RelayMessage> queued;
  int* alive_;
};

// The hooks capture this, so a fixture must not be copied or moved. The branch is declared after
// the counters and is destroyed before them, which lets the relay it owns still decrement relays.
struct BranchFixture {
  core::ManualClock clock;
  SurroundStatus status;
  std::vector<SurroundRoutes> sent;
  int relays = 0;
  int relay_starts = 0;
  std::optional<std::string> relay_refusal;
  // Borrowed from the relay the branch owns; it dangles once the branch drops that relay.
  FakeRelay* relay = nullptr;
  SurroundBranch branch{SurroundHooks{
      [this] { return status; }, [this](const SurroundRoutes& r) { sent.push_back(r); },
      [this](const std::string&) -> std::expected<std::unique_ptr<RelayHandle>, std::string> {
        // Counted before the refusal, so a refused start is included.
        ++relay_starts;
        if (relay_refusal) return std::unexpected(*relay_refusal);
        auto r = std::make_unique<FakeRelay>(&relays);
        relay = r.get();
        return r;
      },
      std::string("/usr/bin/tavimo-app")}};
  MixerRequest request;
  std::vector<AudioApp> apps;

  BranchFixture() {
    request.target_flag_a = 1;
    request.target_flag_b = 1;
    request.config.mode = settings::MixerMode::Applications;
    request.config.surround = true;
    request.config.applications["/usr/bin/game"] = settings::Application{"Jogo", true, 100, false};
    request.config.applications["/usr/bin/tavimo-app"] = settings::Application{"tavimo", true, 100, false};
    AudioApp game;
    game.path = "/usr/bin/game";
    game.processes = {{40, 1, "/usr/bin/game", 5}};
    game.session_pids = {40, 41};
    game.active = true;
    // A copy of the game, equally active, with another path and session pid. Its path equals the
    // last hook value, which is what marks it as the program's own.
    AudioApp own = game;
    own.path = "/usr/bin/tavimo-app";
    own.session_pids = {99};
    apps = {game, own};
    status.device = VirtualDevice{"tavimo_surround", kVirtualDeviceName, 0x63F, 48000, 8};
    status.reported = true;
  }
  // Advances the clock before reconciling. The result is false without a device or with surround
  // off, but true even when the relay was refused.
  bool pass(std::chrono::milliseconds later = 10ms) {
    clock.advance(later);
    return branch.reconcile(request, apps, true, clock.now());
  }
};

TEST(SurroundCaptureBranch, DeviceMissingSendsRoutesButCapturesPlainly) {
  BranchFixture f;
  f.status.device.reset();
  f.status.message = "O dispositivo de áudio virtual está fora de 7.1: use Configurar em Preferências → Transmitir";
  EXPECT_FALSE(f.pass());
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0], (SurroundRoutes{{"/usr/bin/game", {40, 41}}})) << "the program's own application left out";
  EXPECT_EQ(f.relays, 0);
  EXPECT_EQ(f.branch.message().text, *f.status.message);
  // With no text in the status, the branch has to supply its own.
  f.status.message.reset();
  EXPECT_FALSE(f.pass());
  EXPECT_EQ(f.branch.message().text, "Dispositivo virtual 7.1 indisponível");
  EXPECT_EQ(f.sent.size(), 1u) << "unchanged routes are not sent again";
  EXPECT_FALSE(f.branch.device());
}

TEST(SurroundCaptureBranch, ApplicationThatNeverArrivesIsNamedAfterFiveSeconds) {
  BranchFixture f;
  EXPECT_TRUE(f.pass());
  EXPECT_EQ(f.relays, 1);
  EXPECT_EQ(f.branch.device(), std::string("tavimo_surround"));
  EXPECT_EQ(f.branch.message().state, session::SurroundRoute::State::Active);
  // Measured from the first pass: 4.9 s is still within the wait, and the next 100 ms reaches
  // exactly five seconds.
  f.pass(4900ms);
  EXPECT_EQ(f.branch.message().state, session::SurroundRoute::State::Active);
  f.pass(100ms);
  EXPECT_EQ(f.branch.message().text,
            "Jogo não mudou para o dispositivo virtual: deixe a saída de áudio dele no padrão do sistema");
  // One of the application's two session pids on the device is enough.
  f.status.device_pids = {41};
  f.pass();
  EXPECT_EQ(f.branch.message().state, session::SurroundRoute::State::Active) << "it arrived";
  f.status.route_errors = {{"/usr/bin/game", "Desvio recusado: x"}};
  // Error and relay message arrive in the same pass to show which wins. The relay message must not
  // get lost: nothing new is queued before it is shown below.
  f.relay->queued = {RelayMessage{"relay down"}};
  f.pass();
  EXPECT_EQ(f.branch.message().text, "Desvio recusado: x") << "routing errors come first";
  f.status.route_errors.clear();
  f.pass();
  EXPECT_EQ(f.branch.message().text, "relay down");
  f.relay->queued = {RelayMessage{}};
  f.pass();
  EXPECT_EQ(f.branch.message().state, session::SurroundRoute::State::Active) << "an empty message clears it";
}

TEST(SurroundCaptureBranch, SurroundOffUndoesOnce) {
  BranchFixture f;
  EXPECT_TRUE(f.pass());
  f.request.config.surround = false;
  EXPECT_FALSE(f.pass());
  EXPECT_FALSE(f.pass());
  // The first pass sent the game's route, the second the empty map; the third sent nothing.
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_TRUE(f.sent[1].empty()) << "the empty routes, once";
  EXPECT_EQ(f.relays, 0);
  EXPECT_EQ(f.branch.message(), session::SurroundRoute{}) << "not in use";
}

TEST(SurroundCaptureBranch, RelayThatCannotStartSaysWhyAndIsTriedAgain) {
  BranchFixture f;
  f.relay_refusal = "Resource temporarily unavailable";
  EXPECT_TRUE(f.pass());
  EXPECT_EQ(f.branch.message().text, "Resource temporarily unavailable");
  f.relay_refusal.reset();
  // Only 10 ms later, the next pass starts the relay again, which makes two starts and one live
  // relay.
  f.pass();
  EXPECT_EQ(f.relay_starts, 2);
  EXPECT_EQ(f.relays, 1);
  f.branch.stop();
  EXPECT_EQ(f.relays, 0);
  EXPECT_TRUE(f.sent.back().empty());
}

}  // namespace
}  // namespace tavimo::audio_mixer
