#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "media/png_reader.hpp"
#include "testing/demo/child_process.hpp"
#include "testing/demo/demo.hpp"
#include "testing/demo/x_screen.hpp"
#include "tests/support/component.hpp"

namespace tavimo::demo {
namespace {

struct DemoOutput {
  int status = -1;
  std::vector<std::string> lines;
};

DemoOutput run_demo_process(std::vector<std::string> args, const Environment& env) {
  DemoOutput out;
  std::mutex mutex;
  args.insert(args.begin(), "tavimo-demo");
  auto child = ChildProcess::start(TAVIMO_DEMO_BINARY, args, env, [&](std::string_view line) {
    std::lock_guard lock(mutex);
    out.lines.emplace_back(line);
  });
  EXPECT_TRUE(child.has_value());
  if (!child) return out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!(*child)->poll() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  out.status = (*child)->stop();
  return out;
}

// The pids the demo reported for its children ("tavimo-demo: … pid N").
std::vector<pid_t> child_pids(const std::vector<std::string>& lines) {
  std::vector<pid_t> pids;
  for (const auto& l : lines) {
    const auto at = l.find(" pid ");
    if (!l.starts_with("tavimo-demo: ") || at == std::string::npos) continue;
    pids.push_back(static_cast<pid_t>(std::stol(l.substr(at + 5))));
  }
  return pids;
}

std::optional<std::filesystem::path> private_folder(const std::vector<std::string>& lines) {
  for (const auto& l : lines)
    if (l.starts_with("tavimo-demo: private folder ")) return std::filesystem::path(l.substr(28));
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The glass-to-glass line is the last one.
void expect_measured(const DemoOutput& out, const std::string& text) {
  // "glass-to-glass p50=A ms p95=B ms (n=N), frames received F"
  std::istringstream last(out.lines.back());
  std::string head, p50, ms1, p95, ms2, n, frames, received;
  std::uint64_t count = 0;
  last >> head >> p50 >> ms1 >> p95 >> ms2 >> n >> frames >> received >> count;
  ASSERT_EQ(head, "glass-to-glass") << text;
  EXPECT_TRUE(p50.starts_with("p50=") && p95.starts_with("p95=") && ms1 == "ms" && ms2 == "ms") << out.lines.back();
  ASSERT_TRUE(n.starts_with("(n=") && n.ends_with("),")) << out.lines.back();
  EXPECT_GT(std::stoul(n.substr(3)), 0u);
  EXPECT_EQ(frames + " " + received, "frames received");
  EXPECT_GT(count, 0u);
}

void expect_all_gone(const DemoOutput& out, std::size_t children, const std::string& text) {
  const auto pids = child_pids(out.lines);
  EXPECT_EQ(pids.size(), children) << text;
  for (pid_t pid : pids) EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << pid;
  const auto folder = private_folder(out.lines);
  ASSERT_TRUE(folder.has_value());
  EXPECT_FALSE(std::filesystem::exists(*folder));
}

// The demo's children never see this test's display.
Environment without_display() {
  Environment env;
  for (auto& entry : environment_with({}))
    if (!entry.starts_with("DISPLAY=")) env.push_back(entry);
  return env;
}

bool near(std::array<std::uint8_t, 3> pixel, const std::uint8_t (&rgb)[3], int tolerance = 40) {
  for (std::size_t i = 0; i < 3; ++i)
    if (std::abs(int{pixel[i]} - int{rgb[i]}) > tolerance) return false;
  return true;
}

TEST(DemoRun, WindowShowsTheStream) {
  TAVIMO_REQUIRE_COMPONENT(find_program("Xvfb"), "Xvfb");
  const auto png = std::filesystem::temp_directory_path() / ("demo-run-window-" + std::to_string(getpid()) + ".png");
  std::filesystem::remove(png);
  const auto out = run_demo_process({"5", "--screenshot", png.string()}, without_display());
  const auto text = joined(out.lines);
  ASSERT_FALSE(out.lines.empty());
  EXPECT_EQ(out.status, 0) << text;
  expect_measured(out, text);
  // The screenshot's path on its own line, just before the glass-to-glass line.
  ASSERT_GE(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[out.lines.size() - 2], png.string()) << text;
  EXPECT_NE(text.find("window | "), std::string::npos) << text;
  std::ifstream file(png, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto picture = media::decode_icon_png(bytes);
  ASSERT_TRUE(picture.has_value()) << text;
  EXPECT_EQ(picture->width, 1280u);
  EXPECT_EQ(picture->height, 720u);
  Picture shot{picture->width, picture->height, picture->rgba};
  // The window's chrome: the participant list along the left edge and the control bar along the bottom
  // are the window's own colours, never the pattern's.
  for (auto [x, y] : {std::pair{20u, 100u}, {20u, 360u}, {20u, 620u}, {160u, 500u}, {640u, 640u}, {1000u, 700u}}) {
    EXPECT_FALSE(near(shot.at(x, y), TestPattern::kBackground)) << x << "," << y;
    EXPECT_FALSE(near(shot.at(x, y), TestPattern::kShape)) << x << "," << y;
  }
  if (kWatchButton) {
    // The stream area: the pattern's moving shape somewhere, its background elsewhere.
    std::uint64_t shape = 0, background = 0;
    for (std::uint32_t y = 0; y < shot.height; y += 2)
      for (std::uint32_t x = 0; x < shot.width; x += 2) {
        shape += near(shot.at(x, y), TestPattern::kShape);
        background += near(shot.at(x, y), TestPattern::kBackground);
      }
    EXPECT_GT(shape, 200u);
    EXPECT_GT(background, 2000u);
    EXPECT_TRUE(window_shows_pattern(shot));
    // The stage's top right, clear of the clock, the counter and the square, is the pattern's background.
    EXPECT_TRUE(near(shot.at(1200, 100), TestPattern::kBackground));
  }
  std::filesystem::remove(png);
  expect_all_gone(out, 5, text);
}

TEST(DemoRun, PublishesWatchesAndMeasures) {
  TAVIMO_REQUIRE_COMPONENT(find_program("Xvfb"), "Xvfb");
  std::filesystem::remove("tavimo-demo-window.png");
  const auto began = std::chrono::steady_clock::now();
  const auto out = run_demo_process({"--headless", "3"}, environment_with({}));
  const auto took = std::chrono::steady_clock::now() - began;
  const auto text = joined(out.lines);
  ASSERT_FALSE(out.lines.empty());
  EXPECT_EQ(out.status, 0) << text;
  expect_measured(out, text);
  // Without the window: no window process and no screenshot.
  EXPECT_EQ(text.find("window pid"), std::string::npos) << text;
  EXPECT_EQ(text.find("window | "), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists("tavimo-demo-window.png"));
  EXPECT_NE(text.find("publisher | resumo: rota="), std::string::npos) << text;
  EXPECT_NE(text.find("viewer | resumo: estado=Playing"), std::string::npos) << text;
  // As a newcomer sees it: plain lines on a pipe, one per event, named members, an end soon after the run,
  // and a picture to look at.
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  std::size_t joined_lines = 0;
  for (const auto& l : out.lines)
    if (l.starts_with("viewer | ") && l.find("na sala como Espectador (") != std::string::npos) ++joined_lines;
  EXPECT_EQ(joined_lines, 1u) << text;
  EXPECT_NE(text.find("na sala como Publicador ("), std::string::npos) << text;
  // A shutdown that hangs shows here; the margin is for a loaded sanitizer build, not a speed goal.
  EXPECT_LT(took, std::chrono::seconds(3 + 20)) << text;
  std::optional<std::filesystem::path> png;
  for (const auto& l : out.lines)
    if (l.starts_with("tavimo-demo: last frame ")) png = std::filesystem::path(l.substr(24));
  ASSERT_TRUE(png.has_value()) << text;
  EXPECT_GT(std::filesystem::file_size(*png), 1000u);
  std::filesystem::remove_all(png->parent_path());
  // Every child (Xvfb, publisher, viewer) is gone, and so is the private folder.
  expect_all_gone(out, 3, text);
}

TEST(DemoRun, WithoutXvfbOnThePath) {
  const auto out = run_demo_process({"3"}, environment_with({"PATH=/nonexistent"}));
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.lines, std::vector<std::string>{"tavimo-demo: Xvfb not found (scripts/setup installs it)"});
}

}  // namespace
}  // namespace tavimo::demo
