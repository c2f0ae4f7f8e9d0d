#pragma once
// The OBS/WHIP panel: asking the session for WHIP access, the OBS export request it leaves for the App,
// the access rows while the access lasts, and the copied token that leaves the clipboard 30 s later.
#include <string>

#include "app/ui/transmit/obs_preview.hpp"
#include "core/clock.hpp"
#include "protocol/color.hpp"

namespace tavimo::app {
class App;
}
namespace tavimo::session {
struct SessionStatus;
struct WhipTokenStatus;
}  // namespace tavimo::session

namespace tavimo::ui {
class UiContext;
}

namespace tavimo::ui::transmit {

// How long a copied token may stay on the clipboard.
inline constexpr core::Duration kWhipClipboardLife = std::chrono::seconds(30);

// The access record while its expiry lies ahead, else null.
const session::WhipTokenStatus* live_whip_access(const session::SessionStatus& status, core::Instant now);
// "Expira em 2:05 se não for usado." for the whole seconds left.
std::string whip_expiry_text(core::Duration left);

struct WhipButtons {
  bool generate = false;
  bool export_profile = false;
};
// Neither while the session reconnects; the export not while one is pending.
WhipButtons whip_buttons(const session::SessionStatus& status, const app::App& app);

// The colour asked with the export: HDR10 over Display P3 with the monitor's peak (else 1000 nits), or SDR.
protocol::ColorSpec whip_color_spec(const app::ObsExport& request);

// "Gerar token WHIP": hides the token and asks for access with an unknown colour.
void generate_whip_token(app::App& app);
// "Configurar OBS e transmitir": refuses with an error notice when OBS is missing or running; else leaves
// the request pending with the current token and asks for access with the request's colour.
void export_obs_profile(app::App& app, const session::SessionStatus& status, const app::ObsExport& request,
                        ObsMachine& machine);
// "Copiar": the token goes to the clipboard, remembered until `kWhipClipboardLife` has passed.
void copy_whip_token(app::App& app, UiContext& ctx, const std::string& token);

// One frame of the panel inside the dialog's "Transmitir com OBS Studio" section.
void draw_obs_whip_panel(UiContext& ctx, const session::SessionStatus& status, app::App& app,
                         app::TransmitDialog& dialog, ObsMachine& machine);

}  // namespace tavimo::ui::transmit
