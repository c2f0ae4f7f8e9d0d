/*
 * Draws the host button and the panel it opens, and turns clicks in either into one HostIntent.
 * Each frame, draw_host_panel first settles whether the panel may show, builds a HostPanelModel
 * from the session status, and hands it with an empty intent to the drawing helpers. The helpers
 * write only to that intent, which is applied once both windows are drawn, so the rows on screen
 * and the status they came from stay in step during the frame. Text drawn straight to the draw
 * list is also passed to record_text_run, with its rectangle and colour.
 */
#include <imgui.h>

#include <fmt/format.h>

#include <cfloat>

#include "app/theme/fonts.hpp"
#include "app/theme/palette.hpp"
#include "app/theme/widgets.hpp"
#include "app/ui/app.hpp"
#include "app/ui/room/host_panel.hpp"
#include "app/ui/room/lobby.hpp"
#include "app/ui/room/texts.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/toolkit/widgets.hpp"
#include "app/ui/transmit/row_widgets.hpp"
#include "app/ui/transmit/triggers.hpp"
#include "app/notifications.hpp"

namespace tavimo::ui::room {
namespace {

using transmit::RowButton;
using transmit::row_button;

Color32 host_code(UiContext& ctx, std::uint32_t code) { return theme::palette_color_for(ctx, code); }

// Draws text straight into the window's draw list, then reserves its measured size with a Dummy so
// that layout continues after it as with an ordinary item. `size` counts only together with a
// font; with a null font the current font and its size are used. A wrap width of 0 means no
// wrapping in ImGui, and the same width must go to both measuring and drawing, or the reserved
// space would not match the lines painted.
void host_text(UiContext& ctx, std::string_view text, Color32 colour, ImFont* font, float size, bool wrap) {
  if (font) ImGui::PushFont(font);
  ImFont* f = ImGui::GetFont();
  const float px = font ? size : ImGui::GetFontSize();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = wrap ? ImGui::GetContentRegionAvail().x : 0.0f;
  const ImVec2 sz = f->CalcTextSizeA(px, FLT_MAX, width, text.data(), text.data() + text.size());
  ImGui::GetWindowDrawList()->AddText(f, px, at, colour.packed(), text.data(), text.data() + text.size(), width);
  ImGui::Dummy(sz);
  record_text_run(ctx, text, Rect::from_size({at.x, at.y}, {sz.x, sz.y}), colour);
  // The pop has the same condition as the push, which keeps ImGui's font stack balanced for
  // callers that pass no font.
  if (font) ImGui::PopFont();
}

void strong_name(UiContext& ctx, std::string_view name) {
  host_text(ctx, name, host_code(ctx, 0xE2E8F0), theme::font_for_style(ctx, "BodyStrong"), 14, false);
}
void muted_line(UiContext& ctx, std::string_view text) {
  host_text(ctx, text, host_code(ctx, 0x94A3B8), nullptr, 0, true);
}
void section_caption(UiContext& ctx, std::string_view text) {
  ImGui::Dummy(ImVec2(0, 6));
  host_text(ctx, text, host_code(ctx, 0x94A3B8), theme::font_for_style(ctx, "CaptionStrong"), 12, false);
}

// The pill is the text plus 7 pixels on each side, in a fixed height of 18 whose corner radius of
// 9 gives round ends: a 40-pixel text makes a pill 54 wide. `fill` is used as given, not looked up
// in the palette as host_code does.
void status_pill(UiContext& ctx, std::string_view text, std::uint32_t fill) {
  ImFont* font = theme::font_for(ctx, theme::FontFamily::SidebarInterBold, 10);
  if (!font) font = ImGui::GetFont();
  const ImVec2 sz = font->CalcTextSizeA(10, FLT_MAX, 0, text.data(), text.data() + text.size());
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const Rect rect = Rect::from_size({at.x, at.y}, {sz.x + 14, 18});
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(at, ImVec2(rect.max.x, rect.max.y), Color32::rgb(fill).packed(), 9.0f);
  const ImVec2 text_at(rect.center().x - sz.x / 2, rect.center().y - sz.y / 2);
  draw->AddText(font, 10, text_at, IM_COL32_WHITE, text.data(), text.data() + text.size());
  record_text_run(ctx, text, Rect::from_size({text_at.x, text_at.y}, {sz.x, sz.y}), Color32::rgb(0xFFFFFF));
  ImGui::Dummy(ImVec2(rect.width(), rect.height()));
}

// Frames whatever `body` draws, though the frame's height is known only after the body has run.
// The contents therefore go to draw channel 1 and the background to channel 0 afterwards; merging
// puts channel 0 underneath. ImGui does not support nested splits on one draw list, so a body must
// not call host_card again or split the channels itself.
template <class F>
void host_card(UiContext& ctx, F&& body) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(at.x + 8, at.y + 8));
  // The group gathers the body's items into one, so GetItemRectMax below gives the bottom of the
  // whole content and not of its last item.
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(at.x + width - 8);
  body();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + 8;
  draw->ChannelsSetCurrent(0);
  draw->AddRectFilled(at, ImVec2(at.x + width, bottom), host_code(ctx, 0x181C23).packed(), 10);
  draw->AddRect(at, ImVec2(at.x + width, bottom), host_code(ctx, 0x334155).packed(), 10, 0, 1.0f);
  draw->ChannelsMerge();
  // Going back to the card's corner and reserving its full size makes the card count as one item,
  // with the next one placed below the border and not just below the contents.
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy(ImVec2(width, bottom - at.y));
}

// Applies to the item submitted last, so it must directly follow the widget it explains. The
// length-limited format copes with a view that has no terminating null, and prints percent signs
// in the text as they are.
void hover_tip(std::string_view text) {
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%.*s", static_cast<int>(text.size()), text.data());
}

// Paints the button by hand over the rectangle that `interact` watches. A click only records a
// Toggle; draw_host_panel still reads the old open state when it decides whether to draw the panel
// in this frame.
void draw_host_button(UiContext& ctx, app::App& app, const HostPanelModel& m, std::optional<HostIntent>& intent) {
  // The window reaches past the button's top-right corner, where the badge sits.
  const Rect window{{m.button.min.x, m.button.min.y - 9}, {m.button.max.x + 9, m.button.max.y}};
  PanelScope scope(ctx, "host-panel-button", window, Frame{}, Layer::Foreground);
  const Rect r = m.button;
  const Response resp = interact(ctx, Id("host-panel-button"), r);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const auto im = [](Vec2 v) { return ImVec2(v.x, v.y); };
  // The `||` binds tighter than the conditional, so the lighter fill is used when the panel is
  // open or the pointer is over the button.
  const Color32 fill = host_code(ctx, app.host_panel_open || resp.hovered ? 0x1E293B : 0x1C2027);
  draw->AddRectFilled(im(r.min), im(r.max), fill.packed(), 10);
  // Waiting requests turn the outline amber, so they stand out even while the panel is closed.
  const Color32 outline = m.requests_waiting > 0 ? host_code(ctx, 0xFBBF24)
                                                 : theme::Palette::for_theme(ctx.theme()).stroke_strong;
  draw->AddRect(im(r.min), im(r.max), outline.packed(), 10, 0, 1.0f);
  const Vec2 c = r.center();
  const ImU32 ink = host_code(ctx, 0xE2E8F0).packed();
  // The icon is two figures mirrored about the centre: a circle each for the heads, and an open
  // four-point line each for the shoulders.
  draw->AddCircle(ImVec2(c.x - 5, c.y - 4), 3.5f, ink, 16, 1.6f);
  draw->AddCircle(ImVec2(c.x + 5, c.y - 4), 3.5f, ink, 16, 1.6f);
  const ImVec2 left[4] = {{c.x - 11, c.y + 9}, {c.x - 9.5f, c.y + 3.5f}, {c.x - 0.5f, c.y + 3.5f}, {c.x + 1, c.y + 9}};
  const ImVec2 right[4] = {{c.x - 1, c.y + 9}, {c.x + 0.5f, c.y + 3.5f}, {c.x + 9.5f, c.y + 3.5f}, {c.x + 11, c.y + 9}};
  draw->AddPolyline(left, 4, ink, 0, 1.6f);
  draw->AddPolyline(right, 4, ink, 0, 1.6f);
  if (m.players_count > 0) draw->AddCircleFilled(ImVec2(r.min.x + 7, r.min.y + 7), 4, host_code(ctx, 0x34D399).packed());
  if (m.requests_waiting > 0) {
    // The badge's centre lies 4 pixels inside the corner and its radius is 9, so it sticks out 5
    // pixels above and to the right. The 9-pixel margin of the window leaves room for that; a
    // window as large as the button would clip it.
    const ImVec2 badge(r.max.x - 4, r.min.y + 4);
    draw->AddCircleFilled(badge, 9, host_code(ctx, 0xFFB3AD).packed());
    const std::string count = fmt::format("{}", m.requests_waiting);
    ImFont* font = theme::font_for(ctx, theme::FontFamily::InterSemiBold, 11);
    if (!font) font = ImGui::GetFont();
    const ImVec2 sz = font->CalcTextSizeA(11, FLT_MAX, 0, count.c_str());
    draw->AddText(font, 11, ImVec2(badge.x - sz.x / 2, badge.y - sz.y / 2), IM_COL32_WHITE, count.c_str());
  }
  // The button consists of shapes without a caption, so its role and label are registered
  // explicitly for accessibility.
  AccessNode node;
  node.role = AccessRole::Button;
  node.label = std::string(texts::kHostPanelTitle);
  node.rect = r;
  node.id = resp.id;
  ctx.add_access_node(std::move(node));
  if (resp.hovered) ImGui::SetTooltip("%s", m.hover.c_str());
  if (resp.clicked) intent = host_intent::Toggle{};
}

// Both grants are offered whichever kind was asked for; the kind only decides which button is
// highlighted. Allowing control sets all three permission flags, allowing play only the last.
void draw_request(UiContext& ctx, const HostRequestRow& row, std::optional<HostIntent>& intent) {
  // The button captions repeat in each row, so the member's id is pushed to keep their ImGui ids
  // apart.
  ImGui::PushID(static_cast<int>(row.member.value));
  host_card(ctx, [&] {
    strong_name(ctx, row.name);
    muted_line(ctx, row.detail);
    if (row.takes_keyboard) muted_line(ctx, texts::kHostTakesKeyboard);
    const bool play = row.kind == protocol::ControlKind::Play;
    if (row_button(ctx, texts::kHostAllowControl, play ? RowButton::Secondary : RowButton::Primary).clicked)
      intent = host_intent::Grant{row.member, kGrantControl};
    ImGui::SameLine();
    if (row_button(ctx, texts::kHostAllowPlay, play ? RowButton::Primary : RowButton::Secondary).clicked)
      intent = host_intent::Grant{row.member, kGrantPlay};
    ImGui::SameLine();
    if (row_button(ctx, texts::kHostRefuse, RowButton::Quiet).clicked) intent = host_intent::Refuse{row.member};
  });
  ImGui::PopID();
}

void draw_player(UiContext& ctx, const HostPlayerRow& row, std::optional<HostIntent>& intent) {
  ImGui::PushID(static_cast<int>(row.member.value));
  host_card(ctx, [&] {
    strong_name(ctx, row.name);
    ImGui::SameLine();
    status_pill(ctx, row.controls ? texts::kPillControls : texts::kPillPlays, row.controls ? 0xD97706 : 0x2563EB);
    if (row.idle) {
      ImGui::SameLine();
      status_pill(ctx, *row.idle, 0xB45309);
    }
    ImGui::SameLine();
    // The revoke button's width is worked out beforehand, as caption plus padding on both sides,
    // to end it 8 pixels from the content edge. If the name and pills already reach past that
    // point, the button simply follows them.
    const float revoke_w = ImGui::CalcTextSize(texts::kHostRevoke.data(), texts::kHostRevoke.data() + texts::kHostRevoke.size()).x +
                           2 * ImGui::GetStyle().FramePadding.x;
    const float right = ImGui::GetWindowContentRegionMax().x - 8;
    if (right - revoke_w > ImGui::GetCursorPosX()) ImGui::SetCursorPosX(right - revoke_w);
    if (row_button(ctx, texts::kHostRevoke, RowButton::Secondary).clicked) intent = host_intent::Revoke{row.member};
    hover_tip(texts::kHostRevokeTooltip);
    // A working copy in the order keyboard, mouse, gamepad; the names in kDeviceNames and the
    // choice of field below rely on the same order.
    bool flags[3] = {row.permissions.keyboard, row.permissions.mouse, row.permissions.gamepad};
    for (std::size_t i = 0; i < 3; ++i) {
      ImGui::PushID(static_cast<int>(i));
      const bool before = flags[i];
      // Grouping the switch with its name makes them one item, so the tooltip appears over either.
      ImGui::BeginGroup();
      const bool changed = theme::toggle_switch(ctx, flags[i]).changed;
      ImGui::SameLine();
      host_text(ctx, texts::kDeviceNames[i], host_code(ctx, 0xE2E8F0), nullptr, 0, false);
      ImGui::EndGroup();
      hover_tip(before ? texts::kDeviceAllowed : texts::kDeviceBlocked);
      if (changed) {
        // The intent carries a full set of permissions, so it starts from the row's values and
        // flips just the switched one: with keyboard and gamepad allowed, clicking mouse sends all
        // three as allowed. The row itself is left alone and changes when a later model reports
        // it.
        protocol::ControlPermissions p = row.permissions;
        (i == 0 ? p.keyboard : i == 1 ? p.mouse : p.gamepad) = !before;
        intent = host_intent::SetPermissions{row.member, p};
      }
      ImGui::PopID();
      if (i < 2) ImGui::SameLine(0, 6);
    }
  });
  ImGui::PopID();
}

// A guest gets a note in place of the grant buttons, so no intent can come from a guest's row.
void draw_watcher(UiContext& ctx, const HostWatcherRow& row, std::optional<HostIntent>& intent) {
  ImGui::PushID(static_cast<int>(row.member.value));
  strong_name(ctx, row.name);
  if (row.guest) {
    muted_line(ctx, texts::kHostGuest);
  } else {
    const ImGuiStyle& style = ImGui::GetStyle();
    auto width = [&](std::string_view t) { return ImGui::CalcTextSize(t.data(), t.data() + t.size()).x + 2 * style.FramePadding.x; };
    const float right = ImGui::GetWindowContentRegionMax().x;
    ImGui::SameLine();
    // Starts the pair so that it ends at the content edge. With the edge at 300, Play 60 wide,
    // Control 50 and spacing 8, it starts at 182: Control ends at 232 and Play runs from 240 to
    // 300.
    const float start = right - width(texts::kHostPlay) - style.ItemSpacing.x - width(texts::kHostControl);
    if (start > ImGui::GetCursorPosX()) ImGui::SetCursorPosX(start);
    if (row_button(ctx, texts::kHostControl, RowButton::Secondary).clicked) intent = host_intent::Grant{row.member, kGrantControl};
    hover_tip(texts::kHostControlTooltip);
    ImGui::SameLine();
    if (row_button(ctx, texts::kHostPlay, RowButton::Secondary).clicked) intent = host_intent::Grant{row.member, kGrantPlay};
    hover_tip(texts::kHostPlayTooltip);
  }
  ImGui::PopID();
}

void host_panel_contents(app::App& app, UiContext& ctx, const HostPanelModel& m, std::optional<HostIntent>& intent) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
  strong_name(ctx, texts::kHostPanelTitle);
  ImGui::SameLine();
  const float close_w = ImGui::CalcTextSize(texts::kHostClose.data(), texts::kHostClose.data() + texts::kHostClose.size()).x +
                        2 * ImGui::GetStyle().FramePadding.x;
  // Taking the larger position keeps the close button from sliding back over the title in a narrow
  // panel.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - close_w));
  if (row_button(ctx, texts::kHostClose, RowButton::Quiet).clicked) intent = host_intent::Close{};
  muted_line(ctx, m.audience);
  if (m.not_remote) host_text(ctx, *m.not_remote, host_code(ctx, 0xFBBF24), nullptr, 0, true);
  if (!m.requests.empty()) {
    section_caption(ctx, texts::kHostRequests);
    for (const auto& r : m.requests) draw_request(ctx, r, intent);
  }
  // The pad, driver and idle lines and the revoke-all button concern players only, so they vanish
  // with the last one. The watchers' section stays and says so when it is empty.
  if (!m.players.empty()) {
    section_caption(ctx, texts::kHostPlaying);
    for (const auto& p : m.players) draw_player(ctx, p, intent);
    muted_line(ctx, m.virtual_pads);
    if (m.driver_line) {
      host_card(ctx, [&] {
        muted_line(ctx, *m.driver_line);
        draw_gamepad_driver_button(app, ctx, !m.driver_installing);
      });
    }
    if (m.idle_limit) muted_line(ctx, *m.idle_limit);
    if (row_button(ctx, texts::kHostRevokeAll, RowButton::Secondary).clicked) intent = host_intent::RevokeAll{};
  }
  section_caption(ctx, texts::kHostWatching);
  for (const auto& w : m.watchers) draw_watcher(ctx, w, intent);
  if (m.watchers.empty()) muted_line(ctx, texts::kHostNobodyWatching);
  ImGui::PopStyleVar();
}

}  // namespace

void draw_host_panel(app::App& app, UiContext& ctx, const session::SessionStatus& status, const Rect& room_area) {
  // This must come first: it may close the panel, and host_panel_open is read further down.
  if (!host_panel_visibility(app, status)) return;
  const bool installing = std::holds_alternative<app::DriverRunning>(transmit::driver_setup_status(app.pad_driver_setup));
  const HostPanelModel m = host_panel_model(status, room_area, ctx.screen_rect().height(), installing);
  // Holds at most one action per frame; a widget drawn later would replace an earlier one's.
  std::optional<HostIntent> intent;
  draw_host_button(ctx, app, m, intent);
  if (app.host_panel_open) {
    Frame frame = Frame::filled(host_code(ctx, 0x1C2027), 12, 14);
    frame.stroke = host_code(ctx, 0x334155);
    frame.stroke_width = 1;
    PanelScope scope(ctx, "host-panel", m.panel, frame, Layer::Foreground, true);
    ImGui::PushTextWrapPos(0);
    host_panel_contents(app, ctx, m, intent);
    ImGui::PopTextWrapPos();
  }
  // Applied after the panel's scope has ended, so no row is drawn from a state changed halfway
  // through the frame.
  if (intent) apply_host_intent(app, status, *intent);
}

void draw_host_panel(app::App& app, UiContext& ctx, const session::SessionStatus& status) {
  draw_host_panel(app, ctx, status, ctx.screen_rect());
}

void announce_control_requests(app::App& app, UiContext& ctx, const session::SessionStatus& status) {
  // Supplies the window's focus and the system notification to the overload that does the work,
  // which keeps that one free of the UI context.
  announce_control_requests(app, status, ctx.focused(), [](std::string_view member, bool play) {
    app::notify_control_request(member, play);
  });
}

}  // namespace tavimo::ui::room
