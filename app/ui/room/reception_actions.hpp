#pragma once
// The two actions under a watched stream's status card (retry the reception, open the statistics on it) and
// the degradation line of the statistics sections.
#include <cstdint>
#include <string_view>

#include "app/ui/room/viewer_actions.hpp"

namespace tavimo::session {
struct ViewerState;
struct WatchedStream;
}  // namespace tavimo::session

namespace tavimo::ui::room {

// Whether "Tentar novamente" is offered: Playing, WaitingMedia or Error.
bool reception_retry_offered(const session::ViewerState& state);

// Kind 0: the send side; any other kind: the receive side.
std::string_view health_warning_text(std::uint8_t kind);

// The effects: the retry command through App::send_command; the statistics sheet opened on the stream.
void retry_reception(app::App& app, std::uint64_t stream);
void open_stream_diagnostics(app::App& app, UiContext& ctx, std::uint64_t stream);

// Views, in a row of the caller's layout region.
void reception_actions(app::App& app, UiContext& ctx, const session::WatchedStream& stream);
void stats_health_warning(UiContext& ctx, std::uint8_t kind, std::uint32_t color);

}  // namespace tavimo::ui::room
