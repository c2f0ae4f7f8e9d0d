/*
 * Tests handing a stream over to OBS Studio: writing its profile files, finding its executable,
 * process and version, and starting it with that profile. The code under test takes its
 * surroundings from an ObsSystem, so PATH, the settings folder and the process folder can point
 * into a temporary folder and the spawner can be one that only records. File tests compare exact
 * text, system tests run small scripts and copies of sleep, and the last group runs whole
 * hand-offs. A recognisable token is used to check that it reaches service.json but no debug text
 * or log record.
 */
#include "app/capture/obs_handoff.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/session/session_status.hpp"
#include "core/log.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

// POSIX leaves it to the program to declare this; posix_spawn below passes it on so the child gets
// the test's environment.
extern char** environ;

namespace tavimo::capture {
namespace {

namespace fs = std::filesystem;
using settings::VideoCodec;
using testing::slurp;

// Distinct enough that finding it in a file, text or log record means the token itself got there.
constexpr std::string_view kObsTestToken = "bearer-Secret-7f3a9";

// The permissions are set by a separate call after the write, so the process umask cannot narrow
// them.
void obs_write_file(const fs::path& file, std::string_view text,
                    fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(file, std::ios::binary) << text;
  fs::permissions(file, perms);
}

// An executable shell script at folder/name.
fs::path obs_script(const fs::path& folder, std::string_view body, std::string_view name = "obs") {
  fs::path file = folder / std::string(name);
  // Writing the same name again replaces the old script, which the version test relies on to
  // change what obs does.
  obs_write_file(file, "#!/bin/sh\n" + std::string(body), fs::perms::owner_all);
  return file;
}

// A system whose PATH is `folder`, whose OBS settings go under folder/config and which sees no process.
ObsSystem obs_test_system(const fs::path& folder) {
  ObsSystem system;
  system.path = folder.string();
  system.config_folder = folder / "config" / "obs-studio";
  // An empty folder takes the place of /proc, so an OBS really running on the machine cannot turn
  // a hand-off test into a refusal.
  system.proc_folder = folder / "no-processes";
  fs::create_directories(system.proc_folder);
  return system;
}

WhipAccess obs_test_access() { return WhipAccess{"https://rooms.example.test/whip", std::string(kObsTestToken)}; }

// Starting point for the tables, which change only the fields a case is about. Family and codec
// keep their defaults, which come out as obs_x264 in the exact layout test.
ObsExportProfile obs_plain_profile() {
  ObsExportProfile p;
  p.fps = 30;
  p.video_kbps = 6000;
  p.audio_kbps = 128;
  p.base_width = p.output_width = 1280;
  p.base_height = p.output_height = 720;
  return p;
}

class RecordingSpawner final : public platform::Spawner {
public:
  std::vector<platform::SpawnRequest> started;
  // When set, start_detached fails with this text; when empty, it succeeds without starting
  // anything.
  std::optional<std::string> start_error;

  std::expected<void, std::string> start_detached(const platform::SpawnRequest& request) override {
    // Recorded before the error is looked at, so a start that fails is in the list too.
    started.push_back(request);
    if (start_error) return std::unexpected(*start_error);
    return {};
  }
  // Refuses each bounded run, so no program is started through it. The success test passes all the
  // same, so a hand-off does not depend on an answer from here.
  std::expected<std::string, std::string> run_bounded(const platform::SpawnRequest&, const platform::RunLimits&) override {
    return std::unexpected(std::string("not in this test"));
  }
};

// ---- the profile files ----

std::string obs_ini_value(const std::string& ini, std::string_view key) {
  // The leading newline ties the key to the start of a line, so "Encoder" cannot match inside
  // "AudioEncoder". Sections are ignored: the first line with that key counts.
  std::string needle = "\n" + std::string(key) + "=";
  auto at = ini.find(needle);
  if (at == std::string::npos) return "<missing>";
  at += needle.size();
  // If no newline follows, npos - at is still more than what is left, so substr runs to the end of
  // the text.
  return ini.substr(at, ini.find('\n', at) - at);
}

TEST(ObsHandoffFiles, BasicIniLayoutIsExact) {
  auto p = obs_plain_profile();
  // The text opens with the UTF-8 byte order mark. A hex escape takes in as many hex digits as
  // follow, so this one ends properly only because "[" is not one.
  const std::string expected =
      "\xEF\xBB\xBF[General]\nName=Tavimo\n\n[Output]\nMode=Advanced\n\n[Stream1]\nEnableMultitrackVideo=false\n\n"
      "[AdvOut]\nEncoder=obs_x264\nApplyServiceSettings=true\nUseRescale=false\nTrackIndex=1\n"
      "AudioEncoder=ffmpeg_opus\nTrack1Bitrate=128\n\n"
      "[Video]\nBaseCX=1280\nBaseCY=720\nOutputCX=1280\nOutputCY=720\nFPSType=1\nFPSCommon=30\nFPSInt=30\n"
      "FPSNum=30\nFPSDen=1\nScaleType=lanczos\nColorFormat=NV12\nColorSpace=709\nColorRange=Partial\n"
      "SdrWhiteLevel=300\nHdrNominalPeakLevel=1000\n\n[Audio]\nSampleRate=48000\nChannelSetup=Stereo\n";
  EXPECT_EQ(obs_basic_ini(p), expected);
  EXPECT_EQ(obs_basic_ini(p).find('\r'), std::string::npos);
}

TEST(ObsHandoffFiles, BasicIniValues) {
  MonitorInfo bright;
  // Both levels need rounding, not cutting: 203.6 gives 204 and 1499.5 gives 1500.
  bright.sdr_white_nits = 203.6f;
  bright.max_luminance = 1499.5f;
  MonitorInfo unknown;  // no white level, no luminance: the defaults
  // A white level of zero counts as unknown and gives the default of 300, the same as a monitor
  // without levels.
  MonitorInfo zero_white;
  zero_white.sdr_white_nits = 0.0f;

  struct Case {
    const char* name;
    ObsExportProfile profile;
    std::vector<std::pair<std::string_view, std::string_view>> values;
  };
  // Changes a fresh copy of the plain profile, so no case sees another one's change.
  auto with = [](auto change) {
    auto p = obs_plain_profile();
    change(p);
    return p;
  };
  // Numbers out of range are moved to a bound, not refused: 16 kbps of audio becomes 32, 600
  // becomes 510, and 0 fps becomes 1. Only the listed keys are compared, since the test above
  // covers the whole layout.
  const Case cases[] = {
      {"hdr without monitor",
       with([](auto& p) { p.hdr = true; }),
       {{"ColorFormat", "P010"}, {"ColorSpace", "2100PQ"}, {"SdrWhiteLevel", "300"}, {"HdrNominalPeakLevel", "1000"}}},
      {"monitor white rounded", with([&](auto& p) { p.monitor = bright; }),
       {{"SdrWhiteLevel", "204"}, {"HdrNominalPeakLevel", "1500"}, {"ColorFormat", "NV12"}}},
      {"monitor without levels", with([&](auto& p) { p.monitor = unknown; }),
       {{"SdrWhiteLevel", "300"}, {"HdrNominalPeakLevel", "1000"}}},
      {"zero white level", with([&](auto& p) { p.monitor = zero_white; }), {{"SdrWhiteLevel", "300"}}},
      {"audio raised", with([](auto& p) { p.audio_kbps = 16; }), {{"Track1Bitrate", "32"}}},
      {"audio limited", with([](auto& p) { p.audio_kbps = 600; }), {{"Track1Bitrate", "510"}}},
      {"fps zero", with([](auto& p) { p.fps = 0; }), {{"FPSCommon", "1"}, {"FPSInt", "1"}, {"FPSNum", "1"}}},
      {"encoder", with([](auto& p) {
         p.family = ObsEncoderFamily::Qsv;
         p.codec = VideoCodec::Av1;
       }),
       {{"Encoder", "obs_qsv11_av1"}}},
  };
  for (const auto& c : cases) {
    // Looking up single keys keeps a case short and names the key that differs when it fails.
    auto ini = obs_basic_ini(c.profile);
    for (const auto& [key, value] : c.values) EXPECT_EQ(obs_ini_value(ini, key), value) << c.name << ": " << key;
  }
}

TEST(ObsHandoffFiles, EncoderIds) {
  using F = ObsEncoderFamily;
  struct Case {
    F family;
    const char* h264;
    const char* h265;
    const char* av1;
  };
  // x264 encodes only H.264, so its row names the same encoder even where H.265 or AV1 is asked
  // for.
  const Case cases[] = {
      {F::Amf, "h264_texture_amf", "h265_texture_amf", "av1_texture_amf"},
      {F::Nvenc, "obs_nvenc_h264_tex", "obs_nvenc_hevc_tex", "obs_nvenc_av1_tex"},
      {F::Qsv, "obs_qsv11_v2", "obs_qsv11_hevc", "obs_qsv11_av1"},
      {F::Vaapi, "ffmpeg_vaapi_tex", "hevc_ffmpeg_vaapi_tex", "av1_ffmpeg_vaapi_tex"},
      {F::X264, "obs_x264", "obs_x264", "obs_x264"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(obs_encoder_id(c.family, VideoCodec::H264), c.h264);
    EXPECT_EQ(obs_encoder_id(c.family, VideoCodec::H265), c.h265);
    EXPECT_EQ(obs_encoder_id(c.family, VideoCodec::Av1), c.av1);
    // VP9 and VP8 have no OBS encoder of their own: the H.264 one.
    EXPECT_EQ(obs_encoder_id(c.family, VideoCodec::Vp9), c.h264);
    EXPECT_EQ(obs_encoder_id(c.family, VideoCodec::Vp8), c.h264);
  }
}

// A flat object as the profile writes it, from its members already in byte order.
std::string obs_flat_json(std::vector<std::string> members) {
  std::string out = "{\n";
  // Only the last member goes without a comma, and no newline follows the closing brace; the
  // comparison is exact, so both matter.
  for (std::size_t i = 0; i < members.size(); ++i) out += "  " + members[i] + (i + 1 < members.size() ? ",\n" : "\n");
  return out + "}";
}

TEST(ObsHandoffFiles, StreamEncoderJsonPerFamilyAndCodec) {
  using F = ObsEncoderFamily;
  struct Case {
    F family;
    VideoCodec codec;
    bool low_latency;
    std::uint32_t kbps;
    std::vector<std::string> members;
  };
  // Low latency shortens the key frame interval from 2 s to 1 s and picks the faster preset or
  // target for AMF, NVENC and QSV, while x264 stays at "veryfast". The H.265 cases have no "bf",
  // though QSV still writes "bframes". VA-API writes its profile as a number, for H.265 too, and
  // its 50 kbps case is raised to 100.
  const Case cases[] = {
      {F::Amf, VideoCodec::H264, true, 6000,
       {R"("bf": 0)", R"("bitrate": 6000)", R"("keyint_sec": 1)", R"("pre_analysis": false)", R"("preset": "speed")",
        R"("profile": "high")", R"("rate_control": "CBR")"}},
      {F::Amf, VideoCodec::H265, false, 6000,
       {R"("bitrate": 6000)", R"("keyint_sec": 2)", R"("pre_analysis": false)", R"("preset": "quality")",
        R"("rate_control": "CBR")"}},
      {F::Amf, VideoCodec::Av1, true, 6000,
       {R"("bf": 0)", R"("bitrate": 6000)", R"("keyint_sec": 1)", R"("pre_analysis": false)", R"("preset": "speed")",
        R"("profile": "main")", R"("rate_control": "CBR")"}},
      {F::Nvenc, VideoCodec::H264, false, 8000,
       {R"("bf": 0)", R"("bitrate": 8000)", R"("keyint_sec": 2)", R"("lookahead": false)", R"("preset2": "p4")",
        R"("profile": "high")", R"("rate_control": "CBR")", R"("tune": "ll")"}},
      {F::Nvenc, VideoCodec::H265, true, 8000,
       {R"("bitrate": 8000)", R"("keyint_sec": 1)", R"("lookahead": false)", R"("preset2": "p1")",
        R"("rate_control": "CBR")", R"("tune": "ll")"}},
      {F::Nvenc, VideoCodec::Av1, true, 8000,
       {R"("bf": 0)", R"("bitrate": 8000)", R"("keyint_sec": 1)", R"("lookahead": false)", R"("preset2": "p1")",
        R"("profile": "main")", R"("rate_control": "CBR")", R"("tune": "ll")"}},
      {F::Qsv, VideoCodec::H264, true, 4000,
       {R"("bframes": 0)", R"("bitrate": 4000)", R"("keyint_sec": 1)", R"("profile": "high")",
        R"("rate_control": "CBR")", R"("target_usage": "speed")"}},
      {F::Qsv, VideoCodec::H265, false, 4000,
       {R"("bframes": 0)", R"("bitrate": 4000)", R"("keyint_sec": 2)", R"("rate_control": "CBR")",
        R"("target_usage": "balanced")"}},
      {F::Qsv, VideoCodec::Av1, false, 4000,
       {R"("bframes": 0)", R"("bitrate": 4000)", R"("keyint_sec": 2)", R"("profile": "main")",
        R"("rate_control": "CBR")", R"("target_usage": "balanced")"}},
      {F::Vaapi, VideoCodec::H264, true, 50,
       {R"("bf": 0)", R"("bitrate": 100)", R"("keyint_sec": 1)", R"("profile": 100)", R"("rate_control": "CBR")"}},
      {F::Vaapi, VideoCodec::H265, true, 3000,
       {R"("bitrate": 3000)", R"("keyint_sec": 1)", R"("profile": 1)", R"("rate_control": "CBR")"}},
      {F::Vaapi, VideoCodec::Av1, false, 3000,
       {R"("bf": 0)", R"("bitrate": 3000)", R"("keyint_sec": 2)", R"("profile": 0)", R"("rate_control": "CBR")"}},
      {F::X264, VideoCodec::H264, true, 2500,
       {R"("bf": 0)", R"("bitrate": 2500)", R"("keyint_sec": 1)", R"("preset": "veryfast")", R"("profile": "high")",
        R"("rate_control": "CBR")", R"("tune": "zerolatency")"}},
      {F::X264, VideoCodec::H265, true, 2500,
       {R"("bitrate": 2500)", R"("keyint_sec": 1)", R"("preset": "veryfast")", R"("rate_control": "CBR")",
        R"("tune": "zerolatency")"}},
      {F::X264, VideoCodec::Av1, false, 2500,
       {R"("bf": 0)", R"("bitrate": 2500)", R"("keyint_sec": 2)", R"("preset": "veryfast")", R"("profile": "main")",
        R"("rate_control": "CBR")", R"("tune": "zerolatency")"}},
      // Neither H.264 nor AV1: no "profile" outside VA-API.
      {F::Nvenc, VideoCodec::Vp9, true, 8000,
       {R"("bf": 0)", R"("bitrate": 8000)", R"("keyint_sec": 1)", R"("lookahead": false)", R"("preset2": "p1")",
        R"("rate_control": "CBR")", R"("tune": "ll")"}},
  };
  for (const auto& c : cases) {
    auto p = obs_plain_profile();
    p.family = c.family;
    p.codec = c.codec;
    p.low_latency = c.low_latency;
    p.video_kbps = c.kbps;
    // Compared as whole text, so an extra member fails as surely as a missing one.
    EXPECT_EQ(obs_stream_encoder_json(p), obs_flat_json(c.members))
        << "family " << static_cast<int>(c.family) << " codec " << static_cast<int>(c.codec);
  }
}

TEST(ObsHandoffFiles, ServiceJsonEscapesItsTexts) {
  // Unescaped, the quote would end the JSON string early and the backslash would start an escape,
  // so each must get a backslash in front.
  WhipAccess access{"https://h\"ost/whip", "a\\b"};
  EXPECT_EQ(obs_service_json(access),
            "{\n  \"settings\": {\n    \"bearer_token\": \"a\\\\b\",\n    \"server\": \"https://h\\\"ost/whip\",\n"
            "    \"service\": \"WHIP\"\n  },\n  \"type\": \"whip_custom\"\n}");
}

// The sample profile of the golden files in obs_profile/.
TEST(ObsHandoffFiles, SampleProfileMatchesTheGoldenFiles) {
  test::TempDir dir;
  ObsExportProfile p;
  MonitorInfo monitor;
  monitor.sdr_white_nits = 203.6f;
  monitor.max_luminance = 1015.4f;
  p.monitor = monitor;
  p.fps = 60;
  p.video_kbps = 12000;
  p.audio_kbps = 160;
  p.low_latency = true;
  // The canvas and the output differ in size, so mixing up the two pairs would show in basic.ini.
  p.base_width = 2560;
  p.base_height = 1440;
  p.output_width = 1920;
  p.output_height = 1080;
  p.family = ObsEncoderFamily::Nvenc;
  p.codec = VideoCodec::H265;
  p.hdr = true;
  WhipAccess access{"https://rooms.example.test/whip", "golden-bearer-Zz9"};

  // Goes through the real file system, because the names, contents and permissions on disk are
  // what is checked.
  auto folder = write_obs_profile(dir.path() / "obs-studio", access, p, settings::real_file_system());
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, dir.path() / "obs-studio" / "basic" / "profiles" / "Tavimo");
  const fs::path golden = TAVIMO_OBS_GOLDEN_DIR;
  for (const char* name : {"basic.ini", "streamEncoder.json", "service.json"}) {
    EXPECT_EQ(slurp(*folder / name), slurp(golden / name)) << name;
    // The temporary name a file is written under must be gone once the profile is complete.
    EXPECT_FALSE(fs::exists(*folder / (std::string(name) + ".tmp"))) << name;
  }
  struct stat st {};
  ASSERT_EQ(::stat((*folder / "service.json").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits. Only the owner may
  // read the file, since it holds the bearer token.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(ObsHandoffFiles, ServiceTemporaryLeftoverAndLink) {
  test::TempDir dir;
  const fs::path config = dir.path() / "obs-studio";
  const fs::path folder = config / "basic" / "profiles" / "Tavimo";
  // The folder has to exist beforehand so that a leftover can be put in it before the first write.
  fs::create_directories(folder);

  // A regular leftover of a failed write (even one open to others) is replaced by a private file.
  obs_write_file(folder / "service.json.tmp", "old", fs::perms::all);
  ASSERT_TRUE(write_obs_profile(config, obs_test_access(), obs_plain_profile(), settings::real_file_system()));
  struct stat st {};
  ASSERT_EQ(::stat((folder / "service.json").c_str(), &st), 0);
  // The leftover was open to everyone, so 0600 shows that its mode was not carried over.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(slurp(folder / "service.json").find(kObsTestToken), std::string::npos);

  // A planted symlink is never followed: what it points at stays as it was, the link goes.
  const fs::path target = dir.path() / "elsewhere";
  // Everyone may write to the target, so its permissions are not what keeps the text unchanged.
  obs_write_file(target, "untouched", fs::perms::all);
  fs::create_symlink(target, folder / "service.json.tmp");
  // A different token tells this write apart from the service.json the first one left behind.
  ASSERT_TRUE(write_obs_profile(config, WhipAccess{"https://x/whip", "other-token"}, obs_plain_profile(),
                                settings::real_file_system()));
  EXPECT_EQ(slurp(target), "untouched");
  // A change of permissions made through the link would show up here.
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::all);
  // symlink_status looks at the link itself, where a plain exists() would follow it and answer for
  // the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "service.json.tmp")));
  EXPECT_NE(slurp(folder / "service.json").find("other-token"), std::string::npos);
  ASSERT_EQ(::stat((folder / "service.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(ObsHandoffFiles, WhipAccessFromStatusAndDebugText) {
  // The status has the token first and the endpoint second, the reverse of WhipAccess, so copying
  // by position would swap them and fail the comparison.
  session::WhipTokenStatus status{std::string(kObsTestToken), "https://rooms.example.test/whip", core::Instant{}};
  auto access = WhipAccess::from_status(status);
  EXPECT_EQ(access, obs_test_access());
  auto text = debug_text(access);
  EXPECT_EQ(text, "WhipAccess { endpoint: \"https://rooms.example.test/whip\", token: \"***\" }");
  EXPECT_EQ(text.find(kObsTestToken), std::string::npos);
}

// ---- finding OBS, its process and its version ----

TEST(ObsHandoffSystem, ConfigFolder) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<fs::path> home;
    std::optional<fs::path> expected;
  };
  // The first value counts only as an absolute path: an empty or relative one falls back to
  // .config in the home folder. An absolute one needs no home, and with neither there is no
  // folder.
  const Case cases[] = {
      {"/x/config", "/home/u", "/x/config/obs-studio"},
      {"", "/home/u", "/home/u/.config/obs-studio"},
      {"relative/config", "/home/u", "/home/u/.config/obs-studio"},
      {std::nullopt, "/home/u", "/home/u/.config/obs-studio"},
      {"/x/config", std::nullopt, "/x/config/obs-studio"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(obs_config_folder(c.xdg, c.home), c.expected) << c.xdg.value_or("<unset>");
  }
}

TEST(ObsHandoffSystem, FindsTheFirstExecutableObsOnAbsolutePathEntries) {
  test::TempDir dir;
  const fs::path plain = dir.path() / "plain";       // obs not executable
  const fs::path folder = dir.path() / "folder";     // obs is a folder
  const fs::path first = dir.path() / "first";
  const fs::path second = dir.path() / "second";
  for (const auto& f : {plain, folder, first, second}) fs::create_directories(f);
  obs_write_file(plain / "obs", "#!/bin/sh\n");
  // A folder normally has the execute permission too, so testing that alone would take this one
  // for a program.
  fs::create_directories(folder / "obs");
  obs_script(first, "");
  obs_script(second, "");

  ObsSystem system;
  // The "::" makes an empty entry and "relative" is no absolute path; neither may end the search
  // before it reaches first. Of the two good folders the earlier one wins.
  system.path = plain.string() + "::relative:" + folder.string() + ":" + first.string() + ":" + second.string();
  EXPECT_EQ(find_obs_install(system), first / "obs");
  system.path = plain.string() + ":" + folder.string();
  EXPECT_FALSE(find_obs_install(system));
  // An unset PATH finds nothing, just like one without a usable obs.
  system.path.reset();
  EXPECT_FALSE(find_obs_install(system));
  // Looks in one given folder and returns the full path of the program, without going through
  // PATH.
  EXPECT_EQ(obs_executable_exists(second), second / "obs");
  EXPECT_FALSE(obs_executable_exists(plain));
}

TEST(ObsHandoffSystem, ProcessScanMatchesNameIgnoringCase) {
  test::TempDir dir;
  auto proc_entry = [&](const std::string& name, std::optional<std::string> comm) {
    fs::create_directories(dir.path() / name);
    if (comm) obs_write_file(dir.path() / name / "comm", *comm);
  };
  // Linux ends comm with a newline, so the scan has to leave that out when it compares names.
  proc_entry("1", "systemd\n");
  proc_entry("12", std::nullopt);         // gone while scanning: no comm
  fs::create_directories(dir.path() / "13" / "comm");  // unreadable as text
  proc_entry("self", "obs\n");            // not a process id
  // The whole name has to match; starting with "obs" is not enough.
  proc_entry("20", "obs-helper\n");
  EXPECT_FALSE(is_process_running(dir.path()));
  proc_entry("4242", "OBS\n");
  EXPECT_TRUE(is_process_running(dir.path()));
  // A process folder that does not exist means no process found, not an error.
  EXPECT_FALSE(is_process_running(dir.path() / "missing"));
}

TEST(ObsHandoffSystem, ParsesTheFirstVersionTriple) {
  struct Case {
    std::string_view output;
    std::optional<ObsVersion> expected;
  };
  // "2023.1" has only two numbers, so the search moves on to 31.0.0 and drops the fourth part. A
  // number too large for 32 bits gives no version, just as a text without a triple does.
  const Case cases[] = {
      {"OBS Studio - 29.0.2-1\n", ObsVersion{29, 0, 2}},
      {"OBS Studio - 30.2.3 (linux)\n", ObsVersion{30, 2, 3}},
      {"built 2023.1 then 31.0.0.1", ObsVersion{31, 0, 0}},
      {"OBS Studio - 30.1", std::nullopt},
      {"OBS Studio - 99999999999.0.0", std::nullopt},
      {"garbage", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_obs_version(c.output), c.expected) << c.output;
}

// Processes whose command line names `marker`.
// A /proc file's text; empty when its process ended while it was read (the read fails with ESRCH).
std::string proc_text(const fs::path& p) {
  try {
    return slurp(p);
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

std::vector<int> obs_processes_naming(const std::string& marker) {
  std::vector<int> found;
  // With an error code, a /proc that cannot be opened gives an empty range instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    // Only names made of digits are process ids, which also means that stoi below gets nothing but
    // digits.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that has ended but was not reaped has an empty cmdline, so it is not found here;
    // obs_zombie_children() looks for those.
    if (proc_text(entry.path() / "cmdline").find(marker) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

TEST(ObsHandoffSystem, VersionFromScriptsNamedObs) {
  test::TempDir dir;
  auto system = obs_test_system(dir.path());
  EXPECT_FALSE(obs_version(system));  // no obs on PATH

  // Prints only if the first argument is --version, so a parsed result also proves how the program
  // was called.
  obs_script(dir.path(), "[ \"$1\" = --version ] && echo 'OBS Studio - 29.0.2-1'\n");
  EXPECT_EQ(obs_version(system), (ObsVersion{29, 0, 2}));

  // Output on both streams but no number triple in it: the program ran, yet the version stays
  // unknown.
  obs_script(dir.path(), "echo 'no version here'; echo 'nor here' >&2\n");
  EXPECT_FALSE(obs_version(system));

  // Never exits: given up at the limit, and nothing of it is left running.
  fs::copy_file("/usr/bin/sleep", dir.path() / "obs-sleeper");
  // The copy's path lies in the temporary folder, so its command line can be found without
  // matching other sleeps. exec puts it in the shell's place under the same process id, so
  // stopping that process stops the sleep.
  obs_script(dir.path(), "exec \"" + (dir.path() / "obs-sleeper").string() + "\" 1000\n");
  // The sleep would last 1000 s, so a short limit keeps the test quick.
  system.version_limit = std::chrono::milliseconds(300);
  EXPECT_FALSE(obs_version(system));
  EXPECT_TRUE(obs_processes_naming(dir.path().string()).empty());
}

TEST(ObsHandoffSystem, BoundedRunKeepsAtMostTheLimit) {
  test::TempDir dir;
  auto program = obs_script(dir.path(), "head -c 10000 /dev/zero | tr '\\0' x\n");
  // The script writes 10000 bytes and 4096 are kept. Going over the size limit is no error: the
  // run succeeds with the first part of the output.
  auto out = platform::run_bounded({program, {"obs"}, {}}, platform::RunLimits{std::chrono::milliseconds(5000), 4096});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, std::string(4096, 'x'));
  EXPECT_TRUE(obs_processes_naming(dir.path().string()).empty());
}

// ---- the hand-off ----

class ObsHandoff : public ::testing::Test {
protected:
  test::TempDir dir;
  RecordingSpawner spawner;
  // Built from dir, which therefore has to stay declared above it.
  ObsSystem system = obs_test_system(dir.path());

  // Hand-offs go to the recorder unless a test puts another spawner here, as the real spawn test
  // does.
  void SetUp() override { system.spawner = &spawner; }
};

TEST_F(ObsHandoff, NotFoundWithoutObsOnPath) {
  // The folder on PATH exists but holds no obs until a test puts one there.
  auto r = hand_off_to_obs(obs_test_access(), obs_plain_profile(), system);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ObsHandoffError::Kind::NotFound);
  EXPECT_EQ(r.error().to_string(), "OBS Studio não encontrado neste computador");
  EXPECT_TRUE(spawner.started.empty());
}

TEST_F(ObsHandoff, RunningObsIsRefused) {
  // A real process named "obs": a copy of sleep under that name, found on PATH as OBS too.
  fs::copy_file("/usr/bin/sleep", dir.path() / "obs");
  // Linux takes a process's name from the file it runs, not from arg0, so the copy itself has to
  // be called obs.
  std::string program = (dir.path() / "obs").string();
  // posix_spawn takes pointers to non-const char, so the arguments are arrays, not string
  // literals, and a null pointer ends the list.
  char arg0[] = "obs";
  char arg1[] = "1000";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  // Its name is set by the exec; until then it is this program's.
  for (int i = 0; i < 500 && slurp("/proc/" + std::to_string(pid) + "/comm") != "obs\n"; ++i) ::usleep(10'000);
  // The child can only be found in the real /proc, so the empty folder is replaced for this test.
  system.proc_folder = "/proc";

  // The result is kept and the child killed and reaped before the first ASSERT, which returns on
  // failure and would leave the child running.
  auto r = hand_off_to_obs(obs_test_access(), obs_plain_profile(), system);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ObsHandoffError::Kind::Running);
  EXPECT_EQ(r.error().to_string(), "feche o OBS antes: ele regrava o perfil ao sair");
  // The refusal has to come before any write, since a running OBS would save its own profile over
  // the new one when it exits.
  EXPECT_FALSE(fs::exists(*system.config_folder));
  EXPECT_TRUE(spawner.started.empty());
}

TEST_F(ObsHandoff, ConfigFailures) {
  // OBS has to be found first, or the hand-off would end with NotFound and never reach the
  // settings folder.
  obs_script(dir.path(), "");
  // No home at all.
  auto no_home = system;
  // Changes a copy, so that system still has its folder for the second half.
  no_home.config_folder.reset();
  auto r = hand_off_to_obs(obs_test_access(), obs_plain_profile(), no_home);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ObsHandoffError::Kind::Config);
  EXPECT_EQ(r.error().to_string(), "pasta de configuração do OBS: XDG_CONFIG_HOME ausente");

  // A file where the folder should be (permissions would not stop root).
  fs::create_directories(system.config_folder->parent_path());
  // A plain file now sits at the path of the settings folder, so creating the folders below it
  // fails for any user.
  obs_write_file(*system.config_folder, "not a folder");
  r = hand_off_to_obs(obs_test_access(), obs_plain_profile(), system);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ObsHandoffError::Kind::Config);
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves open
  // the rest of the text, such as a path that changes from run to run.
  EXPECT_EQ(r.error().to_string().rfind("pasta de configuração do OBS: create folder ", 0), 0u) << r.error().to_string();
  EXPECT_NE(r.error().text.find("Not a directory"), std::string::npos) << r.error().text;
  // Covers both halves: without a written profile OBS must not be started.
  EXPECT_TRUE(spawner.started.empty());
}

TEST_F(ObsHandoff, LaunchFailureCarriesTheSystemText) {
  // The script is only there to be found; the start goes to the recorder, which answers with the
  // error set below.
  obs_script(dir.path(), "");
  spawner.start_error = "Failed to execute child process (Permission denied)";
  auto r = hand_off_to_obs(obs_test_access(), obs_plain_profile(), system);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ObsHandoffError::Kind::Launch);
  EXPECT_EQ(r.error().to_string(), "não consegui abrir o OBS: Failed to execute child process (Permission denied)");
}

TEST_F(ObsHandoff, SuccessStartsObsWithTheProfileAndLogsNoToken) {
  auto executable = obs_script(dir.path(), "");
  // Has to exist before the hand-off, so that records from both runs are caught.
  core::log::Capture log;
  auto r = hand_off_to_obs(obs_test_access(), obs_plain_profile(), system);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(spawner.started.size(), 1u);
  EXPECT_EQ(spawner.started[0].program, executable);
  // The program is given by its full path, while the first argument is the bare name. The profile
  // name is that of the folder just written.
  EXPECT_EQ(spawner.started[0].argv, (std::vector<std::string>{"obs", "--profile", "Tavimo", "--startstreaming"}));
  EXPECT_EQ(spawner.started[0].working_folder, dir.path());

  const fs::path profile = *system.config_folder / "basic" / "profiles" / "Tavimo";
  struct stat st {};
  ASSERT_EQ(::stat((profile / "service.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The token must be in the file, so its absence from the log does not come from its never having
  // been used.
  EXPECT_NE(slurp(profile / "service.json").find(kObsTestToken), std::string::npos);

  // A failing run as well, so the warning's fields are looked at too.
  spawner.start_error = "boom";
  EXPECT_FALSE(hand_off_to_obs(obs_test_access(), obs_plain_profile(), system));
  auto records = log.records();
  // Without any record the loop below would pass with nothing checked.
  EXPECT_FALSE(records.empty());
  for (const auto& rec : records) {
    EXPECT_EQ(rec.message.find(kObsTestToken), std::string::npos) << rec.message;
    // The fields are kept apart from the message, so a token could be in either and both are
    // searched.
    for (const auto& [name, value] : rec.fields) EXPECT_EQ(value.find(kObsTestToken), std::string::npos) << name;
  }
}

// Children of this process that are zombies.
std::vector<int> obs_zombie_children() {
  std::vector<int> found;
  std::error_code ec;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    if (entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = proc_text(entry.path() / "stat");
    // A process name may itself contain spaces and brackets, so the last ")" marks where the fixed
    // fields begin.
    auto close = stat.rfind(')');
    // Skips the empty text of a process that is gone and keeps the index and substr below in
    // range. In "7 (obs) Z 5 ..." the bracket is at 6, the state at 8 and the parent's id starts
    // at 10.
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    // "pid (comm) S ppid ..."
    char state = stat[close + 2];
    std::string rest = stat.substr(close + 4);
    // The parent's id has to be this process. stoi reads the leading digits of the line and stops
    // at the space, which gives the child's own id.
    if (state == 'Z' && rest.substr(0, rest.find(' ')) == self) found.push_back(std::stoi(stat));
  }
  return found;
}

TEST_F(ObsHandoff, RealSpawnReturnsAtOnceAndLeavesNoZombie) {
  // Replaces the recorder, so this test starts a real process.
  system.spawner = &platform::system_spawner();
  const fs::path fifo = dir.path() / "released";
  // Opening a pipe like this for writing blocks until a reader opens it, which holds the script at
  // its last line.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string d = dir.path().string();
  // Records what it was given, then blocks until the test reads the pipe: the hand-off must not wait for it.
  obs_script(dir.path(), "printf '%s\\n' \"$0\" \"$@\" > \"" + d + "/args\"\npwd > \"" + d + "/cwd\"\necho done > \"" +
                             fifo.string() + "\"\n");
  auto r = hand_off_to_obs(obs_test_access(), obs_plain_profile(), system);
  ASSERT_TRUE(r) << r.error().to_string();
  // The script cannot have ended yet, as nobody reads the pipe. A zombie found now would come from
  // the starting itself.
  EXPECT_TRUE(obs_zombie_children().empty());

  // A non-blocking open returns at once even with no writer there; a blocking one would hang the
  // test if the script never got that far.
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  std::string got;
  // At most 100 rounds of up to 100 ms each. Until the line arrives, read gives 0 while no writer
  // has the pipe open and -1 while one has sent nothing; both just mean another round.
  for (int i = 0; i < 100 && got.find('\n') == std::string::npos; ++i) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 100);
    char buffer[16];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(got, "done\n");
  // Once the script has ended (a zombie names nothing), none of it may be left as our zombie.
  for (int i = 0; i < 500 && !obs_processes_naming(dir.path().string()).empty(); ++i) ::usleep(10'000);
  // For a "#!" script the kernel hands the shell the path of the file, so $0 is the full path and
  // not the bare "obs" that was passed as first argument.
  EXPECT_EQ(slurp(dir.path() / "args"), dir.path().string() + "/obs\n--profile\nTavimo\n--startstreaming\n");
  // The script ran in the folder that holds the executable, here the temporary folder.
  EXPECT_EQ(slurp(dir.path() / "cwd"), dir.path().string() + "\n");
  EXPECT_TRUE(obs_zombie_children().empty());
}

}  // namespace
}  // namespace tavimo::capture
