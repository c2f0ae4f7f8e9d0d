// Live changes of a running transmission: the request's checks on a real leg, and the preparation of
// the new pipeline beside it on the manual clock.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "app/capture/live_change_prepare.hpp"
#include "app/capture/source_switches.hpp"
#include "app/capture/transmit_side.hpp"
#include "app/session/session_updates.hpp"
#include "tests/integration/gst/gst_fixture.hpp"
#include "tests/integration/gst/recording_transmit_host.hpp"
#include "tests/support/component.hpp"
#include "tests/integration/sfu/session_fixture.hpp"
#include "tests/support/fake_encoders/fake_encoders.hpp"
#include "testing/room_server/room_server.hpp"

namespace tavimo::capture {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using settings::VideoCodec;

// A live test source under the name `camera_source`, so frames come at real-time pace without a
// camera.
constexpr std::string_view kLiveCameraBranch = "videotestsrc name=camera_source is-live=true ! {} ! videoconvertscale";

// Answers false for the fake encoders even when they are registered, so their presence cannot
// change which encoder a test gets. Other names are looked up in the registry.
bool live_change_software_only(std::string_view factory) {
  for (auto fake : testing::kFakeEncoderNames)
    if (factory == fake) return false;
  return registry_has_element(factory);
}

// The common starting point: one 320x180 H.264 layer at 30 frames a second and 1000 kbps, without
// audio. Tests start the transmission with it and then alter a field or two in a fresh copy to
// form the change.
session::TransmitRequest live_camera_request() {
  session::TransmitRequest request;
  request.target = session::CameraTarget{{"", "Cam", {}, {320, 180, 30, false}}};
  request.preset.codec = VideoCodec::H264;
  request.preset.audio = false;
  request.preset.layers = false;
  request.preset.kbps = 1000;
  return request;
}

// Every top-level pipeline built while it lives, held weakly: a test sees whether one is still around.
class PipelineWatch {
public:
  PipelineWatch() {
    signal_ = g_signal_lookup("element-added", GST_TYPE_BIN);
    // An emission hook sees the signal from every bin in the process, so pipelines built deep
    // inside the code under test are caught without a handle to them.
    hook_ = g_signal_add_emission_hook(signal_, 0, &PipelineWatch::on_added, this, nullptr);
  }
  ~PipelineWatch() {
    // The hook goes first, so that on_added can no longer run on this object while its weak
    // references are cleared and deleted.
    g_signal_remove_emission_hook(signal_, hook_);
    for (auto* ref : refs_) {
      g_weak_ref_clear(ref);
      delete ref;
    }
  }
  PipelineWatch(const PipelineWatch&) = delete;
  PipelineWatch& operator=(const PipelineWatch&) = delete;

  std::size_t built() {
    // Counts pipelines ever seen, released ones included. A test can therefore tell "never built"
    // from "built and released again".
    std::lock_guard lock(mutex_);
    return refs_.size();
  }
  // Pipelines still referenced, and of those the ones above NULL.
  std::pair<int, int> alive() {
    std::lock_guard lock(mutex_);
    int alive = 0, running = 0;
    for (auto* ref : refs_) {
      // Gives a strong reference, or null once the pipeline is finalized. It must be dropped again
      // below, or the watch itself would keep the pipeline alive.
      auto* element = static_cast<GstElement*>(g_weak_ref_get(ref));
      if (!element) continue;
      ++alive;
      if (GST_STATE(element) != GST_STATE_NULL) ++running;
      gst_object_unref(element);
    }
    return {alive, running};
  }

private:
  static gboolean on_added(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    auto* self = static_cast<PipelineWatch*>(data);
    // The first signal value is the bin that emitted, the second the added element. Bins nested in
    // a pipeline emit too and are passed over; returning TRUE keeps the hook installed.
    auto* bin = g_value_get_object(&values[0]);
    if (!GST_IS_PIPELINE(bin)) return TRUE;
    std::lock_guard lock(self->mutex_);
    // A pipeline emits once per element added to it, so the set lets only the first emission
    // create a weak reference.
    if (self->seen_.insert(bin).second) {
      // Allocated on its own because a GWeakRef must keep its address once initialised, while the
      // vector moves its contents when it grows.
      auto* ref = new GWeakRef;
      g_weak_ref_init(ref, bin);
      self->refs_.push_back(ref);
    }
    return TRUE;
  }

  guint signal_ = 0;
  gulong hook_ = 0;
  std::mutex mutex_;
  std::set<void*> seen_;
  std::vector<GWeakRef*> refs_;
};

class LiveChangeFixture : public testing::GstTest {
protected:
  void SetUp() override {
    reset_own_capture_for_tests();
    // The fixture works on its own copy of the profile, so a test can change the camera branch
    // without touching the shared constant.
    profile_ = kLinuxProfile;
    profile_.camera_branch = kLiveCameraBranch;
  }

  PublishEnvironment environment() {
    PublishEnvironment env;
    // The environment points at fixture members, so whatever holds it must end before the fixture.
    // `target_valid_` is read at each call, which lets a test take the source away after the side
    // was made.
    env.profile = &profile_;
    env.clock = &clock_;
    env.lookup = live_change_software_only;
    env.target_valid = [this](const session::CaptureTarget&) { return target_valid_; };
    return env;
  }

  LiveChangeJob job() {
    // For tests that call the preparation directly, without a transmit side. `cancel` starts out
    // false, and tests overwrite the fields they are about.
    LiveChangeJob j;
    j.request = live_camera_request();
    j.encoder = EncoderChoice{VideoCodec::H264, "x264enc", false};
    j.cancel = std::make_shared<std::atomic<bool>>(false);
    j.epoch = 1;
    j.environment = environment();
    return j;
  }

  std::unique_ptr<session::TransmitSide> make_side() {
    TransmitSideOptions options;
    options.environment = environment();
    options.ports = testing::recording_ports(host_);
    // The preparation sleeps in real time so that frames can arrive, while the manual clock stands
    // still unless a test moves it.
    options.live_change_sleep = [this](core::Duration d) {
      // The hook runs on the first turn only, so a test that needs it again must set `turns_` back
      // to 0.
      if (++turns_ == 1 && drop_on_turn_) drop_on_turn_();
      std::this_thread::sleep_for(d);
    };
    return make_transmit_side(host_, std::move(options));
  }

  void run_task(asio::awaitable<void> task) {
    bool done = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      co_await std::move(task);
      done = true;
    }, asio::detached);
    // A context that ran out of work stays stopped until it is restarted, and a former run_task
    // may have left it so.
    io_.restart();
    // run_one_for gives 0 when no work is left or nothing ran for 10 s, so a stuck task ends in
    // the failed check below instead of a hang.
    while (!done && io_.run_one_for(10s) > 0) {
    }
    ASSERT_TRUE(done);
  }

  // A running transmission whose pipeline plays, with the server's first publication state.
  void start_running(session::TransmitSide& side, bool playing = true) {
    // Leaves behind what the request's checks look for: a started transmission, a negotiated
    // payloader, a server with live updates, and publication 7 at revision 3. This is why most
    // requests below pass revision 3.
    std::expected<void, session::SessionError> started;
    run_task([&]() -> asio::awaitable<void> {
      started = co_await side.start_transmission(live_camera_request(), sdr_color());
    }());
    ASSERT_TRUE(started) << started.error().to_string();
    // With `playing` false the pipeline stays unstarted, and nothing is waited for.
    if (playing) {
      ASSERT_TRUE(side.start_pipeline());
      // The payloader's caps come with the first frame.
      for (int i = 0; i < 500 && !first_packet(side); ++i) std::this_thread::sleep_for(10ms);
    }
    // In a session this flag and the publication state come from the server; here they are set by
    // hand, as no server is involved.
    host_.status().update([](session::SessionStatus& s) { s.live_reconfigure = true; });
    protocol::PublicationState state;
    state.publication_id = 7;
    state.revision = 3;
    side.confirm_live_change(state);
  }
  static bool first_packet(session::TransmitSide& side) {
    // Takes the packet out of the queue, so the one that answers the question is lost to later
    // readers. Without a transmission the answer is false.
    auto* core = side.core();
    return core && core->packets.try_recv().has_value();
  }

  session::SessionStatus status() { return host_.reader().get(); }

  std::vector<session::OutgoingPacket> advance(session::TransmitSide& side) {
    std::vector<session::OutgoingPacket> out;
    // One pass of the change's state machine. The result holds packets only in the pass that swaps
    // a prepared pipeline in.
    run_task([&]() -> asio::awaitable<void> { out = co_await side.advance_live_change(); }());
    return out;
  }
  // Runs the preparation (inline on the loop thread) and the pass that swaps it in; its buffered packets.
  std::vector<session::OutgoingPacket> swap(session::TransmitSide& side) {
    // Each round first polls the loop, which runs the queued preparation, and then makes a pass.
    // It ends with the buffered packets, or empty as soon as the change is no longer pending, so
    // callers read an empty result as a refused or dropped change.
    for (int i = 0; i < 200; ++i) {
      io_.restart();
      io_.poll();
      auto packets = advance(side);
      if (!packets.empty() || !status().live_change_pending) return packets;
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }
  // Lets the detached releases on the blocking pool run.
  void settle() {
    // Tests call this before they count pipelines, because a replaced pipeline is released by a
    // queued job and not by the call that replaced it.
    io_.restart();
    io_.poll();
  }
  std::vector<protocol::ClientMessage::UpdatePublication> updates() const {
    std::vector<protocol::ClientMessage::UpdatePublication> out;
    // Keeps the sending order, so front() is the first update and back() the latest.
    for (const auto& m : host_.sent)
      if (auto* u = std::get_if<protocol::ClientMessage::UpdatePublication>(&m.kind)) out.push_back(*u);
    return out;
  }
  template <class Kind>
  std::size_t sent_count() const {
    return static_cast<std::size_t>(std::ranges::count_if(host_.sent, [](const auto& m) { return std::holds_alternative<Kind>(m.kind); }));
  }
  static protocol::PublicationState publication(std::uint64_t revision, std::optional<std::uint64_t> request_id) {
    protocol::PublicationState state;
    // The same id that start_running reports. Without a request id the state answers no particular
    // request, as when someone else changed the publication.
    state.publication_id = 7;
    state.revision = revision;
    state.request_id = request_id;
    return state;
  }

  // The clock and the loop are declared before the host, which is built from both and so is
  // destroyed before them.
  core::ManualClock clock_;
  asio::io_context io_;
  ElementProfile profile_;
  testing::RecordingTransmitHost host_{io_, clock_};
  std::atomic<int> turns_{0};
  std::function<void()> drop_on_turn_;
  bool target_valid_ = true;
};

// --- Request -------------------------------------------------------------------------------------

class LiveChangeRequest : public LiveChangeFixture {};

TEST_F(LiveChangeRequest, RefusalsInTheirOrderLeaveTheRunningPipelineAlone) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_element("x264enc"), "x264enc");
  auto side = make_side();
  start_running(*side);
  // Kept to compare addresses: the same core after a refusal means that the transmission was not
  // replaced.
  auto* running = side->core();
  ASSERT_NE(running, nullptr);
  const int jobs = host_.blocking_jobs;
  using Arrange = std::function<void(session::TransmitRequest&, std::uint64_t&)>;
  // Each case starts from an acceptable request at revision 3 and spoils it, so the expected
  // reason can come only from that edit.
  struct Case {
    const char* name;
    Arrange arrange;
    std::string reason;  // empty: accepted
  };
  // These helpers each set one preset field, so a case reads as the value that is out of range.
  const auto fps = [](std::uint32_t f) { return Arrange([f](auto& r, auto&) { r.preset.fps = f; }); };
  const auto kbps = [](std::uint32_t k) { return Arrange([k](auto& r, auto&) { r.preset.kbps = k; }); };
  // A camera keeps no height limit: these go to a monitor.
  const auto height = [](std::uint32_t h) {
    return Arrange([h](auto& r, auto&) {
      r.preset.height = h;
      r.target = session::MonitorTarget{"M", 0, 320, 180, 0, 0};
    });
  };
  const std::string range = "Resolução, FPS ou bitrate fora do intervalo permitido";
  // The row "codec before mode" breaks two rules and expects the codec's text, which pins the
  // order of the checks. The numbers sit just outside the limits, such as 121 for a highest rate
  // of 120, with 241 further out.
  const std::vector<Case> cases{
      {"revision", [](auto&, auto& rev) { rev = 2; }, "A configuração mudou; abra o painel novamente"},
      {"codec", [](auto& r, auto&) { r.preset.codec = VideoCodec::H265; },
       "Codec e multicamadas ficam fixos durante a transmissão"},
      {"layers", [](auto& r, auto&) { r.preset.layers = true; },
       "Codec e multicamadas ficam fixos durante a transmissão"},
      {"codec before mode", [](auto& r, auto&) {
         r.preset.codec = VideoCodec::Av1;
         r.preset.mode = settings::TransmitMode::RemoteControl;
       }, "Codec e multicamadas ficam fixos durante a transmissão"},
      {"mode", [](auto& r, auto&) { r.preset.mode = settings::TransmitMode::RemoteControl; },
       "O modo (controle remoto) fica fixo durante a transmissão"},
      {"colour", [](auto& r, auto&) { r.preset.color = settings::ColorPolicy::PreserveHdr; },
       "A cor (SDR/HDR) fica fixa durante a transmissão"},
      {"fps 121", fps(121), range},
      {"fps 241", fps(241), range},
      {"fps 0", fps(0), range},
      {"kbps 99", kbps(99), range},
      {"kbps 100001", kbps(100001), range},
      {"height 1", height(1), range},
      {"height 16385", height(16385), range},
      {"audio", [](auto& r, auto&) {
         r.preset.audio = true;
         r.target = session::MonitorTarget{"M", 0, 320, 180, 0, 0};
       }, "Áudio da fonte indisponível nesta publicação"},
  };
  for (const auto& c : cases) {
    auto request = live_camera_request();
    std::uint64_t revision = 3;
    c.arrange(request, revision);
    // The request id is the same in all rows; the log line and the result are compared after each
    // call, before the next one can replace them.
    side->request_live_change(40, revision, request);
    EXPECT_EQ(host_.lines.back(), "não foi possível alterar a transmissão: " + c.reason) << c.name;
    auto result = status().live_change_result;
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->request_id, 40u) << c.name;
    EXPECT_EQ(result->message, c.reason) << c.name;
    EXPECT_FALSE(status().live_change_pending) << c.name;
    EXPECT_EQ(side->core(), running) << c.name;
  }
  EXPECT_EQ(host_.blocking_jobs, jobs) << "no preparation ran";
}

TEST_F(LiveChangeRequest, RefusedWithoutLiveUpdatesTransmissionOrPublication) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_element("x264enc"), "x264enc");
  auto side = make_side();
  // Reads the refusal text from the status, so it may be called only after a request has left a
  // result there.
  const auto last_reason = [&] { return status().live_change_result->message.value_or(""); };
  // Each step removes the obstacle the previous one reported: live updates, transmission,
  // publication, then the payloader's profile. The last request passes.
  side->request_live_change(1, 0, live_camera_request());
  EXPECT_EQ(last_reason(), "O servidor não oferece alterações ao vivo");
  host_.status().update([](session::SessionStatus& s) { s.live_reconfigure = true; });
  side->request_live_change(2, 0, live_camera_request());
  EXPECT_EQ(last_reason(), "Não há transmissão ativa");
  EXPECT_EQ(status().live_change_result->request_id, 2u);

  std::expected<void, session::SessionError> started;
  // Started without start_pipeline, so the publication and the profile are both still absent at
  // this point.
  run_task([&]() -> asio::awaitable<void> {
    started = co_await side->start_transmission(live_camera_request(), sdr_color());
  }());
  ASSERT_TRUE(started);
  side->request_live_change(3, 0, live_camera_request());
  EXPECT_EQ(last_reason(), "Aguardando confirmação da publicação");

  // A paused pipeline has not negotiated its payloader yet: refused, and read again next time.
  protocol::PublicationState state;
  // The later requests pass this same revision 5, so a changed revision cannot be the reason they
  // meet.
  state.revision = 5;
  side->confirm_live_change(state);
  side->request_live_change(4, 5, live_camera_request());
  EXPECT_EQ(last_reason(), "Aguardando o perfil da captura inicial");
  ASSERT_TRUE(side->start_pipeline());
  for (int i = 0; i < 500 && !first_packet(*side); ++i) std::this_thread::sleep_for(10ms);
  // 15 frames a second against the running 30, so the accepted request is a real change. A pending
  // change carries no result yet.
  auto request = live_camera_request();
  request.preset.fps = 15;
  side->request_live_change(5, 5, request);
  EXPECT_TRUE(status().live_change_pending);
  EXPECT_FALSE(status().live_change_result);
}

TEST_F(LiveChangeRequest, RangeEdgesAreAcceptedAndASecondRequestIsRefused) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_element("x264enc"), "x264enc");
  struct Case {
    const char* name;
    std::function<void(session::TransmitRequest&)> arrange;
  };
  // The accepted neighbours of the refused values above: 120 against 121, 100 against 99, 100000
  // against 100001. Moving a limit needs an edit in both tables.
  const std::vector<Case> cases{
      {"fps 120", [](auto& r) { r.preset.fps = 120; }},
      {"fps 1", [](auto& r) { r.preset.fps = 1; }},
      {"kbps 100", [](auto& r) { r.preset.kbps = 100; }},
      {"kbps 100000", [](auto& r) { r.preset.kbps = 100000; }},
      {"height 2", [](auto& r) { r.preset.height = 2; }},
      {"height 16384", [](auto& r) { r.preset.height = 16384; }},
  };
  for (const auto& c : cases) {
    // A new side per row, so that no pending change or used-up publication carries over from the
    // previous value.
    auto side = make_side();
    start_running(*side);
    auto request = live_camera_request();
    c.arrange(request);
    side->request_live_change(9, 3, request);
    EXPECT_TRUE(status().live_change_pending) << c.name;
    EXPECT_FALSE(status().live_change_result) << c.name;
    // The second is refused and the first goes on.
    side->request_live_change(10, 3, live_camera_request());
    EXPECT_EQ(host_.lines.back(), "não foi possível alterar a transmissão: Uma alteração já está em andamento") << c.name;
    EXPECT_TRUE(status().live_change_pending) << c.name;
    // Cancelling ends the pending state at once, before the queued preparation has had a turn on
    // the loop.
    side->cancel_live_change();
    EXPECT_FALSE(status().live_change_pending) << c.name;
    run_task(side->stop_transmission(false));
  }
}

// --- Preparation ---------------------------------------------------------------------------------

class LiveChangePrepare : public LiveChangeFixture {};

TEST_F(LiveChangePrepare, AFrameRateChangeCompletesPlayingWithItsPacketsInOrder) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_element("x264enc"), "x264enc");
  // Calls the preparation directly and blocks until it returns, so no transmit side or swap takes
  // part in the result.
  auto j = job();
  j.request.preset.fps = 15;
  j.epoch = 4;
  j.sleep = [](core::Duration d) { std::this_thread::sleep_for(d); };  // real frames, virtual limits untouched
  auto prepared = prepare_live_change(std::move(j));
  ASSERT_TRUE(prepared) << prepared.error();
  GstState state = GST_STATE_NULL;
  // A state change may still be under way, so this waits up to 5 s for it to settle and then reads
  // the state reached.
  gst_element_get_state(prepared->pipeline.pipeline, &state, nullptr, 5 * GST_SECOND);
  EXPECT_EQ(state, GST_STATE_PLAYING);
  ASSERT_TRUE(prepared->pipeline.bus && prepared->pipeline.bus->attached());
  ASSERT_FALSE(prepared->packets.empty());
  // The marker closes a frame, so the buffer handed over ends on a whole frame and not in the
  // middle of one.
  EXPECT_TRUE(prepared->packets.back().marker);
  // The job's epoch is set to 4 instead of the default 1, so a constant in the code under test
  // could not pass.
  for (const auto& p : prepared->packets) EXPECT_EQ(p.epoch, 4u);
  for (std::size_t i = 1; i < prepared->packets.size(); ++i)
    EXPECT_LE(prepared->packets[i - 1].received_at, prepared->packets[i].received_at);
  // The request has no layers, so there is one payloader and with it one negotiated profile.
  EXPECT_EQ(read_payloader_profiles(prepared->pipeline, {}).size(), 1u);
}

TEST_F(LiveChangePrepare, FailuresReleaseTheNewPipeline) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_element("x264enc"), "x264enc");
  struct Case {
    const char* name;
    std::string_view camera_branch;
    std::function<void(LiveChangeJob&)> arrange;
    std::string error;      // the text, or its start with `prefix`
    bool prefix = false;
    bool builds = true;     // a pipeline was built before the failure
    // How far the manual clock moves on the first sleep; zero for rows that must fail for another
    // reason than time.
    core::Duration first_jump{};
  };
  const std::vector<Case> cases{
      // The first empty poll jumps the manual clock: past the 5 s wait before any frame, or past 2 s
      // before a keyframe of several packets is complete.
      {"no frames in time", kLiveCameraBranch, [](auto&) {},
       "A nova captura não produziu quadros a tempo; a transmissão anterior continua", false, true, 6s},
      {"buffering past 2 s", kLiveCameraBranch,
       [](auto& j) {
         // A Full HD keyframe at 50000 kbps fills many packets, so the time limit can fall while
         // it is still incomplete. The jump of 2.5 s passes the 2 s limit but stays under the 5 s
         // one, which tells the two errors apart.
         j.request.preset.kbps = 50000;
         std::get<session::CameraTarget>(j.request.target).device.mode = {1920, 1080, 30, false};
       },
       "Limite de preparação da captura excedido", false, true, 2500ms},
      {"bus error", "videotestsrc name=camera_source is-live=true ! {} ! identity error-after=1 ! videoconvertscale",
       [](auto&) {}, "Falha na nova captura: ", true},
      {"profile change", kLiveCameraBranch,
       [](auto& j) { j.profiles = {{"baseline", "1"}}; }, "A configuração exige mudar o perfil negociado do codec"},
      {"cancelled at once", kLiveCameraBranch, [](auto& j) { j.cancel->store(true); }, "Alteração cancelada", false,
       false},
      {"source gone", kLiveCameraBranch,
       [](auto& j) { j.environment.target_valid = [](const session::CaptureTarget&) { return false; }; },
       "A fonte escolhida não está mais disponível", false, false},
  };
  for (const auto& c : cases) {
    // Set before job() runs, although the environment only points at the profile and would see a
    // later edit too.
    profile_.camera_branch = c.camera_branch;
    // One watch per row, so its counts concern this row's pipeline alone.
    PipelineWatch watch;
    auto j = job();
    j.sleep = [this, jump = c.first_jump, first = true](core::Duration d) mutable {
      // Only the first call jumps: the exchange returns true once and leaves false, so later
      // sleeps advance the clock by zero.
      clock_.advance(std::exchange(first, false) ? jump : core::Duration{});
      std::this_thread::sleep_for(d);
    };
    c.arrange(j);
    const auto start = clock_.now();
    auto prepared = prepare_live_change(std::move(j));
    ASSERT_FALSE(prepared) << c.name;
    if (c.prefix) {
      EXPECT_TRUE(prepared.error().starts_with(c.error)) << c.name << ": " << prepared.error();
    } else {
      EXPECT_EQ(prepared.error(), c.error) << c.name;
    }
    // 6 s is the largest jump in the table; a larger difference would mean that time was moved by
    // something other than the hook.
    EXPECT_LE(clock_.now() - start, 6s) << c.name;
    // The two rows with `builds` false must fail before a pipeline exists, so even a built and
    // released one would be wrong there.
    EXPECT_EQ(watch.built(), c.builds ? 1u : 0u) << c.name;
    // Not only stopped but finalized: a leftover reference would show in the first number.
    EXPECT_EQ(watch.alive(), (std::pair{0, 0})) << c.name;
  }
}

TEST_F(LiveChangePrepare, CancelOrStopDuringThePreparationReleasesTheNewPipeline) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_element("x264enc"), "x264enc");
  for (const bool stop : {false, true}) {
    PipelineWatch watch;
    auto side = make_side();
    start_running(*side);
    // The running pipeline is the first one built, so a count of 2 later means that the
    // preparation has built its own.
    ASSERT_EQ(watch.built(), 1u);
    auto request = live_camera_request();
    request.preset.fps = 20;
    // The test host's blocking pool is the loop thread: the first empty poll drops the change there.
    drop_on_turn_ = [&] {
      if (stop) side.reset();
      else side->cancel_live_change();
    };
    // start_running or the previous round may have counted turns already; the hook fires only when
    // the count goes from 0 to 1.
    turns_ = 0;
    side->request_live_change(11, 3, request);
    ASSERT_TRUE(status().live_change_pending);
    io_.restart();
    // Pumps the loop in slices of 10 ms until the second pipeline exists. The 200 ms after it
    // leave time for the release, and for a turn that must not come.
    for (int i = 0; i < 200 && watch.built() < 2; ++i) io_.run_one_for(10ms);
    io_.run_for(200ms);
    EXPECT_EQ(watch.built(), 2u) << stop;
    EXPECT_EQ(turns_, 1) << "no turn after the drop";
    if (!stop) {
      EXPECT_FALSE(status().live_change_pending);
    }
    // The new pipeline is gone, the running one plays until its transmission stops; then none runs.
    if (stop) {
      EXPECT_EQ(watch.alive().second, 0);
    } else {
      EXPECT_EQ(watch.alive(), (std::pair{1, 1}));
    }
    // Null in the stop round, where the hook has reset it.
    if (side) run_task(side->stop_transmission(false));
    EXPECT_EQ(watch.alive().second, 0);
    // The hook refers to `side` and `stop` of this round, so it is cleared before they go out of
    // scope.
    drop_on_turn_ = {};
  }
}

// --- Swap, confirmation and rollback -------------------------------------------------------------

class LiveChangeSwap : public LiveChangeFixture {};

TEST_F(LiveChangeSwap, TheBufferedPacketsComeFirstAndTheUnansweredChangeTurnsLateThenRollsBack) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_element("x264enc"), "x264enc");
  PipelineWatch watch;
  auto side = make_side();
  start_running(*side);
  // The core stays the same object through swap and rollback; only its pipeline and generation
  // change, so this pointer is good for the whole test.
  auto* core = side->core();
  ASSERT_TRUE(core && core->peer && core->peer->state().pacer);
  // The pacer follows the bitrate of the change: it must rise when 1000 kbps become 2000, and
  // return to this exact value on rollback.
  const auto rate_before = core->peer->state().pacer->rate_bps;
  auto request = live_camera_request();
  request.preset.fps = 15;
  request.preset.kbps = 2000;
  side->request_live_change(9, 3, request);
  const auto buffered = swap(*side);
  ASSERT_FALSE(buffered.empty()) << (host_.lines.empty() ? "" : host_.lines.back());
  // The first pipeline has generation 0. The number on each packet tells which pipeline made it,
  // even when both feed one queue.
  for (const auto& p : buffered) EXPECT_EQ(p.generation, 1u);
  EXPECT_TRUE(buffered.back().marker);
  EXPECT_EQ(core->pipeline_generation, 1u);
  // What follows comes from the new pipeline through the session's queue.
  auto next = core->packets.recv_for(5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->generation, 1u);
  EXPECT_EQ(watch.alive().second, 2);  // both run until the server answers
  EXPECT_GT(core->peer->state().pacer->rate_bps, rate_before);

  // No answer: eight updates 1, 2, then 4 s apart; late at 27 s with one request for the current state.
  const auto swapped = clock_.now();
  // Starts with 0 for the update that goes out with the swap itself, before the clock has moved.
  std::vector<double> at{0};
  std::optional<double> late;
  while (clock_.now() - swapped < 30s) {
    // Steps of half a second are exact in binary, so the times can be compared as doubles without
    // a tolerance.
    clock_.advance(500ms);
    const auto sent = updates().size();
    advance(*side);
    const double t = std::chrono::duration<double>(clock_.now() - swapped).count();
    // The waits are 1, 2 and then 4 s, which gives 0, 1, 3, 7, 11, 15, 19 and 23. One more wait of
    // 4 s after the eighth update leads to 27, where the change turns late.
    if (updates().size() > sent) at.push_back(t);
    if (!late && host_.has_line("Confirmação atrasada; consultando a configuração efetiva. A transmissão continua.")) late = t;
  }
  EXPECT_EQ(at, (std::vector<double>{0, 1, 3, 7, 11, 15, 19, 23}));
  EXPECT_EQ(late, 27);
  // The loop runs on to 30 s, so a count of 1 also shows that the state is not asked for again on
  // each pass after 27 s.
  EXPECT_EQ(sent_count<protocol::ClientMessage::EnableLiveUpdates>(), 1u);
  const auto u = updates().front();
  EXPECT_EQ(u.publication_id, 7u);
  EXPECT_EQ(u.request_id, 9u);
  EXPECT_EQ(u.expected_revision, 3u);
  EXPECT_EQ(u.config.fps, 15u);
  EXPECT_TRUE(u.config.layers.empty());  // a single layer is no list
  EXPECT_TRUE(status().live_change_pending);

  // The state the server reports still has the old revision: the previous pipeline comes back.
  side->confirm_live_change(publication(3, std::nullopt));
  EXPECT_EQ(host_.lines.back(),
            "não foi possível alterar a transmissão: O servidor não confirmou a alteração; configuração anterior restaurada");
  EXPECT_EQ(status().live_change_result->request_id, 9u);
  EXPECT_FALSE(status().live_change_pending);
  // Back to 0 and not on to a new number: the old pipeline never stopped, and its packets carry
  // the generation it was built with.
  EXPECT_EQ(core->pipeline_generation, 0u);
  EXPECT_EQ(core->peer->state().pacer->rate_bps, rate_before);
  settle();
  EXPECT_EQ(watch.alive().second, 1);
  std::optional<session::OutgoingPacket> old;
  // Packets of the dropped pipeline may still be queued ahead, so up to 50 receives are spent
  // looking for one of generation 0.
  for (int i = 0; i < 50 && !(old && old->generation == 0); ++i)
    if (auto p = core->packets.recv_for(200ms)) old = std::move(*p);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->generation, 0u);
  run_task(side->stop_transmission(false));
  EXPECT_EQ(watch.alive().second, 0);
}

TEST_F(LiveChangeSwap, OnlyTheNextRevisionWithThisRequestConfirmsAndThePreviousPipelineGoesOffTheLoop) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_element("x264enc"), "x264enc");
  PipelineWatch watch;
  auto side = make_side();
  start_running(*side);
  auto request = live_camera_request();
  // Only the device name differs from the running camera, which is enough to count as a new target
  // and to move the injector.
  request.target = session::CameraTarget{{"", "Outra", {}, {320, 180, 30, false}}};
  side->request_live_change(9, 3, request);
  ASSERT_FALSE(swap(*side).empty());

  // Another request id: only the leg's last publication; an older state: nothing.
  side->confirm_live_change(publication(4, 77));
  EXPECT_TRUE(status().live_change_pending);
  // The id matches but the revision is below the one the request was based on, so the id alone
  // must not confirm.
  side->confirm_live_change(publication(2, 9));
  EXPECT_TRUE(status().live_change_pending);
  EXPECT_EQ(watch.alive().second, 2);

  // From here blocking jobs run on a real thread and note its id. The list is emptied so that it
  // holds just the release that follows the confirmation.
  host_.blocking_on_thread = true;
  host_.blocking_threads.clear();
  // Revision 4 is the one after the request's 3, and the id is the request's own: both parts must
  // match.
  side->confirm_live_change(publication(4, 9));
  EXPECT_EQ(host_.lines.back(), "transmissão alterada: pedido 9, revisão 4");
  EXPECT_FALSE(status().live_change_pending);
  ASSERT_TRUE(status().live_change_result);
  EXPECT_EQ(status().live_change_result->request_id, 9u);
  EXPECT_FALSE(status().live_change_result->message);
  settle();
  EXPECT_EQ(watch.alive().second, 1);  // the new one
  EXPECT_EQ(side->core()->pipeline_generation, 1u);
  // One job means that the release of the old pipeline was the only blocking work, and its thread
  // must not be this one, which runs the loop.
  ASSERT_EQ(host_.blocking_threads.size(), 1u);
  EXPECT_NE(host_.blocking_threads[0], std::this_thread::get_id());
  // The target changed: the injector follows it.
  EXPECT_EQ(std::ranges::count(host_.releases, "injector source"), 1);
  // Confirmed: no more updates.
  const auto sent = updates().size();
  // An unanswered change would have sent further updates within 10 s, as the schedule of 1, 3 and
  // 7 s in the test above shows.
  clock_.advance(10s);
  advance(*side);
  EXPECT_EQ(updates().size(), sent);
  host_.blocking_on_thread = false;
  run_task(side->stop_transmission(false));
  EXPECT_EQ(watch.alive().second, 0);
}

TEST_F(LiveChangeSwap, ARejectionBeforeOrAfterTheSwapEndsTheChange) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_element("x264enc"), "x264enc");
  PipelineWatch watch;
  auto side = make_side();
  start_running(*side);
  auto request = live_camera_request();
  request.preset.fps = 20;

  // Before: the preparation is dropped with the change; another id changes nothing.
  side->request_live_change(9, 3, request);
  // Right publication, wrong request id: a rejection meant for another change must not end this
  // one.
  side->apply_live_change(7, 8, "outro");
  EXPECT_TRUE(status().live_change_pending);
  side->apply_live_change(7, 9, "limite da sala");
  EXPECT_EQ(host_.lines.back(), "não foi possível alterar a transmissão: limite da sala");
  EXPECT_FALSE(status().live_change_pending);
  // The preparation is still queued at this point, so the loop gets its chance to run it; nothing
  // may be swapped in.
  EXPECT_TRUE(swap(*side).empty());
  settle();
  EXPECT_EQ(watch.alive().second, 1);

  // After: the previous pipeline comes back and its packets flow again.
  side->request_live_change(10, 3, request);
  ASSERT_FALSE(swap(*side).empty());
  // The dropped change had already taken generation 1, so this one gets 2. Numbers are not handed
  // out twice, or late packets could pass for those of a newer pipeline.
  EXPECT_EQ(side->core()->pipeline_generation, 2u);
  side->apply_live_change(7, 10, "sem espaço");
  EXPECT_EQ(host_.lines.back(), "não foi possível alterar a transmissão: sem espaço");
  // The rollback returns to the pipeline that was playing before the swap, which is the original
  // one with generation 0.
  EXPECT_EQ(side->core()->pipeline_generation, 0u);
  settle();
  EXPECT_EQ(watch.alive().second, 1);
  run_task(side->stop_transmission(false));
}

TEST_F(LiveChangeSwap, ALateChangeWithoutAnswerRollsBackAt57sAndALaterOneIsAccepted) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_element("x264enc"), "x264enc");
  PipelineWatch watch;
  auto side = make_side();
  start_running(*side);
  auto request = live_camera_request();
  request.preset.fps = 20;
  side->request_live_change(9, 3, request);
  ASSERT_FALSE(swap(*side).empty());
  const auto swapped = clock_.now();
  const std::string rolled_back =
      "não foi possível alterar a transmissão: O servidor não confirmou a alteração; configuração anterior restaurada";
  std::optional<double> at;
  // The bound of 70 s ends the loop if no rollback comes; `at` then stays empty and the comparison
  // fails.
  while (!at && clock_.now() - swapped < 70s) {
    clock_.advance(500ms);
    advance(*side);
    if (host_.has_line(rolled_back)) at = std::chrono::duration<double>(clock_.now() - swapped).count();
  }
  // 27 s until the change counts as late, then 30 s more for the server's state.
  EXPECT_EQ(at, 57);
  EXPECT_EQ(side->core()->pipeline_generation, 0u);
  settle();
  EXPECT_EQ(watch.alive().second, 1);
  // Still based on revision 3, since the rolled-back change never raised it. That it is accepted
  // shows that nothing of the old change was left pending.
  side->request_live_change(10, 3, request);
  EXPECT_TRUE(status().live_change_pending);
  EXPECT_FALSE(swap(*side).empty());
  run_task(side->stop_transmission(false));
}

TEST_F(LiveChangeSwap, APublicationThatChangedDuringThePreparationRefusesTheNewPipeline) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_element("x264enc"), "x264enc");
  PipelineWatch watch;
  auto side = make_side();
  start_running(*side);
  auto request = live_camera_request();
  request.preset.fps = 20;
  side->request_live_change(9, 3, request);
  // Arrives while the preparation is still queued. It raises the revision to 4, while the pending
  // request still rests on 3.
  side->confirm_live_change(publication(4, std::nullopt));  // someone else's change went through meanwhile
  // The pass that would swap compares the revisions again and refuses, so no update reaches the
  // server and the generation stays 0.
  EXPECT_TRUE(swap(*side).empty());
  EXPECT_EQ(host_.lines.back(), "não foi possível alterar a transmissão: A publicação mudou durante a preparação");
  EXPECT_EQ(status().live_change_result->request_id, 9u);
  EXPECT_EQ(side->core()->pipeline_generation, 0u);
  EXPECT_EQ(watch.alive().second, 1);
  run_task(side->stop_transmission(false));
}

// --- Capture restart -----------------------------------------------------------------------------

class CaptureRestart : public LiveChangeFixture {};

TEST_F(CaptureRestart, ThreeRestartsAMinuteThenTheTransmissionEndsWithUnpublish) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_element("x264enc"), "x264enc");
  auto side = make_side();
  start_running(*side);
  std::uint64_t revision = 3;
  // The host numbers its changes from 1 and sends the complement as request id: ~1 is
  // 18446744073709551614. That keeps its own ids far from small ones such as 9.
  const std::uint64_t first_change = 1;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    run_task(side->restart_capture("captura terminou"));
    EXPECT_EQ(host_.lines.back(), "preparando reinício de captura (captura terminou)");
    ASSERT_FALSE(swap(*side).empty());
    const auto u = updates().back();
    EXPECT_EQ(u.request_id, ~(first_change + static_cast<std::uint64_t>(i)));  // the host's own change id
    EXPECT_EQ(u.expected_revision, revision);
    // Confirming with the next revision closes the change; without it the next restart would meet
    // a change still in progress.
    side->confirm_live_change(publication(++revision, u.request_id));
    EXPECT_FALSE(status().live_change_pending);
    // Failures fall at 0, 15, 30 and 45 s, so all four lie within one minute.
    clock_.advance(15s);
  }
  // The fourth failure within 50 s of the first.
  run_task(side->restart_capture("captura terminou"));
  EXPECT_TRUE(host_.has_line("captura falhou repetidamente; transmissão encerrada"));
  EXPECT_EQ(side->core(), nullptr);
  // Unpublish must be the last message, so nothing about the dead publication follows it.
  EXPECT_TRUE(std::holds_alternative<protocol::ClientMessage::Unpublish>(host_.sent.back().kind));
}

TEST_F(CaptureRestart, ARestartThatCannotRunEndsTheTransmissionInsteadOfShowingADeadCapture) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_element("x264enc"), "x264enc");
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused);
    // The host outlives both rounds, so its messages and lines are emptied by hand to keep the
    // second round from matching the first one's.
    host_.sent.clear();
    auto side = make_side();
    start_running(*side);
    // With live updates off the restart is refused by the request's checks, before any preparation
    // starts.
    if (refused) host_.status().update([](session::SessionStatus& s) { s.live_reconfigure = false; });
    // In the other round the checks pass and the failure comes later, from the preparation. Both
    // ways must end the transmission.
    target_valid_ = refused;  // a preparation that finds its source gone
    run_task(side->restart_capture("erro em capture_source"));
    if (!refused) {
      EXPECT_TRUE(status().live_change_pending);
      EXPECT_TRUE(swap(*side).empty());
      EXPECT_TRUE(host_.has_line("não foi possível alterar a transmissão: A fonte escolhida não está mais disponível"));
    }
    EXPECT_TRUE(host_.has_line("captura falhou; transmissão encerrada"));
    EXPECT_EQ(side->core(), nullptr);
    ASSERT_FALSE(host_.sent.empty());
    EXPECT_TRUE(std::holds_alternative<protocol::ClientMessage::Unpublish>(host_.sent.back().kind));
    EXPECT_EQ(host_.lines.back(), "transmissão parada");
    // Restored so that the next transmission, and whatever runs after the loop, finds a valid
    // source again.
    target_valid_ = true;
    host_.lines.clear();
  }
}

TEST_F(CaptureRestart, AFailureDuringAChangeWaitsForItsEndAndACursorChangeAsksForARestart) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_element("x264enc"), "x264enc");
  auto side = make_side();
  start_running(*side);
  auto request = live_camera_request();
  request.preset.fps = 20;
  side->request_live_change(9, 3, request);
  // Only remembered for now: one change is in progress, and the failed pipeline may be replaced by
  // it anyway.
  run_task(side->restart_capture("captura terminou"));  // the running pipeline failed meanwhile
  EXPECT_FALSE(host_.has_line("preparando reinício de captura (captura terminou)"));
  ASSERT_FALSE(swap(*side).empty());
  // The rejection after the swap brings back the pipeline that had failed, so the remembered
  // restart is due; the next pass starts it.
  side->apply_live_change(7, 9, "recusado");  // the failed pipeline is back: its restart runs now
  advance(*side);
  EXPECT_TRUE(host_.has_line("preparando reinício de captura (captura terminou)"));
  EXPECT_TRUE(status().live_change_pending);
  ASSERT_FALSE(swap(*side).empty());
  // The user's request was change 1, so the restart is change 2 and the cursor change below is 3.
  // Each sends the complement of its number.
  EXPECT_EQ(updates().back().request_id, ~std::uint64_t{2});
  side->confirm_live_change(publication(4, ~std::uint64_t{2}));
  EXPECT_FALSE(status().live_change_pending);

  // The camera has no live cursor property: hiding it for remote control needs a host-made change.
  run_task(side->set_capture_cursor_visible(true));
  EXPECT_TRUE(status().live_change_pending);
  // The cursor change goes through the same preparation and swap as a restart, and is stopped here
  // while still unconfirmed.
  ASSERT_FALSE(swap(*side).empty());
  EXPECT_EQ(updates().back().request_id, ~std::uint64_t{3});
  run_task(side->stop_transmission(false));
}

// Through the test room server, which answers update_publication with its publication state.
TEST_F(CaptureRestart, ARequestedRestartIsSwappedAndConfirmedByTheRoomServer) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_element("x264enc"), "x264enc");
  room_server::ServerOptions options;
  options.rooms.routing = room_server::RoutePolicy::Sfu;
  options.media = true;
  auto server = room_server::RoomServer::start(options);
  ASSERT_TRUE(server) << server.error();

  session::SessionStart start;
  // The factory receives the session's own host, so no recording ports are used and messages
  // travel to the server.
  start.make_transmit_side = [this](session::TransmitHost& host) {
    TransmitSideOptions o;
    o.environment = environment();
    // Nothing advances the manual clock in this test, so the timers of the change need the real
    // one.
    o.environment.clock = &core::system_clock();
    return make_transmit_side(host, std::move(o));
  };
  session::testing::Session publisher(std::move(start));
  using session::SessionStatus;
  ASSERT_TRUE(publisher.handle.commands.try_send(
      session::command::Join{(*server)->url(), "sala", "Ana", std::nullopt, std::nullopt}));
  ASSERT_TRUE(publisher.wait_for([](const SessionStatus& s) { return s.phase == session::SessionPhase::InRoom; }));
  ASSERT_TRUE(publisher.handle.commands.try_send(session::command::StartTransmission{live_camera_request()}));
  // Both flags are needed before a restart can pass: media must flow, and the server must have
  // offered live updates.
  ASSERT_TRUE(publisher.wait_for([](const SessionStatus& s) { return s.media_connected && s.live_reconfigure; }, 20s));
  // A restart needs the payloader's negotiated profile, which comes with the first frames (no status
  // shows them): the camera's 30 frames a second have long passed it after this wait.
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(publisher.handle.commands.try_send(session::command::RestartCapture{}));
  // The restart has no status field to wait for, so its log line is watched instead; it is written
  // once the server's state has confirmed the change.
  ASSERT_TRUE(publisher.wait_for(
      [](const SessionStatus& s) {
        return std::ranges::any_of(s.log, [](const std::string& l) { return l.starts_with("transmissão alterada: pedido "); });
      },
      30s))
      << ::testing::PrintToString(publisher.handle.status.get().log);
  EXPECT_TRUE(publisher.has_line_starting("preparando reinício de captura (solicitado pelo usuário)"));
  // A failed restart would have ended the transmission, so its presence is checked besides the
  // line.
  EXPECT_TRUE(publisher.handle.status.get().transmission.has_value());
}

// --- Monitor switch ------------------------------------------------------------------------------

class SwitchMonitor : public LiveChangeFixture {};

TEST_F(SwitchMonitor, RefusalsAreSessionLines) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_element("x264enc"), "x264enc");
  auto side = make_side();
  // The refusals appear one by one: no transmission, a source that is not a monitor, a change in
  // progress. They are plain log lines and leave no live-change result.
  side->switch_monitor(1);
  EXPECT_EQ(host_.lines.back(), "trocar de monitor: não estou transmitindo");
  start_running(*side);
  side->switch_monitor(1);
  EXPECT_EQ(host_.lines.back(), "trocar de monitor: a fonte atual não é um monitor");
  auto request = live_camera_request();
  request.preset.fps = 20;
  side->request_live_change(9, 3, request);
  // The source is still a camera, yet the answer names the change in progress, so that check comes
  // before the one on the source.
  side->switch_monitor(-1);
  EXPECT_EQ(host_.lines.back(), "trocar de monitor: uma alteração está em andamento");
  side->cancel_live_change();
  run_task(side->stop_transmission(false));
}

}  // namespace
}  // namespace tavimo::capture
