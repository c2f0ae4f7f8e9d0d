/*
 * Left clicks on the tray icon and choices in its menu become commands on a queue, and a repaint
 * request then wakes the window to read them.
 */
#include "app/tray.hpp"

#include <limits>

#include "app/texts.hpp"

namespace tavimo::app {

void on_tray_menu_event(TrayMenuHandler& handler, const TrayMenuEvent& event) {
  TrayCommand command;
  if (event.id == handler.quit_id) command = TrayCommand::Quit;
  else if (event.id == handler.open_id) command = TrayCommand::Show;
  else return;
  (void)handler.commands.try_send(command);  // a receiver that is gone means the program is ending
  if (handler.repaint) handler.repaint();
}

void on_tray_icon_event(TrayIconHandler& handler, const TrayIconEvent& event) {
  using E = TrayIconEvent;
  // A single click counts on release only, so its press and release together send one Show. A left
  // double click sends Show whatever its state, while other buttons send nothing.
  bool released_click = event.kind == E::Kind::Click && event.state == E::State::Up;
  bool double_click = event.kind == E::Kind::DoubleClick;
  if (event.button != E::Button::Left || !(released_click || double_click)) return;
  (void)handler.commands.try_send(TrayCommand::Show);
  if (handler.repaint) handler.repaint();
}

std::pair<core::Sender<TrayCommand>, core::Receiver<TrayCommand>> make_tray_channel() {
  return core::make_channel<TrayCommand>(std::numeric_limits<std::size_t>::max());
}

}  // namespace tavimo::app
