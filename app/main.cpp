#include <string>
#include <vector>

#include "app/startup.hpp"
#include "app/ui/panel_table.hpp"
#include "app/ui/room/room_panels.hpp"
#include "app/ui/transmit/transmit_panels.hpp"
#include "app/ui/window_run.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // The room and transmit panels built so far; the others keep their placeholders.
  tavimo::app::PanelTable panels;
  tavimo::ui::room::fill_room_panels(panels);
  tavimo::ui::transmit::fill_transmit_panels(panels);
  return tavimo::app::run_program(std::move(args), tavimo::app::window_runner(std::move(panels)));
}
