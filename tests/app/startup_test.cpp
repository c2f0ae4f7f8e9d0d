#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "app/args.hpp"
#include "app/switches.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tavimo;
namespace fs = std::filesystem;

TEST(Startup, ConsoleRunAndUpdatedTable) {
  using V = std::vector<std::string>;
  struct Row {
    V args;
    bool console;
    bool relaunched;
    V rest;
  } rows[] = {
      {{}, false, false, {}},
      {{"--updated"}, false, true, {}},
      {{"--updated", "--dry-run"}, false, true, {"--dry-run"}},
      {{"--updated", "tavimo://join?server=x&room=y"}, false, true, {"tavimo://join?server=x&room=y"}},
      {{"--nope"}, true, false, {"--nope"}},
      {{"--"}, true, false, {"--"}},
      {{"-"}, false, false, {"-"}},
      {{"-v"}, false, false, {"-v"}},
      {{"tavimo://join"}, false, false, {"tavimo://join"}},
  };
  for (const auto& r : rows) {
    auto l = app::classify_args(r.args);
    EXPECT_EQ(l.console, r.console) << ::testing::PrintToString(r.args);
    EXPECT_EQ(l.relaunched, r.relaunched) << ::testing::PrintToString(r.args);
    EXPECT_EQ(l.args, r.rest);
  }
}

TEST(Startup, SwitchesMatchExactly) {
  EXPECT_TRUE(app::is_switch("--dry-run"));
  EXPECT_FALSE(app::is_switch("--Dry-run"));
  EXPECT_FALSE(app::is_switch("--dry-run "));
  EXPECT_FALSE(app::is_switch("--updated"));
}

TEST(Startup, LinkTokenIsMaskedInTheLoggedArguments) {
  EXPECT_EQ(app::args_log_text({"tavimo://join?server=wss%3A%2F%2Fh&room=c1&token=v3.1.2.3.4.5.6", "x y"}),
            R"(["tavimo://join?server=wss%3A%2F%2Fh&room=c1&token=***", "x y"])");
  EXPECT_EQ(app::args_log_text({"tavimo://join?token=abc&room=c1"}), R"(["tavimo://join?token=***&room=c1"])");
  EXPECT_EQ(app::args_log_text({"--token=abc"}), R"(["--token=abc"])");
}

TEST(Startup, TokenMaskingReadsLinksAsTheProgramDoes) {
  struct Case {
    std::string arg, logged;
  } cases[] = {
      {"tavimo://join?room=c1&tok%65n=segredo", R"("tavimo://join?room=c1&tok%65n=***")"},
      {"tavimo://join?%74%6F%6B%65%6E=segredo", R"("tavimo://join?%74%6F%6B%65%6E=***")"},
      {"TAVIMO://join?token=segredo", R"("TAVIMO://join?token=***")"},
      {"TaViMo://join?token=segredo&room=r", R"("TaViMo://join?token=***&room=r")"},
      {"  \t tavimo://join?token=segredo  ", R"("tavimo://join?token=***")"},
      {"tavimo://join?to\tken=segredo", R"("tavimo://join?token=***")"},  // tabs vanish when read
      {"tavimo://join?token=a&token=segredo", R"("tavimo://join?token=***&token=***")"},
      {"tavimo://join?token=segredo#frag", R"("tavimo://join?token=***#frag")"},
      {"tavimo://user:segredo@join?room=r", R"("tavimo://***@join?room=r")"},
      {"tavimo://join?token+=x&tokens=y", R"("tavimo://join?token+=x&tokens=y")"},  // other names
      {"https://user:segredo@h/latest.json", R"("https://***@h/latest.json")"},
      {"--watch", R"("--watch")"},
  };
  for (const auto& c : cases) {
    std::string logged = app::args_log_text({c.arg});
    EXPECT_EQ(logged, "[" + c.logged + "]") << c.arg;
    EXPECT_EQ(logged.find("segredo"), std::string::npos) << c.arg;
  }
}

TEST(Startup, PluginFolderChoice) {
  test::TempDir dir;
  fs::path appdir = dir.path() / "AppDir";
  fs::path exe_dir = dir.path() / "bin";
  EXPECT_FALSE(app::choose_plugin_dir(appdir.string(), exe_dir));
  fs::create_directories(exe_dir / "gstreamer/lib/gstreamer-1.0");
  EXPECT_EQ(app::choose_plugin_dir(appdir.string(), exe_dir), exe_dir / "gstreamer/lib/gstreamer-1.0");
  fs::create_directories(appdir / "usr/lib/x86_64-linux-gnu/gstreamer-1.0");
  EXPECT_EQ(app::choose_plugin_dir(appdir.string(), exe_dir), appdir / "usr/lib/x86_64-linux-gnu/gstreamer-1.0");
  fs::create_directories(appdir / "usr/lib/gstreamer-1.0");
  EXPECT_EQ(app::choose_plugin_dir(appdir.string(), exe_dir), appdir / "usr/lib/gstreamer-1.0");
  EXPECT_EQ(app::choose_plugin_dir(std::nullopt, exe_dir), exe_dir / "gstreamer/lib/gstreamer-1.0");
}

TEST(Args, ParserTable) {
  struct Row {
    const char* text;
    std::optional<std::uint64_t> u64;
    std::optional<std::uint32_t> u32;
  } rows[] = {
      {"5", 5, 5},
      {"+5", 5, 5},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {"1a", std::nullopt, std::nullopt},
      {"4294967296", 4294967296ull, std::nullopt},
      {"18446744073709551615", 18446744073709551615ull, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(app::parse_u64_arg(r.text), r.u64) << r.text;
    EXPECT_EQ(app::parse_u32_arg(r.text), r.u32) << r.text;
    EXPECT_EQ(app::parse_u32_arg_strict(r.text).has_value(), r.u32.has_value()) << r.text;
  }
  EXPECT_EQ(app::lowercase_arg("AbÇ-Z"), "abÇ-z");
  EXPECT_EQ(app::optional_text_arg(std::string("-")), std::nullopt);
  EXPECT_EQ(app::optional_text_arg(std::string("")), std::nullopt);
  EXPECT_EQ(app::optional_text_arg(std::string("x")), "x");
  EXPECT_EQ(app::default_server_arg().size(), 25u);
  EXPECT_TRUE(app::default_server_arg().starts_with("wss://"));
}

namespace {

struct Run {
  int status;
  std::string out;
};

// Runs the built program with a private HOME so no log lands in the real one.
Run run_startup(const std::string& args, const fs::path& home, const std::string& env = "") {
  // Without a display unless the case names one: the report then lists no monitor.
  std::string cmd = "env -u DISPLAY " + env + " HOME=" + home.string() + " XDG_RUNTIME_DIR=" + home.string() +
                    " XDG_DATA_HOME=" + (home / "data").string() + " XDG_CONFIG_HOME=" + (home / "config").string() +
                    " NO_COLOR=1 " TAVIMO_APP_BINARY " " + args + " 2>" + (home / "stderr").string();
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = pclose(p);
  return {WEXITSTATUS(status), out};
}

}  // namespace

TEST(Program, VersionAndDryRun) {
  test::TempDir home;
  auto v = run_startup("--version", home.path());
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "tavimo-app 0.8.5\n");
  EXPECT_FALSE(fs::exists(home.path() / "data/tavimo-app/logs")) << "a console run writes no log file";

  auto d = run_startup("--dry-run", home.path());
  EXPECT_EQ(d.status, 0);
  for (const char* line : {"  ximagesrc: ok\n", "  videoconvertscale: ok\n", "  videoconvert: ok\n", "  appsrc: ok\n",
                           "codificadores:\n  H.264: x264enc (software) · 8 bits\n  H.265: x265enc (software) · 8 bits\n"
                           "  VP9: vp9enc (software) · 8 bits\nelementos de áudio:\n",
                           "telas: (nenhuma)\n", "pipeline: sem monitor ou sem codificador\n",
                           "decodificadores:\n  H.264: avdec_h264 (software) · 8 bits\n"})
    EXPECT_NE(d.out.find(line), std::string::npos) << line << d.out;
  // Sound plays through PulseAudio when a server answers, else it is consumed on the clock.
  EXPECT_TRUE(d.out.find("  pulsesink: ok\n") != std::string::npos || d.out.find("  fakesink: ok\n") != std::string::npos)
      << d.out;
  EXPECT_EQ(d.out.rfind("fontes:\nelementos obrigatórios:\n", 0), 0u) << d.out;
}

TEST(Program, WindowRunWritesItsLogFileAndUnknownSwitchIsNoSwitch) {
  test::TempDir home;
  auto w = run_startup("--Version", home.path());
  EXPECT_EQ(w.status, 1) << "no display for the window";
  EXPECT_FALSE(fs::exists(home.path() / "data/tavimo-app/logs")) << "a '--' argument is a console run";
  auto plain = run_startup("", home.path(), "TAVIMO_VSYNC=1");
  EXPECT_EQ(plain.status, 1);
  ASSERT_TRUE(fs::exists(home.path() / "data/tavimo-app/logs"));
  int files = 0;
  for (auto& e : fs::directory_iterator(home.path() / "data/tavimo-app/logs")) {
    ++files;
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("tavimo-app iniciado version=0.8.5"), std::string::npos) << text;
    EXPECT_NE(text.find("modo de apresentação vsync=true"), std::string::npos) << text;
    EXPECT_EQ(text.find("ícone da janela indisponível"), std::string::npos) << "the embedded icon decodes";
  }
  EXPECT_EQ(files, 1);
}
