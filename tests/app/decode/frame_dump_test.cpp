/*
 * Tests the frame dump in four parts: the folder taken from a setting, the files the writer
 * leaves, the start step and the colour choice. Writer runs are driven by a manual clock whose
 * sleep callback feeds the next frame and then moves time, so a two-minute limit is reached
 * without waiting. Some tests call the writer directly; others start it on its own thread through
 * start_frame_dump, join it, and call the start step again before they check the end line.
 */
#include "app/decode/frame_dump.hpp"

#include "app/session/session_status.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.hpp"
#include "tests/support/file_text.hpp"

using namespace tavimo;
using namespace tavimo::decode;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using tavimo::testing::slurp;

using tavimo::testing::read_stream;

int count_files(const fs::path& dir, const std::string& ext) {
  int n = 0;
  // Adds 0 or 1 for each entry. Directories are left out, which matters where a test puts a
  // directory such as frame-01.png in a file's place.
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ext && e.is_regular_file();
  return n;
}

DecodedFrame cpu_frame(std::uint32_t w, std::uint32_t h, std::optional<std::uint64_t> pts = std::nullopt,
                       bool black = false) {
  // Four bytes a pixel without row padding, so 4x2 gives 32 bytes. Widening w first makes the
  // product a size_t instead of a 32-bit value.
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t{w} * h * 4);
  // The fill repeats 0 to 255. A black frame keeps the vector's zeros, alpha included, and skips
  // the loop, which for 1920x1080 would write 8,294,400 bytes.
  if (!black)
    for (std::size_t i = 0; i < pixels->size(); ++i) (*pixels)[i] = static_cast<std::uint8_t>(i);
  return DecodedFrame{.pts = pts, .pixels = CpuPixels(pixels), .width = w, .height = h,
                      .format = FramePixelFormat::Rgba8};
}

// A stream fed from the writer's own waits, on the manual clock: each wait runs the next scripted step
// (if any) and moves time forward by what was asked, so a run takes no real time and no races.
struct Harness {
  test::TempDir dir;
  // Built from `dir`, which must therefore stay declared above it.
  fs::path folder = dir.path() / "dump";
  core::ManualClock clock;
  std::shared_ptr<FrameSlot> slot = std::make_shared<FrameSlot>();
  std::vector<std::function<void()>> steps;
  std::size_t next = 0;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();

  Harness() { fs::create_directories(folder); }
  ~Harness() {
    std::fclose(out);
    std::fclose(err);
  }
  FrameDumpDeps deps() {
    // The sleep callback and the clock pointer refer to this harness, so a writer thread must be
    // joined before the harness goes away.
    return {.clock = &clock,
            .sleep =
                [this](core::Duration d) {
                  // The step runs before time moves, so a frame carries the time at which the wait
                  // began. Once the steps are used up, waits still advance the clock, and that is
                  // how a run without new frames reaches its time limit.
                  if (next < steps.size()) steps[next++]();
                  clock.advance(d);
                },
            .out = out,
            .err = err};
  }
  void store(DecodedFrame f) { slot->store(std::move(f), clock.now()); }
  // One frame per wait, `n` of them.
  void feed(int n, std::uint32_t w = 4, std::uint32_t h = 2) {
    // The frame is built when the step runs, not when it is queued, so it is stored during the
    // writer's wait.
    for (int i = 0; i < n; ++i) steps.push_back([this, w, h] { store(cpu_frame(w, h, 1000)); });
  }
  std::uint32_t run() { return frame_dump_writer({folder.string(), slot, DumpColor{}, deps()}); }
  std::string errors() { return read_stream(err); }
};

}  // namespace

TEST(FrameDumpEnv, ValuesThatGiveNoDumpOrAFolder) {
  test::TempDir dir;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  FrameDumpDeps deps{.out = out, .err = err};
  EXPECT_FALSE(frame_dump_from_value(std::nullopt, deps));
  EXPECT_FALSE(frame_dump_from_value("   ", deps));
  EXPECT_FALSE(frame_dump_from_value("", deps));
  // A lone 0xff byte is not valid UTF-8. Like a blank value, it gives no dump and no message.
  EXPECT_FALSE(frame_dump_from_value(std::string("\xff"), deps));
  EXPECT_EQ(read_stream(out), "");
  EXPECT_EQ(read_stream(err), "");

  // The value as given: a leading space stays part of the (relative) folder name; parents are made.
  fs::path cwd = fs::current_path();
  // A relative folder depends on the working directory, which belongs to the whole process. It is
  // changed just around the call and put back before the assertions, so an early return from
  // ASSERT_TRUE cannot leave it changed.
  fs::current_path(dir.path());
  auto dump = frame_dump_from_value(" frames/a", deps);
  fs::current_path(cwd);
  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->folder, " frames/a");
  EXPECT_TRUE(fs::is_directory(dir.path() / " frames/a"));
  // Two spaces: one from the message and one that begins the folder name.
  EXPECT_EQ(read_stream(out), "gravando os primeiros 20 quadros em  frames/a\n");

  // A regular file where a parent folder is needed makes creating the folder fail with "Not a
  // directory".
  std::ofstream(dir.path() / "file") << "x";
  std::string under_file = (dir.path() / "file/sub").string();
  std::FILE* err2 = std::tmpfile();
  EXPECT_FALSE(frame_dump_from_value(under_file, {.out = out, .err = err2}));
  EXPECT_EQ(read_stream(err2), "TAVIMO_DUMP_FRAMES: " + under_file + ": Not a directory\n");
  for (auto* f : {out, err, err2}) std::fclose(f);
}

TEST(FrameDumpWriter, IndexLinesAndSkippedFrames) {
  Harness h;
  // These frames are stored before the writer starts, and the large one replaces them in the slot.
  // The writer should therefore see count 57 first.
  for (int i = 0; i < 56; ++i) h.store(cpu_frame(4, 2, 1));
  h.store(cpu_frame(1920, 1080, 1234567, true));  // count 57
  // Three stores within one wait leave just the last to be seen. The count goes from 57 to 60, so
  // 58 and 59 were skipped, which is the 2 in the message.
  h.steps.push_back([&] {
    for (int i = 0; i < 3; ++i) h.store(cpu_frame(4, 2));  // count 60, no presentation time
  });
  EXPECT_EQ(h.run(), 2u);
  EXPECT_EQ(h.errors(), "TAVIMO_DUMP_FRAMES: 2 quadros pulados antes do 01\n") << "none before the first frame";
  EXPECT_EQ(slurp(h.folder / "frames.txt"),
            "00 decodificado=57 pts_ns=1234567 1920x1080 Rgba8\n01 decodificado=60 pts_ns=- 4x2 Rgba8\n");
  EXPECT_EQ(slurp(h.folder / "frame-00.rgba").size(), 1920u * 1080 * 4);
  EXPECT_EQ(slurp(h.folder / "frame-01.rgba").size(), 32u);
  EXPECT_EQ(count_files(h.folder, ".png"), 2);
}

TEST(FrameDumpWriter, TwentyFramesThenPictures) {
  Harness h;
  h.feed(25);
  // 25 frames are on offer, but the writer stops at its limit of 20.
  EXPECT_EQ(h.run(), 20u);
  EXPECT_EQ(count_files(h.folder, ".rgba"), 20);
  // Raw files exist for all 20 frames, but pictures just for the first three, 00 to 02.
  EXPECT_EQ(count_files(h.folder, ".png"), 3);
  EXPECT_TRUE(fs::exists(h.folder / "frame-19.rgba"));
  EXPECT_TRUE(fs::exists(h.folder / "frame-02.png"));
  EXPECT_FALSE(fs::exists(h.folder / "frame-03.png"));
  std::string index = slurp(h.folder / "frames.txt");
  EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), 20);
  EXPECT_EQ(h.errors(), "");
  EXPECT_LT(h.clock.now().time_since_epoch(), 1s) << "ended at the 20th frame, not at the time limit";
}

TEST(FrameDumpWriter, AStreamThatStopsEndsAtTheTimeLimit) {
  Harness h;
  h.feed(7);
  EXPECT_EQ(h.run(), 7u);
  // The steps run out after seven frames and further waits only advance the clock. The upper bound
  // leaves room for one short wait that steps past 120 s.
  EXPECT_GE(h.clock.now().time_since_epoch(), 120s);
  EXPECT_LT(h.clock.now().time_since_epoch(), 120s + 10ms);
  EXPECT_EQ(count_files(h.folder, ".rgba"), 7);
  EXPECT_EQ(count_files(h.folder, ".png"), 3);
}

TEST(FrameDumpWriter, HardFailuresEndItAndSoftOnesDoNot) {
  {
    Harness h;
    h.feed(1);
    // A frame without CPU pixels ends the run, so the count stays at the one frame already
    // written.
    h.steps.push_back([&] { h.store(DecodedFrame{.pts = 5, .pixels = GpuFrame{}, .width = 4, .height = 2}); });
    EXPECT_EQ(h.run(), 1u);
    EXPECT_EQ(h.errors(), "TAVIMO_DUMP_FRAMES: quadro na GPU (use o caminho da CPU: sem TAVIMO_GPU_FRAMES=1)\n");
    EXPECT_EQ(count_files(h.folder, ".rgba"), 1) << "nothing written for the GPU frame";
    EXPECT_EQ(count_files(h.folder, ".png"), 0) << "no PNG step";
  }
  {
    Harness h;
    // A directory under the file's name makes opening it fail, without relying on permissions that
    // a privileged user would bypass.
    fs::create_directory(h.folder / "frame-01.rgba");  // the second write fails
    h.feed(5);
    EXPECT_EQ(h.run(), 1u);
    EXPECT_EQ(h.errors(), "TAVIMO_DUMP_FRAMES: frame-01.rgba: Is a directory\n");
    EXPECT_EQ(count_files(h.folder, ".png"), 0);
  }
  {
    Harness h;
    // The run still reaches 20 frames, and the expected error text holds just the PNG line, so a
    // failed index stays silent.
    fs::create_directory(h.folder / "frames.txt");  // the index cannot be written
    fs::create_directory(h.folder / "frame-01.png");
    h.feed(20);
    EXPECT_EQ(h.run(), 20u);
    EXPECT_EQ(h.errors(), "TAVIMO_DUMP_FRAMES: frame-01.png: " + (h.folder / "frame-01.png").string() +
                              ": Is a directory\n")
        << "a PNG failure goes on with the next";
    // Three pictures are due; 01 fails, while 00 and 02 are written.
    EXPECT_EQ(count_files(h.folder, ".png"), 2);
  }
}

TEST(FrameDumpStart, CapsThenWriterThenOneEndLineWithTheFramesWritten) {
  Harness h;
  h.feed(7);
  FrameDump dump;
  dump.folder = h.folder.string();
  dump.deps = h.deps();
  DumpedStream stream;
  stream.announced = {.depth = protocol::ColorDepth::Ten, .primaries = protocol::ColorPrimaries::Bt2020,
                      .transfer = protocol::ColorTransfer::Pq};
  start_frame_dump(dump, stream);
  EXPECT_FALSE(dump.started) << "no slot yet: the next pass tries again";
  EXPECT_FALSE(fs::exists(h.folder / "caps.txt"));
  stream.slot = h.slot;
  start_frame_dump(dump, stream);
  ASSERT_TRUE(dump.started);
  // Read before the join, so the start call itself must have written it, not the writer thread.
  // The received colour is unset, and without mastering data the peak is 1000.
  EXPECT_EQ(slurp(h.folder / "caps.txt"), "anunciado=" + stream.announced.describe() +
                                              "\nrecebido=não informado\npico_nits=1000\n");
  // The thread uses the harness clock, slot and streams, so the results below are read after it
  // has ended.
  dump.writer.join();
  EXPECT_TRUE(dump.state->done);
  // Two more passes after the end must still leave a single end line in the output.
  start_frame_dump(dump, stream);
  start_frame_dump(dump, stream);
  EXPECT_EQ(read_stream(h.out), "7 quadros gravados em " + h.folder.string() + "\n") << "once, with the real count";
  EXPECT_EQ(count_files(h.folder, ".rgba"), 7);
}

TEST(FrameDumpStart, DoneOnEveryWayOut) {
  Harness h;
  // The first frame seen is already unusable: nothing is written, yet `done` is set and the end
  // line reports 0.
  h.steps.push_back([&] { h.store(DecodedFrame{.pts = 5, .pixels = GpuFrame{}, .width = 4, .height = 2}); });
  FrameDump dump;
  dump.folder = h.folder.string();
  dump.deps = h.deps();
  start_frame_dump(dump, {.announced = {}, .received = {}, .slot = h.slot});
  dump.writer.join();
  EXPECT_TRUE(dump.state->done);
  start_frame_dump(dump, {.announced = {}, .received = {}, .slot = h.slot});
  EXPECT_EQ(read_stream(h.out), "0 quadros gravados em " + h.folder.string() + "\n");

  // A viewer that ends early stops the writer: it leaves at once, done set.
  Harness idle;
  FrameDump early;
  early.folder = idle.folder.string();
  early.deps = idle.deps();
  // Taken before the start and checked after the join: `done` set by the writer must be visible
  // through this handle too.
  auto state = early.state;
  start_frame_dump(early, {.announced = {}, .received = {}, .slot = idle.slot});
  early.writer.request_stop();
  early.writer.join();
  EXPECT_TRUE(state->done);
}

TEST(FrameDumpStart, FromTheSessionsWatchedStream) {
  Harness h;
  h.feed(2);
  FrameDump dump;
  dump.folder = h.folder.string();
  dump.deps = h.deps();
  session::WatchedStream watched;
  watched.color_announced = protocol::ColorSpec{.transfer = protocol::ColorTransfer::Pq};
  start_frame_dump(dump, watched);
  EXPECT_FALSE(dump.started) << "not playing yet";
  watched.frame_slot = h.slot;
  // The conversion carries over the announced colour and leaves the received one unknown when the
  // session has none.
  auto stream = dumped_stream(watched);
  EXPECT_EQ(stream.announced, *watched.color_announced);
  EXPECT_TRUE(stream.received.is_unknown());
  EXPECT_EQ(dump_color(stream).transfer, 1u) << "the announced colour stands in for the unknown received one";
  start_frame_dump(dump, watched);
  ASSERT_TRUE(dump.started);
  dump.writer.join();
  start_frame_dump(dump, watched);
  EXPECT_EQ(read_stream(h.out), "2 quadros gravados em " + h.folder.string() + "\n");
}

TEST(FrameDumpColour, ReceivedElseAnnouncedAndThePeak) {
  protocol::ColorSpec pq{.primaries = protocol::ColorPrimaries::Bt2020, .transfer = protocol::ColorTransfer::Pq};
  protocol::ColorSpec hlg{.primaries = protocol::ColorPrimaries::Bt709, .transfer = protocol::ColorTransfer::Hlg};
  // With nothing received, the announced colour decides: PQ gives transfer 1 and BT.2020 gives
  // primaries 1.
  auto c = dump_color({.announced = pq, .received = {}, .slot = nullptr});
  EXPECT_EQ(c.transfer, 1u);
  EXPECT_EQ(c.primaries, 1u);
  EXPECT_EQ(c.mode, 0u);
  EXPECT_EQ(c.peak_nits, 1000.0f) << "no mastering data";
  // A known received colour replaces the announced one as a whole: HLG gives transfer 2 and BT.709
  // gives primaries 0.
  c = dump_color({.announced = pq, .received = hlg, .slot = nullptr});
  EXPECT_EQ(c.transfer, 2u);
  EXPECT_EQ(c.primaries, 0u);
  // The luminance is in steps of 0.0001 nit, so 6,000,000 / 10,000 gives the 600 nits expected
  // below.
  pq.mastering = protocol::MasteringDisplay{.max_luminance = 6'000'000};
  EXPECT_EQ(dump_color({.announced = pq, .received = {}, .slot = nullptr}).peak_nits, 600.0f);
}
