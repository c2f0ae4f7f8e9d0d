/*
 * Decides what the WHIP panel offers and carries out its clicks. Both ways of asking for access
 * end in a RequestWhipToken command to the session, and the result shows up later in the session
 * status. An export additionally leaves a pending request in the App, which keeps the export
 * button off until it is cleared.
 */
#include "app/ui/transmit/whip_panel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/session/session_command.hpp"
#include "app/session/session_status.hpp"
#include "app/ui/app.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/transmit/texts.hpp"

namespace tavimo::ui::transmit {

// An expiry equal to now already counts as over. The pointer refers into status, so it must not
// outlive it.
const session::WhipTokenStatus* live_whip_access(const session::SessionStatus& status, core::Instant now) {
  if (!status.whip_token || status.whip_token->expires_at <= now) return nullptr;
  return &*status.whip_token;
}

std::string whip_expiry_text(core::Duration left) {
  // Fractions of a second are cut off and a negative rest becomes 0: 125.9 s gives 2 and 5, and an
  // expiry just passed gives 0 and 0.
  const auto seconds = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count(), 0);
  return fmt::format(fmt::runtime(texts::kWhipExpires), seconds / 60, seconds % 60);
}

WhipButtons whip_buttons(const session::SessionStatus& status, const app::App& app) {
  const bool reconnecting = status.phase == session::SessionPhase::Reconnecting;
  return {!reconnecting, !reconnecting && !app.pending_obs_export};
}

protocol::ColorSpec whip_color_spec(const app::ObsExport& request) {
  using namespace protocol;
  ColorSpec c;
  c.range = ColorRange::Limited;
  c.chroma = ChromaSubsampling::C420;
  if (!request.hdr) {
    c.depth = ColorDepth::Eight;
    c.primaries = ColorPrimaries::Bt709;
    c.transfer = ColorTransfer::Bt709;
    c.matrix = ColorMatrix::Bt709;
    return c;
  }
  c.depth = ColorDepth::Ten;
  c.primaries = ColorPrimaries::Bt2020;
  c.transfer = ColorTransfer::Pq;
  c.matrix = ColorMatrix::Bt2020;
  // The monitor's peak in whole nits; kept within what the mastering field holds.
  double nits = 1000;
  // A missing monitor or a peak of 0 keeps the 1000 nits; a reported 603.4 becomes 603.
  if (request.monitor && request.monitor->max_luminance > 0) nits = std::round(request.monitor->max_luminance);
  // The upper bound protects the multiplication by 10000 below: 429496 gives 4,294,960,000, which
  // still fits 32 bits, while 429497 would wrap. The lower bound lifts a peak that rounds to 0 up
  // to 1.
  const auto peak = static_cast<std::uint32_t>(std::clamp(nits, 1.0, 429496.0));
  MasteringDisplay m;
  // Chromaticities in steps of 0.00002, so 34000 and 16000 mean x 0.68 and y 0.32.
  m.red = {34000, 16000};
  m.green = {13250, 34500};
  m.blue = {7500, 3000};
  m.white = {15635, 16450};
  m.max_luminance = peak * 10000;
  m.min_luminance = 0;
  c.mastering = m;
  // The light level fields have 16 bits, so a peak above 65535 is capped here although the
  // mastering field can hold it.
  const auto level = static_cast<std::uint16_t>(std::min<std::uint32_t>(peak, 65535));
  c.light = ContentLight{level, level};
  return c;
}

void generate_whip_token(app::App& app) {
  // The flag is shared by successive tokens, so without this reset the new one would appear in
  // clear text.
  app.whip_token_shown = false;
  app.send_command(session::command::RequestWhipToken{protocol::ColorSpec{}});
}

void export_obs_profile(app::App& app, const session::SessionStatus& status, const app::ObsExport& request,
                        ObsMachine& machine) {
  using Kind = capture::ObsHandoffError::Kind;
  if (!machine.obs_installed()) {
    app.push_notice(capture::ObsHandoffError{Kind::NotFound, {}}.to_string(), app::NoticeKind::Error);
    return;
  }
  if (machine.obs_running()) {
    app.push_notice(capture::ObsHandoffError{Kind::Running, {}}.to_string(), app::NoticeKind::Error);
    return;
  }
  const protocol::ColorSpec color = whip_color_spec(request);
  // Keeps the token known at this moment, expired or not, beside the profile. The request is
  // stored before the command goes out, so it is in place when the answer comes.
  app::PendingObsExport pending{obs_export_profile(request), std::nullopt};
  if (status.whip_token) pending.token = status.whip_token->token;
  app.pending_obs_export = std::move(pending);
  app.send_command(session::command::RequestWhipToken{color});
}

void copy_whip_token(app::App& app, UiContext& ctx, const std::string& token) {
  ctx.copy_text(token);
  // Copying again replaces this record and starts the 30 seconds anew. The repaint request makes a
  // frame run at that time even if the user does nothing.
  app.copied_whip_token = app::CopiedSecret{token, app.clock().now() + kWhipClipboardLife};
  ctx.request_repaint_after(kWhipClipboardLife, "whip token clipboard");
}

}  // namespace tavimo::ui::transmit
