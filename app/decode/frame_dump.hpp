#pragma once
// Frame dumps of the headless viewer: with TAVIMO_DUMP_FRAMES naming a folder, the watched stream's first 20
// decoded frames as raw RGBA8 (".rgba"), the first three also as PNG, an index "frames.txt" and the stream's
// colour "caps.txt". 16-bit frames go through the colour pass (SDR mode) on the writer's own GL context.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "app/decode/common/frame_slot.hpp"
#include "core/clock.hpp"
#include "protocol/color.hpp"

namespace tavimo::session {
struct WatchedStream;
}

namespace tavimo::decode {

inline constexpr std::uint32_t kDumpFrameLimit = 20;
inline constexpr std::uint32_t kDumpPictureLimit = 3;
inline constexpr core::Duration kDumpTimeLimit = std::chrono::seconds(120);
inline constexpr core::Duration kDumpPoll = std::chrono::milliseconds(1);

// Time, waiting and the two output streams of a dump; the clock must outlive the writer.
struct FrameDumpDeps {
  const core::Clock* clock = &core::system_clock();
  std::function<void(core::Duration)> sleep = [](core::Duration d) { std::this_thread::sleep_for(d); };
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// What the dump needs of the watched stream's status entry: announced and received colour, and the frame
// slot once the stream plays.
struct DumpedStream {
  protocol::ColorSpec announced;
  protocol::ColorSpec received;
  std::shared_ptr<const FrameSlot> slot;
};
// From the session's entry: a colour not known yet is the unknown one.
DumpedStream dumped_stream(const session::WatchedStream& watched);

// The colour pass's inputs for the dump: SDR mode over the whole frame, texels read one to one.
struct DumpColor {
  std::uint32_t transfer = 0;   // 1 PQ, 2 HLG, else 0
  std::uint32_t primaries = 0;  // 1 BT.2020
  std::uint32_t mode = 0;       // always SDR
  float peak_nits = 1000.0f;
};
// The received colour, or the announced one when nothing is known of the received.
DumpColor dump_color(const DumpedStream& stream);

struct FrameDumpState {
  std::atomic<bool> done{false};
  std::atomic<std::uint32_t> written{0};
};

struct FrameDump {
  std::string folder;  // as given
  std::shared_ptr<FrameDumpState> state = std::make_shared<FrameDumpState>();
  std::jthread writer;  // joinable once started; stopping it ends the loop early
  bool started = false;
  bool reported = false;
  FrameDumpDeps deps;
};

// From the variable's value (unset, not UTF-8 or blank: none, silently): the folder made with its parents,
// "gravando os primeiros 20 quadros em …" on `out`; a folder that cannot be made is one line on `err`.
std::optional<FrameDump> frame_dump_from_value(const std::optional<std::string>& value, FrameDumpDeps deps = {});
std::optional<FrameDump> frame_dump_from_env(FrameDumpDeps deps = {});

// Each pass of the viewer's loop: starts the writer once the stream has its slot (writing "caps.txt" first),
// and after the writer ended prints once how many frames it wrote.
void start_frame_dump(FrameDump& dump, const DumpedStream& stream);
void start_frame_dump(FrameDump& dump, const session::WatchedStream& watched);

struct FrameDumpWriter {
  std::string folder;
  std::shared_ptr<const FrameSlot> slot;
  DumpColor color;
  FrameDumpDeps deps;
};
// The writer's body; returns the number of frames written.
std::uint32_t frame_dump_writer(const FrameDumpWriter& writer, std::stop_token stop = {});

}  // namespace tavimo::decode
