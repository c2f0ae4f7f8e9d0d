#pragma once
// The tray icon's two handlers, which turn clicks into commands for the application object, and the
// decoder of the program's PNG icons.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/queue.hpp"

namespace tavimo::app {

enum class TrayCommand { Show, Quit };

// Asks the window for a repaint so that a hidden or idle window drains the queue.
using RepaintRequest = std::function<void()>;

struct TrayMenuHandler {
  std::string open_id;  // "Abrir"
  std::string quit_id;  // "Sair"
  core::Sender<TrayCommand> commands;
  RepaintRequest repaint;
};

struct TrayIconHandler {
  core::Sender<TrayCommand> commands;
  RepaintRequest repaint;
};

struct TrayMenuEvent {
  std::string id;  // the chosen item's id
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Up;
};

void on_tray_menu_event(TrayMenuHandler& handler, const TrayMenuEvent& event);
void on_tray_icon_event(TrayIconHandler& handler, const TrayIconEvent& event);

// A queue for tray commands with no limit but memory.
std::pair<core::Sender<TrayCommand>, core::Receiver<TrayCommand>> make_tray_channel();

struct RgbaIcon {
  std::vector<std::uint8_t> rgba;  // rows one after the other, four bytes per pixel
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Every PNG colour type and depth to 8-bit RGBA (palettes and transparency expanded, 16-bit samples
// stripped to their high byte); an error text for anything else.
std::expected<RgbaIcon, std::string> decode_icon_png(std::span<const std::uint8_t> bytes);

}  // namespace tavimo::app
