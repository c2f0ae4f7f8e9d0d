/*
 * Tells when a retry fits the viewer's state, picks the degradation text and passes both user
 * actions on to the app.
 */
#include "app/ui/room/reception_actions.hpp"

#include <variant>

#include "app/session/session_command.hpp"
#include "app/session/session_status.hpp"
#include "app/ui/app.hpp"
#include "app/ui/room/texts.hpp"

namespace tavimo::ui::room {

bool reception_retry_offered(const session::ViewerState& state) {
  using S = session::ViewerState;
  return std::holds_alternative<S::Playing>(state.value) || std::holds_alternative<S::WaitingMedia>(state.value) ||
         std::holds_alternative<S::Error>(state.value);
}

std::string_view health_warning_text(std::uint8_t kind) {
  return kind == 0 ? texts::kWarningSend : texts::kWarningReceive;
}

void retry_reception(app::App& app, std::uint64_t stream) {
  // The state is not checked here; reception_retry_offered is a separate test.
  app.send_command(session::command::RetryReception{stream});
}

void open_stream_diagnostics(app::App& app, UiContext& ctx, std::uint64_t stream) {
  // The request is built as a ViewerAction and handed to run_panel_action, not carried out here.
  ViewerAction action;
  action.kind = app::viewer_kind::OpenStats;
  action.stream = stream;
  run_panel_action(app, ctx, action);
}

}  // namespace tavimo::ui::room
