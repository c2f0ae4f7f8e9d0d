/*
 * Checks the entries of a stream's menu and the write of its mouse mode. The entries are built
 * from the stream's status, whether it is shown large, and the mouse modes stored per stream; the
 * tests compare their texts, marks and the actions they carry. Entries are addressed by index, so
 * adding or moving one shifts the numbers used here. The last test covers the path of the mouse
 * mode, which goes to the stored map and to a running capture instead of through an action.
 */
#include "app/ui/room/viewer_menu.hpp"

#include <gtest/gtest.h>

#include "app/session/session_status.hpp"
#include "app/ui/input_capture.hpp"

namespace {

using namespace tavimo::ui::room;
using tavimo::app::InputCapture;
using tavimo::session::WatchedStream;
namespace kind = tavimo::app::viewer_kind;

std::vector<std::string> menu_texts(const std::vector<ViewerMenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.text);
  return out;
}

TEST(ViewerMenu, EntriesByStreamAndSize) {
  WatchedStream s;
  s.stream = 9;
  const std::map<std::uint64_t, std::uint8_t> none;
  EXPECT_EQ(menu_texts(viewer_menu_entries(s, false, none)),
            (std::vector<std::string>{"Destacar", "Diagnóstico completo", "Salvar clipe"}));
  const auto large = viewer_menu_entries(s, true, none);
  EXPECT_EQ(menu_texts(large), (std::vector<std::string>{"Diagnóstico completo", "Salvar clipe"}));
  EXPECT_EQ(large[0].action.kind, kind::OpenStats);
  EXPECT_EQ(large[0].action.stream, 9u);
  EXPECT_EQ(large[1].action.kind, kind::SaveClip);

  s.layer_heights = {1080};
  EXPECT_EQ(viewer_menu_entries(s, true, none).size(), 2u);  // one layer: no quality section
  s.layer_heights = {1080, 540};
  // The limit picks the marked row: 540 marks "540p" and leaves "Auto" and "1080p" unmarked.
  // "Auto" is the row that asks for layer 0.
  s.max_height = 540;
  const auto layered = viewer_menu_entries(s, true, none);
  ASSERT_EQ(layered.size(), 6u);
  EXPECT_EQ(layered[2].text, "Qualidade");
  EXPECT_EQ(menu_texts({layered.begin() + 3, layered.end()}), (std::vector<std::string>{"Auto", "1080p", "540p"}));
  EXPECT_FALSE(layered[3].selected);
  EXPECT_FALSE(layered[4].selected);
  EXPECT_TRUE(layered[5].selected);
  EXPECT_EQ(layered[3].action.kind, kind::SetLayer);
  EXPECT_EQ(layered[3].action.layer, 0u);
  EXPECT_EQ(layered[5].action.layer, 540u);
}

TEST(ViewerMenu, MouseSectionOnlyWithControl) {
  WatchedStream s;
  s.stream = 4;
  s.control = tavimo::session::ControlMode::Play;
  // Mode 2 is stored for stream 4. The rows start at index 4 in the order of modes 0, 1, 2, so the
  // marked one is 4 + 2 = 6.
  const std::map<std::uint64_t, std::uint8_t> modes{{4, 2}};
  const auto entries = viewer_menu_entries(s, true, modes);
  EXPECT_EQ(menu_texts(entries), (std::vector<std::string>{"Diagnóstico completo", "Salvar clipe", "", "Mouse",
                                                           "Automático", "Relativo (jogo)", "Absoluto (desktop)"}));
  EXPECT_FALSE(entries[4].selected);
  EXPECT_TRUE(entries[6].selected);
  EXPECT_TRUE(entries[6].action.none());  // the choice is written at once, never as an action
}

TEST(ViewerMenu, MouseModeReachesOnlyTheCaptureOfItsStream) {
  std::map<std::uint64_t, std::uint8_t> modes{{4, 0}};
  std::optional<InputCapture> capture;
  set_stream_mouse_mode(modes, capture, 4, 1);
  EXPECT_EQ(modes.at(4), 1);
  EXPECT_FALSE(capture);

  // The new capture belongs to stream 5, so the write for stream 4 below may change the map only.
  capture.emplace();
  capture->stream = 5;
  set_stream_mouse_mode(modes, capture, 4, 2);
  EXPECT_EQ(capture->mouse_mode, 0);  // another stream's capture keeps its mode
  set_stream_mouse_mode(modes, capture, 5, 1);
  EXPECT_EQ(modes.at(5), 1);
  EXPECT_EQ(capture->mouse_mode, 1);
  EXPECT_TRUE(capture->relative());
}

}  // namespace
