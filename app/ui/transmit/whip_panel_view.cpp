/*
 * Draws one frame of the WHIP panel: the two request buttons, the OBS preview with its warnings,
 * and the access rows while the access is live. Clicks are acted on during drawing through the
 * functions of whip_panel.cpp. The preview in the dialog is brought up to date before it is read,
 * and one clock reading serves the preview, the expiry test and the countdown, so they agree
 * within a frame.
 */
#include <imgui.h>

#include "app/session/session_status.hpp"
#include "app/theme/icon_painters.hpp"
#include "app/theme/palette.hpp"
#include "app/theme/transmit_widgets.hpp"
#include "app/ui/app.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/widgets.hpp"
#include "app/ui/transmit/texts.hpp"
#include "app/ui/transmit/whip_panel.hpp"

namespace tavimo::ui::transmit {
namespace {

void whip_text(UiContext& ctx, std::string_view text, float size, std::uint32_t code, bool monospace = false,
               bool semibold = false) {
  theme::styled_label(ctx, text, size, code, monospace, semibold);
}

// The endpoint is copied without a time limit, unlike the token, which goes through
// copy_whip_token.
void whip_url_row(UiContext& ctx, const session::WhipTokenStatus& access) {
  if (button(ctx, texts::kWhipCopyUrl).clicked) ctx.copy_text(access.endpoint);
  ImGui::SameLine();
  whip_text(ctx, access.endpoint, 11, 0xDFE2ED, true);
}

void whip_secret_row(UiContext& ctx, app::App& app, const session::WhipTokenStatus& access) {
  if (button(ctx, texts::kWhipCopy).clicked) copy_whip_token(app, ctx, access.token);
  ImGui::SameLine();
  // The flag flips before the label below is drawn, so the token shows or hides in this same
  // frame; the button's own text follows in the next one.
  if (button(ctx, app.whip_token_shown ? texts::kWhipHide : texts::kWhipShow).clicked)
    app.whip_token_shown = !app.whip_token_shown;
  ImGui::SameLine();
  // The access record says bullets even while the token is shown.
  theme::secret_label(ctx, app.whip_token_shown ? std::string_view(access.token) : texts::kWhipHiddenToken,
                      texts::kWhipHiddenToken, 11, 0xDFE2ED, true);
}

}  // namespace

void draw_obs_whip_panel(UiContext& ctx, const session::SessionStatus& status, app::App& app,
                         app::TransmitDialog& dialog, ObsMachine& machine) {
  const core::Instant now = app.clock().now();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 4});
  whip_text(ctx, texts::kWhipTitle, 12, 0xDFE2ED, false, true);
  whip_text(ctx, texts::kWhipIntro, 12, 0xC2C6D6);

  const WhipButtons enabled = whip_buttons(status, app);
  // Keeps the button width positive when the window leaves no room.
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const Color32 fill = theme::palette_color_for(ctx, 0x262A32), ink = theme::palette_color_for(ctx, 0xDFE2ED);
  // The returned painter holds a view of the name, not a copy, so pass string literals or other
  // text that outlives the button call. It ignores the colour it is handed.
  const auto icon = [&ctx](std::string_view name) {
    return [&ctx, name](const Rect& square, Color32) { theme::transmit_icon(ctx, name, square); };
  };
  if (icon_button(ctx, "whip-generate", {width, 36}, fill, ink, texts::kWhipGenerate, texts::kWhipGenerateHint,
                  enabled.generate, icon("key"))
          .clicked)
    generate_whip_token(app);
  if (icon_button(ctx, "whip-export", {width, 36}, fill, ink, texts::kWhipExport, texts::kWhipExport,
                  enabled.export_profile, icon("obs"))
          .clicked) {
    // Must run before the next line, which dereferences dialog.obs_preview without a check. The
    // export then works on a copy of the description, separate from the preview.
    obs_version_warnings(dialog, app.encoders, machine, now);
    const app::ObsExport request = dialog.obs_preview->description;
    export_obs_profile(app, status, request, machine);
  }

  // Needed again outside the click branch, since the lines below read the preview in frames
  // without a click too.
  obs_version_warnings(dialog, app.encoders, machine, now);
  whip_text(ctx, dialog.obs_preview->summary, 11, 0x8C909F);
  for (const auto& warning : dialog.obs_preview->warnings) whip_text(ctx, warning, 11, 0xFFB3AD);

  // Once the expiry passes, the pointer is null and the rows vanish, even if the session status
  // still holds the old record.
  if (const auto* access = live_whip_access(status, now)) {
    whip_text(ctx, texts::kWhipEndpoint, 11, 0x8C909F);
    whip_url_row(ctx, *access);
    whip_text(ctx, texts::kWhipToken, 11, 0x8C909F);
    whip_secret_row(ctx, app, *access);
    whip_text(ctx, whip_expiry_text(access->expires_at - now), 11, 0x8C909F);
    // Wakes the window once a second so the countdown moves without input; with the access gone no
    // further wake-up is asked for.
    ctx.request_repaint_after(std::chrono::seconds(1), "whip countdown");
  }
  ImGui::PopStyleVar();
}

}  // namespace tavimo::ui::transmit
