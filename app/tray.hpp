#pragma once
// The tray icon's two handlers, which turn clicks into commands for the application object.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/queue.hpp"
#include "media/png_reader.hpp"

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

// The PNG reader of the program's icons lives in media/.
using media::decode_icon_png;
using media::RgbaIcon;

}  // namespace tavimo::app
