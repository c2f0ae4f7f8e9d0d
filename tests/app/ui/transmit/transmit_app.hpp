#pragma once
// A test App drawing the transmit side's own panels, and a few frames of it.
#include "app/ui/panel_table.hpp"
#include "app/ui/transmit/transmit_panels.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace tavimo::test {

inline TestAppOptions transmit_app_options() {
  TestAppOptions o;
  o.panels = [](app::PanelTable& t) { ui::transmit::fill_transmit_panels(t); };
  return o;
}

inline void frames(TestApp& t, int n = 3) {
  for (int i = 0; i < n; ++i) t.frame();
}

}  // namespace tavimo::test
