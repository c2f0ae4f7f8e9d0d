// Our audio receive pipeline plays into a PulseAudio server: a headless server with a null sink,
// started on a private socket, shows our stream among its sink inputs.
#include <fcntl.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/decode/receive_element_profile.hpp"
#include "app/decode/receive_pipeline.hpp"
#include "tests/support/component.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace tavimo::decode {
namespace {

bool have_element(const char* name) {
  GstElementFactory* f = gst_element_factory_find(name);
  if (!f) return false;
  gst_object_unref(f);
  return true;
}

// Runs a program with an argument vector and the given extra environment; its standard output.
std::string run(const std::vector<std::string>& args, pid_t* keep = nullptr, const std::vector<std::string>& env = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (keep) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  if (rc == 0 && !keep) {
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    waitpid(pid, nullptr, 0);
  }
  close(out[0]);
  if (keep) *keep = rc == 0 ? pid : 0;
  return text;
}

TEST(PulseAudioSink, OurStreamIsASinkInputOfTheServer) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_program("pulseaudio") && testing::have_program("pactl"),
                           "pulseaudio and pactl");
  gst_init(nullptr, nullptr);
  TAVIMO_REQUIRE_COMPONENT(have_element("pulsesink") && have_element("opusenc"), "pulsesink and opusenc");
  test::TempDir dir;
  const std::string socket = (dir.path() / "native").string();
  pid_t server = 0;
  run({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
       "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1", "-L",
       "module-null-sink sink_name=tavimo_null"},
      &server, {"HOME=" + dir.path().string(), "XDG_RUNTIME_DIR=" + dir.path().string()});
  ASSERT_NE(server, 0);
  setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = pulse_server_answers();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds{50});
  }
  ASSERT_TRUE(up);
  EXPECT_EQ(linux_receive_profile().audio_sink, "pulsesink");

  // Two seconds of Opus, recorded in memory.
  std::vector<std::vector<std::uint8_t>> packets;
  GstElement* sender = gst_parse_launch(
      "audiotestsrc num-buffers=100 samplesperbuffer=960 ! audio/x-raw,rate=48000,channels=2 ! opusenc ! "
      "rtpopuspay pt=111 ! appsink name=out sync=false",
      nullptr);
  GstElement* out = gst_bin_get_by_name(GST_BIN(sender), "out");
  gst_element_set_state(sender, GST_STATE_PLAYING);
  while (GstSample* s = gst_app_sink_pull_sample(GST_APP_SINK(out))) {
    GstMapInfo map;
    GstBuffer* b = gst_sample_get_buffer(s);
    if (gst_buffer_map(b, &map, GST_MAP_READ)) {
      packets.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(b, &map);
    }
    gst_sample_unref(s);
  }
  gst_element_set_state(sender, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(sender);

  std::string inputs;
  {
    LegClock clock(true);
    auto audio = start_audio_receive_pipeline(111, clock);
    ASSERT_TRUE(audio) << audio.error().text();
    for (const auto& p : packets) {
      gst_app_src_push_buffer(GST_APP_SRC(audio->source), gst_buffer_new_memdup(p.data(), p.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds{10});
      if (inputs.empty() && &p == &packets[50])
        inputs = run({"pactl", "list", "short", "sink-inputs"}, nullptr, {"PULSE_SERVER=unix:" + socket});
    }
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  EXPECT_FALSE(inputs.empty()) << "no sink input on the server";
}

}  // namespace
}  // namespace tavimo::decode
