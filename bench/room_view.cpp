// The room view on EGL without a window: a headless App at 1280 x 720 in a room of 20 members watching 4
// streams (1280 x 720 Rgba8 frames in their slots, unchanged after the first frame, so nothing is uploaded),
// with the program's panels. Per frame, the UI thread's CPU time for the shell's path: App::update, the end of
// the ImGui frame and the painter's renderer calls up to glFlush, in ms. The anchor, in the same run: an empty
// ImGui frame through the same path. glFinish is timed apart. Goal: under 4 ms per room-view frame.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/cpu_time.hpp"
#include "app/decode/common/frame_slot.hpp"
#include "app/decode/gl_context.hpp"
#include "app/renderer/painter.hpp"
#include "app/ui/app.hpp"
#include "app/ui/panel_table.hpp"
#include "app/ui/room/room_panels.hpp"
#include "app/ui/transmit/transmit_panels.hpp"
#include "tests/app/ui/support/frames.hpp"
#include "tests/app/ui/support/status_builder.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace {

using namespace tavimo;

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr int kMembers = 20;  // this one included
constexpr int kStreams = 4;
constexpr int kWarmup = 60;  // fonts are baked on first use: a few frames go by before the atlas settles
// Blocks switch between room and empty frames, so the first five after each switch are not
// counted.
constexpr int kBlockWarmup = 5;
constexpr int kFrames = 200;  // per block
constexpr int kRounds = 3;
// Step of the fixture's clock for each frame, about 60 frames per second. The loop itself does not
// wait for it.
constexpr auto kFrameInterval = std::chrono::microseconds(16'667);

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Members 2 to 20 are added beside session 1, and the first four of them, ids 2 to 5, each have a
// stream that is being watched. `slots` needs at least kStreams entries, where slot i belongs to
// stream i + 2.
session::SessionStatus room_status(const std::vector<std::shared_ptr<decode::FrameSlot>>& slots) {
  test::StatusBuilder b;
  b.in_room(1, "eu");
  for (int i = 2; i <= kMembers; ++i) b.member(static_cast<std::uint64_t>(i), "membro " + std::to_string(i));
  for (auto& m : b.edit().members) {
    m.client = protocol::ClientKind::App;
    m.platform = "linux";
    m.version = "1.4.2";
  }
  for (int i = 0; i < kStreams; ++i) {
    const auto id = static_cast<std::uint64_t>(i + 2);
    b.stream(id).watching(id, "membro " + std::to_string(id), 6'200'000);
    // Taken anew for each stream, because the next watching() call may move the entries.
    auto& w = b.edit().watching.back();
    w.state.value = session::ViewerState::Playing{};
    w.codec = "H.264";
    w.width = kWidth;
    w.height = kHeight;
    w.packets = 48'000;
    w.received_fps = w.decoded_fps = w.shown_fps = 60;
    w.rtt_ms = 18.5f;
    w.video_loss_pct = 0.1f;
    w.frame_slot = slots[static_cast<std::size_t>(i)];
  }
  // The builder turns into the SessionStatus here.
  return b;
}

// The times are sums while a block runs and means per frame once Bench::block returns; uploads
// stays a total.
struct Block {
  double cpu_ms = 0;     // UI thread CPU per frame up to glFlush
  double wall_ms = 0;    // the same span on the wall clock
  double finish_ms = 0;  // glFinish after it, wall clock
  std::size_t uploads = 0;
};

// Runs single frames and blocks of them. It owns neither the fixture nor the painter, so both must
// outlive it.
class Bench {
public:
  Bench(test::TestApp& fixture, renderer::Painter& painter) : fixture_(&fixture), painter_(&painter) {}

  // One frame as the window shell runs it; `room`: App::update draws, else the frame stays empty.
  void frame(bool room, Block* block) {
    // The clock moves before the timed span begins, so the app sees a new instant in every frame,
    // empty ones included.
    fixture_->clock().advance(kFrameInterval);
    ui::UiContext& ctx = fixture_->ui();
    app::App& app = fixture_->app();
    const double cpu0 = bench::cpu_ms(), wall0 = wall_ms();
    ui::RawInput input;
    input.pixels_per_point = 1.0f;
    input.framebuffer_size = {kWidth, kHeight};
    input.screen_rect = ui::Rect::from_size({0, 0}, {static_cast<float>(kWidth), static_cast<float>(kHeight)});
    input.focused = true;
    ui::ViewportInfo info;
    info.pixels_per_point = 1.0f;
    info.focused = true;
    info.inner_rect = input.screen_rect;
    // The hook has to come before begin_frame, which is handed the input by move.
    if (room) app.raw_input_hook(ctx, input);
    ctx.begin_frame(std::move(input), info);
    if (room) app.update(ctx);
    ui::FrameOutput out = ctx.end_frame();
    out.clear_color = app.clear_color();
    // Textures created plus textures patched in this frame. Streams whose frames do not change
    // should add nothing here.
    const std::size_t uploads = out.textures.additions.size() + out.textures.patches.size();
    painter_->paint(out);
    // Both clocks are read before glFinish, so the wait for the GPU lands in finish_ms and not in
    // the frame's own figures.
    const double cpu1 = bench::cpu_ms(), wall1 = wall_ms();
    glFinish();
    const double wall2 = wall_ms();
    // Done after the last clock reading, since walking the nodes and filling the set would
    // otherwise count as frame time. It comes before the check of `block`, so warm-up frames
    // contribute names too.
    if (room) record_placeholders(ctx);
    // Warm-up frames go through the whole path, glFinish included, and leave no figures.
    if (!block) return;
    block->cpu_ms += cpu1 - cpu0;
    block->wall_ms += wall1 - wall0;
    block->finish_ms += wall2 - wall1;
    block->uploads += uploads;
  }

  // Runs 5 uncounted frames, then 200 counted ones, and divides the three times by 200.
  Block block(bool room) {
    for (int i = 0; i < kBlockWarmup; ++i) frame(room, nullptr);
    Block b;
    for (int i = 0; i < kFrames; ++i) frame(room, &b);
    b.cpu_ms /= kFrames;
    b.wall_ms /= kFrames;
    b.finish_ms /= kFrames;
    return b;
  }

  const std::set<std::string>& placeholders() const { return placeholders_; }

private:
  // The label made for an empty name serves as the prefix, and what follows it in a node's label
  // is the panel's name. This needs the name to stand last in the label. The set keeps a name once
  // however many frames draw it.
  void record_placeholders(const ui::UiContext& ctx) {
    const std::string prefix = app::placeholder_label("");
    for (const auto& node : ctx.access().nodes)
      if (node.label.starts_with(prefix)) placeholders_.insert(node.label.substr(prefix.size()));
  }

  test::TestApp* fixture_;
  renderer::Painter* painter_;
  std::set<std::string> placeholders_;
};

// The table's entries the program's panels leave as placeholders.
std::string placeholder_entries(const app::PanelTable& t) {
  // Written out by hand: a new table entry is reported only once it is added here. An entry counts
  // as filled when it converts to true.
  const std::pair<const char*, bool> entries[] = {
      {"lobby_card", bool(t.lobby_card)},
      {"lobby_settings_strip", bool(t.lobby_settings_strip)},
      {"draw_watch_view", bool(t.draw_watch_view)},
      {"draw_control_bar", bool(t.draw_control_bar)},
      {"draw_control_menu", bool(t.draw_control_menu)},
      {"draw_filmstrip_tile", bool(t.draw_filmstrip_tile)},
      {"draw_host_panel", bool(t.draw_host_panel)},
      {"announce_control_requests", bool(t.announce_control_requests)},
      {"draw_stats_sheet", bool(t.draw_stats_sheet)},
      {"build_feed_summary", bool(t.build_feed_summary)},
      {"chip_label", bool(t.chip_label)},
      {"show_transmit_dialog", bool(t.show_transmit_dialog)},
      {"refresh_capture_sources", bool(t.refresh_capture_sources)},
      {"draw_transmit_dock", bool(t.draw_transmit_dock)},
      {"draw_floating_dock", bool(t.draw_floating_dock)},
      {"draw_preferences", bool(t.draw_preferences)},
      {"draw_obs_whip_panel", bool(t.draw_obs_whip_panel)},
      {"draw_mixer_window", bool(t.draw_mixer_window)},
      {"participants_list_frame", bool(t.participants_list_frame)},
  };
  std::string out;
  for (const auto& [name, filled] : entries)
    if (!filled) out += (out.empty() ? "" : ", ") + std::string(name);
  return out.empty() ? "none" : out;
}

}  // namespace

int main() {
  // Declared first and so destroyed last: the painter and the fixture below go away while the
  // context still exists.
  auto gl = decode::HeadlessGlContext::create();
  if (!gl) {
    std::fprintf(stderr, "room view: no GL context: %s\n", gl.error().c_str());
    return 1;
  }
  renderer::Painter painter(renderer::RendererConfig{}, core::system_clock());
  // An offscreen framebuffer takes the place of the window's surface, at the size each frame
  // reports in its input.
  auto surface = painter.set_surface([]() -> std::expected<std::unique_ptr<renderer::Surface>, std::string> {
    return std::make_unique<renderer::FboSurface>(std::vector{renderer::TextureFormat::Rgba8Unorm},
                                                  std::array<std::uint32_t, 2>{kWidth, kHeight});
  });
  const std::optional<renderer::GpuContext> gpu = painter.gpu_context();
  if (!surface || !gpu) {
    // When the surface is there, the missing part must be the GPU context; when both fail, the
    // surface's error is the one shown.
    std::fprintf(stderr, "room view: no painter: %s\n", surface ? "no GPU context" : surface.error().c_str());
    return 1;
  }

  test::TestAppOptions options;
  options.runner.size = {static_cast<float>(kWidth), static_cast<float>(kHeight)};
  options.fonts = true;
  // The program's panels, as its main fills them.
  options.panels = [](app::PanelTable& table) {
    ui::room::fill_room_panels(table);
    ui::transmit::fill_transmit_panels(table);
  };
  // Points into the local `gpu`, which is declared before the fixture and therefore outlives it.
  options.gpu = &*gpu;
  test::TestApp fixture(options);

  std::vector<std::shared_ptr<decode::FrameSlot>> slots;
  const std::uint32_t colours[kStreams] = {0x3060C0, 0xC06030, 0x30C060, 0xC0C030};
  for (int i = 0; i < kStreams; ++i) {
    slots.push_back(std::make_shared<decode::FrameSlot>());
    // Stored once and never again, so a slot has nothing new after its first frame has been taken.
    slots.back()->store(test::solid_rgba_frame(kWidth, kHeight, colours[i]), fixture.clock().now());
  }
  fixture.set_status(room_status(slots));

  Bench bench(fixture, painter);
  // The first frames bake fonts and upload the streams' pictures; they run here so that this work
  // stays out of the measured blocks.
  for (int i = 0; i < kWarmup; ++i) bench.frame(true, nullptr);
  // Read after the warm-up to leave its reads out. The difference taken later still covers the 5
  // uncounted frames of each block, so it spans 3 * 205 = 615 room frames, while the upload count
  // covers 600.
  const std::uint64_t reads_before = fixture->stream_textures.slot_reads;

  // Alternating blocks, so a warming or loaded machine does not favour one side.
  Block room, empty;
  for (int round = 0; round < kRounds; ++round) {
    const Block r = bench.block(true);
    const Block e = bench.block(false);
    // Blocks are equally long, so a third of each block's mean adds up to the mean over all 600
    // frames. Uploads are summed instead, so that a single one still shows.
    room.cpu_ms += r.cpu_ms / kRounds;
    room.wall_ms += r.wall_ms / kRounds;
    room.finish_ms += r.finish_ms / kRounds;
    room.uploads += r.uploads;
    empty.cpu_ms += e.cpu_ms / kRounds;
    empty.wall_ms += e.wall_ms / kRounds;
    empty.finish_ms += e.finish_ms / kRounds;
  }
  const std::uint64_t slot_reads = fixture->stream_textures.slot_reads - reads_before;

  std::printf("room view on %s, %ux%u, %d members, %d watched streams of %ux%u Rgba8\n", (*gl)->renderer().c_str(),
              kWidth, kHeight, kMembers, kStreams, kWidth, kHeight);
  std::printf("frames: %d rounds of %d room-view and %d empty frames\n", kRounds, kFrames, kFrames);
  std::string names;
  for (const auto& n : bench.placeholders()) names += (names.empty() ? "" : ", ") + n;
  // A second table filled by the same function, to list the entries left empty. That list can be
  // longer than the one of placeholders drawn, as this view need not draw every entry.
  app::PanelTable program_panels;
  options.panels(program_panels);
  std::printf("placeholders drawn: %s (left in the table: %s)\n", names.empty() ? "none" : names.c_str(),
              placeholder_entries(program_panels).c_str());
  std::printf("stream textures: %zu; texture uploads while measured: %zu, slot reads: %llu\n",
              fixture->stream_textures.entries.size(), room.uploads, static_cast<unsigned long long>(slot_reads));
  std::printf("room-view frame, UI thread CPU up to glFlush: %.3f ms (wall %.3f ms; goal: under 4 ms)\n", room.cpu_ms,
              room.wall_ms);
  std::printf("empty frame (anchor), UI thread CPU up to glFlush: %.3f ms (wall %.3f ms)\n", empty.cpu_ms,
              empty.wall_ms);
  std::printf("ratio: %.2f\n", room.cpu_ms / empty.cpu_ms);
  std::printf("glFinish apart: room-view %.3f ms, empty %.3f ms\n", room.finish_ms, empty.finish_ms);
  return 0;
}
