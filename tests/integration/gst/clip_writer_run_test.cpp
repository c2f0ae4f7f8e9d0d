// Clips written by real pipelines from real encoder output, read back by GStreamer's discoverer; the
// name reservation and the failures that must leave no file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/clip_writer.hpp"
#include "tests/integration/gst/clip_recording.hpp"
#include "tests/integration/gst/gst_fixture.hpp"
#include "tests/support/component.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavimo::app {
namespace {

namespace fs = std::filesystem;
using decode::VideoCodec;
using namespace std::chrono_literals;
using tavimo::testing::have_element;

// Encodes a short test picture and tone with real encoders, records their RTP packets, turns them
// into a clip snapshot and hands that to write_clip. The resulting file is judged from outside, by
// its name, its mode, and the caps and length the discoverer reads. A clock fixed in one second
// makes the names predictable, so collisions can be staged. Other cases swap the pipeline text or
// the folder to force an error, then look for leftovers. The last case runs clip_writer_main,
// whose hooks collect toasts and session lines in order.
struct ClipCodec {
  const char* name;
  VideoCodec codec;
  const char* encode;  // encoder and payloader
  const char* caps;    // what the discoverer must read
};

// The H.264 entry must stay first, because h264_clip takes it by index. Each encode string has to
// start with the encoder's name and a space, which the codec test cuts out for its component
// check, and end in the payloader, since pt=96 is appended to it. A keyframe at least every 15
// frames puts several in a 45-frame clip.
const ClipCodec kClipCodecs[] = {
    {"h264", VideoCodec::H264,
     "x264enc tune=zerolatency key-int-max=15 speed-preset=ultrafast ! rtph264pay config-interval=-1 mtu=1200",
     "video/x-h264"},
    {"h265", VideoCodec::H265,
     "x265enc tune=zerolatency key-int-max=15 speed-preset=ultrafast ! rtph265pay config-interval=-1 mtu=1200",
     "stream-format=(string)hvc1"},
    {"vp9", VideoCodec::Vp9, "vp9enc deadline=1 cpu-used=8 keyframe-max-dist=15 ! rtpvp9pay mtu=1200", "video/x-vp9"},
    {"av1", VideoCodec::Av1,
     "av1enc usage-profile=realtime cpu-used=10 keyframe-max-dist=15 ! av1parse ! rtpav1pay mtu=1200", "video/x-av1"},
    {"vp8", VideoCodec::Vp8, "vp8enc deadline=1 keyframe-max-dist=15 ! rtpvp8pay mtu=1200", "video/x-vp8"},
};

constexpr int kClipFrames = 45;  // 1.5 s at 30 fps

std::vector<tavimo::testing::RtpPacket> clip_encoded_video(const ClipCodec& c) {
  return tavimo::testing::record_rtp(fmt::format(
      "videotestsrc num-buffers={} pattern=ball ! video/x-raw,width=320,height=180,framerate=30/1 ! videoconvert ! "
      "{} pt=96 ! appsink name=out",
      kClipFrames, c.encode));
}

// 75 buffers of 960 samples at 48 kHz last 75 x 20 ms, the same 1.5 s as the 45 video frames, so
// adding sound should not change the length of the file.
std::vector<tavimo::testing::RtpPacket> clip_encoded_opus() {
  // 1.5 s in 20 ms frames.
  return tavimo::testing::record_rtp(
      "audiotestsrc num-buffers=75 samplesperbuffer=960 ! audio/x-raw,rate=48000,channels=2 ! opusenc ! "
      "rtpopuspay pt=111 ! appsink name=out");
}

// A wall clock fixed in one second (local time names the file).
struct ClipFixedWall final : core::Clock {
  core::Instant now() const override { return {}; }
  core::WallTime wall_now() const override { return core::WallTime{std::chrono::seconds{1'750'000'000}}; }
};

// Formats the time through GLib in the machine's own time zone, so the expected name holds in
// whatever zone the test runs.
std::string clip_stem_of(const core::Clock& clock) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  GDateTime* t = g_date_time_new_from_unix_local(s);
  gchar* text = g_date_time_format(t, "%Y-%m-%d_%H-%M-%S");
  std::string out(text);
  g_free(text);
  g_date_time_unref(t);
  return out;
}

std::vector<fs::path> clip_files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  // Directory iteration has no defined order.
  std::sort(out.begin(), out.end());
  return out;
}

class ClipWriterRun : public tavimo::testing::GstTest {
protected:
  ClipFixedWall wall;
  // The options point at the fixture's own clock, so they must not outlive the test.
  ClipWriteOptions options() const {
    ClipWriteOptions o;
    o.clock = &wall;
    return o;
  }
  static bool have_h264() { return have_element("x264enc") && have_element("mp4mux"); }
  // A short H.264 clip from x264enc.
  decode::ClipSnapshot h264_clip() {
    auto clip = tavimo::testing::recorded_clip(VideoCodec::H264, clip_encoded_video(kClipCodecs[0]), {});
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. After a
    // failure the caller goes on with an empty snapshot.
    EXPECT_TRUE(clip);
    return clip ? std::move(*clip) : decode::ClipSnapshot{};
  }
};

TEST_F(ClipWriterRun, FiveCodecsWithAndWithoutOpusAreReadBack) {
  const auto opus = clip_encoded_opus();
  ASSERT_GT(opus.size(), 50u);
  for (const auto& c : kClipCodecs) {
    SCOPED_TRACE(c.name);
    // Cuts at the first space: "x264enc tune=zerolatency ..." gives "x264enc".
    const std::string encoder = std::string(c.encode).substr(0, std::string(c.encode).find(' '));
    TAVIMO_REQUIRE_COMPONENT(have_element(encoder.c_str()), encoder);
    const auto video = clip_encoded_video(c);
    ASSERT_GT(video.size(), 20u);
    for (bool audio : {false, true}) {
      SCOPED_TRACE(audio ? "with audio" : "video only");
      // A new folder for each round. In a shared one the fixed clock would make the second file of
      // a codec collide with the first and get a number.
      test::TempDir dir;
      auto clip = tavimo::testing::recorded_clip(c.codec, video, audio ? opus : decltype(opus){});
      ASSERT_TRUE(clip);
      EXPECT_EQ(clip->audio.empty(), !audio);
      auto path = write_clip(*clip, dir.path(), std::string("Ana ") + c.name, options());
      ASSERT_TRUE(path) << path.error();
      // The space in the title is kept: for h264 the name ends in "_Ana h264.mp4".
      EXPECT_EQ(path->filename().string(), fmt::format("{}_Ana {}.{}", clip_stem_of(wall), c.name, clip_extension(c.codec)));
      struct stat st {};
      ASSERT_EQ(::stat(path->c_str(), &st), 0);
      // Only the owner may read or write the clip. The mask drops the file type bits that st_mode
      // also carries.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      std::string error;
      auto found = tavimo::testing::discover_clip(*path, &error);
      ASSERT_TRUE(found) << error;
      ASSERT_EQ(found->video_caps.size(), 1u);
      // A substring is enough, as the caps carry other fields too. For H.265 the text sought is
      // the stream format, not the media type.
      EXPECT_NE(found->video_caps[0].find(c.caps), std::string::npos) << found->video_caps[0];
      ASSERT_EQ(found->audio_caps.size(), audio ? 1u : 0u);
      if (audio) {
        EXPECT_NE(found->audio_caps[0].find("audio/x-opus"), std::string::npos) << found->audio_caps[0];
      }
      // 45 frames from the first keyframe: about 1.5 s.
      EXPECT_NEAR(found->seconds, 1.5, 0.2);
    }
  }
}

TEST_F(ClipWriterRun, NamesInOneSecondAreNumberedAndLinksAreNotFollowed) {
  TAVIMO_REQUIRE_COMPONENT(have_h264(), "x264enc and mp4mux");
  const auto clip = h264_clip();
  test::TempDir dir;
  // A folder with spaces, quotes and "!" (never through a shell or the launch text).
  const fs::path folder = dir.path() / "clipes \"da\" 'Ana' ! $(x)";
  const auto stem = clip_stem_of(wall) + "_Bia";
  // The folder does not exist yet, so the first call has to create it. Both calls see the same
  // second and title and therefore want the same name.
  auto first = write_clip(clip, folder, "Bia", options());
  auto second = write_clip(clip, folder, "Bia", options());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->filename(), stem + ".mp4");
  EXPECT_EQ(second->filename(), stem + "-2.mp4");
  EXPECT_TRUE(tavimo::testing::discover_clip(*second));

  // A link at the next name: its target stays untouched, the clip takes the name after it.
  const fs::path target = dir.path() / "alvo";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // link is made.
  std::ofstream(target) << "intacto";
  fs::create_symlink(target, folder / (stem + "-3.mp4"));
  auto third = write_clip(clip, folder, "Bia", options());
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->filename(), stem + "-4.mp4");
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "intacto");
}

TEST_F(ClipWriterRun, FailuresLeaveNoFileBehind) {
  TAVIMO_REQUIRE_COMPONENT(have_h264(), "x264enc and mp4mux");
  const auto clip = h264_clip();
  test::TempDir dir;
  const auto stem = clip_stem_of(wall) + "_Caio";
  struct Case {
    const char* name;
    std::function<std::string(VideoCodec, bool)> describe;
    std::vector<std::string> error_starts;  // any of them
  };
  // The first three descriptions fail before anything can run: at parsing, at the lookup of the
  // sink called file, and at the lookup of the source called v. The last two parse and offer both
  // elements, so they fail only once running. Only the start of each message is compared, because
  // GStreamer's own text may follow.
  const Case cases[] = {
      {"does not parse", [](VideoCodec, bool) { return std::string("appsrc name=v ! nosuchelement"); },
       {"gravação indisponível: "}},
      {"no filesink", [](VideoCodec, bool) { return std::string("appsrc name=v ! fakesink name=file"); },
       {"gravação indisponível: sem filesink"}},
      {"no appsrc", [](VideoCodec, bool) { return std::string("fakesrc name=v ! filesink name=file"); },
       {"gravação indisponível: sem appsrc v"}},
      {"bus error", [](VideoCodec, bool) { return std::string("appsrc name=v format=time ! h264parse ! mp4mux ! filesink name=file"); },
       {"gravação falhou: ", "gravação interrompida: "}},
      // The sink waits for a presentation time an hour away: no end of stream within the limit.
      {"no end of stream",
       [](VideoCodec, bool) { return std::string("appsrc name=v format=time ! filesink name=file sync=true"); },
       {"a gravação passou de 1 s sem terminar"}},
  };
  auto far = clip;
  far.video.resize(2);
  // 90 000 ticks a second x 3600 s is 324 000 000 ticks, one hour at the video RTP clock rate. The
  // synchronised sink would hold the second entry that long.
  far.video[1].rtp_timestamp = far.video[0].rtp_timestamp + 90'000u * 3600;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options();
    o.describe = c.describe;
    // The limit appears in the expected text as "1 s", so the two must change together.
    o.bus_limit = 1s;
    auto r = write_clip(std::string_view(c.name) == "no end of stream" ? far : clip, dir.path(), "Caio", o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::ranges::any_of(c.error_starts, [&](const std::string& s) { return r.error().starts_with(s); }))
        << r.error();
    // The cases share one folder, so a file left by one would also fail the ones after it.
    EXPECT_TRUE(clip_files_in(dir.path()).empty());
  }

  // Every name taken: nothing is written.
  for (int n = 1; n <= 99; ++n)
    std::ofstream(dir.path() / (n == 1 ? stem + ".mp4" : fmt::format("{}-{}.mp4", stem, n)));
  // The loop filled the plain name and the suffixes -2 to -99, which makes 99 files. The first
  // name has no number, so there is no "-1".
  auto taken = write_clip(clip, dir.path(), "Caio", options());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "já existem 99 clipes chamados " + stem);
  // Still 99, so no "-100" was started and nothing was removed.
  EXPECT_EQ(clip_files_in(dir.path()).size(), 99u);

  // A folder that cannot be made.
  std::ofstream(dir.path() / "arquivo");
  // "arquivo" is a regular file, so no folder can be made below it, whatever rights the test runs
  // with.
  auto folder = write_clip(clip, dir.path() / "arquivo" / "sub", "Caio", options());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("não foi possível criar a pasta ")) << folder.error();
}

TEST_F(ClipWriterRun, OutcomesAreAToastAndASessionLine) {
  TAVIMO_REQUIRE_COMPONENT(have_h264(), "x264enc and mp4mux");
  test::TempDir dir;
  // The hooks lock around each push, so they may be called from another thread. The comparisons
  // read events without the lock, which relies on the hooks having finished when clip_writer_main
  // returns.
  std::mutex mutex;
  std::vector<std::string> events;
  ClipOutcomeHooks hooks;
  hooks.saved_toast = [&](const fs::path& p) { std::lock_guard l(mutex); events.push_back("saved " + p.filename().string()); };
  hooks.failed_toast = [&](std::string_view e) { std::lock_guard l(mutex); events.push_back("failed " + std::string(e)); };
  hooks.post_line = [&](std::string line) { std::lock_guard l(mutex); events.push_back(std::move(line)); };

  // No clip at all, only the reason. The toast gets the bare reason, while the session line puts
  // its own prefix before it.
  clip_writer_main(std::unexpected(std::string("Você não está transmitindo")), "minha-transmissao", dir.path(), hooks,
                   options());
  EXPECT_EQ(events, (std::vector<std::string>{"failed Você não está transmitindo",
                                              "não foi possível salvar o clipe: Você não está transmitindo"}));
  EXPECT_TRUE(clip_files_in(dir.path()).empty());

  events.clear();
  clip_writer_main(h264_clip(), "minha-transmissao", dir.path(), hooks, options());
  const auto name = clip_stem_of(wall) + "_minha-transmissao.mp4";
  // The session line must give the full path, where the toast check looks only at the file name.
  EXPECT_EQ(events, (std::vector<std::string>{"saved " + name, "clipe salvo: " + (dir.path() / name).string()}));
}

}  // namespace
}  // namespace tavimo::app
