/*
 * Paints the statistics sheet in immediate mode: per frame it builds a model from the session
 * status, the chosen feed and the available width, then draws handle, header, feed card with
 * chooser, body and footer from it. Clicks change app or context state (chosen feed, expanded
 * flag, open flag, export job, capture restart), and the next frame's model picks that up. What
 * must outlast a frame sits in the context's memory or, for card heights, in ImGui's window
 * storage. Much of the painting goes to the draw list at computed rectangles, so layout space is
 * reserved separately and style pushes must be matched by pops.
 */
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <memory>

#include "app/session/session_command.hpp"
#include "app/session/session_status.hpp"
#include "app/telemetry_log.hpp"
#include "app/theme/fonts.hpp"
#include "app/theme/icon_painters.hpp"
#include "app/theme/palette.hpp"
#include "app/ui/app.hpp"
#include "app/ui/room/diagnostics_json.hpp"
#include "app/ui/room/reception_actions.hpp"
#include "app/ui/room/room_panels.hpp"
#include "app/ui/room/stats_painters.hpp"
#include "app/ui/room/stats_sheet.hpp"
#include "app/ui/room/texts.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/widgets.hpp"

namespace tavimo::ui::room {
namespace {

// Adds up to 120: 12 of spacing above, then buttons of 36, 32 and 32 with 4 between them. It has
// to agree with the heights in the model's footer buttons and with the item spacings pushed in
// draw_stats_sheet, or the body takes too much or too little room.
constexpr float kFooterHeight = 12 + 36 + 4 + 32 + 4 + 32;

// Dark value first, light value second. Both are plain integers, so swapping them compiles and
// shows up as wrong colours. A theme other than Dark gets the light value.
Color32 pair_color(UiContext& ctx, std::uint32_t dark, std::uint32_t light) {
  return Color32::rgb(ctx.theme() == Theme::Dark ? dark : light);
}

ImVec2 sheet_im(Vec2 v) { return {v.x, v.y}; }

// Reserves layout space and returns the rectangle it covers, for painting by hand. The cursor is
// read before Dummy because Dummy moves it on, by the size plus the current item spacing.
Rect sheet_allocate(Vec2 size) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size.x, size.y));
  return Rect::from_size({at.x, at.y}, size);
}

// The rectangle of `size` at the cursor, left for `interact` to lay out.
Rect sheet_at_cursor(Vec2 size) {
  // No Dummy here: space would be taken twice, once by it and once by `interact`, and what follows
  // would slide down.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  return Rect::from_size({at.x, at.y}, size);
}

// `interact` on a rectangle inside space already laid out: the cursor stays where it was.
Response sheet_interact_in_place(UiContext& ctx, Id id, const Rect& r, bool enabled) {
  // The cursor moves to the rectangle for `interact` and then back. Without the restore, a button
  // laid over the header or the card would shift the content drawn after it.
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(sheet_im(r.min));
  const Response resp = interact(ctx, id, r, enabled);
  ImGui::SetCursorScreenPos(cursor);
  return resp;
}

void sheet_fill(const Rect& r, Color32 c, float radius) {
  ImGui::GetWindowDrawList()->AddRectFilled(sheet_im(r.min), sheet_im(r.max), c.packed(), radius);
}

// Text right-aligned to `right`, vertically centred on `y`.
void sheet_text_right(UiContext& ctx, float right, float y, std::string_view text, float size, std::uint32_t code,
                      bool monospace) {
  // Measured with the size and family that are drawn, so the right edge lands where asked: with
  // right = 300 and a width of 42 the text starts at 258.
  const float w = context_text_measure(ctx)(text, size, monospace);
  stats_text(ctx, {right - w, y}, text, size, code, monospace, false);
}

// The icon name doubles as the widget id, so two buttons with the same icon would share one. The
// response goes back as `interact` gave it; the caller tests its own enabled flag as well.
Response sheet_icon_button(UiContext& ctx, const Rect& r, std::string_view icon, std::string_view tip, bool enabled) {
  const Response resp = sheet_interact_in_place(ctx, Id(icon), r, enabled);
  sheet_fill(r, resp.hovered ? pair_color(ctx, 0x30343B, 0xDDE1E7) : pair_color(ctx, 0x2B2F35, 0xE8EBF0), 4);
  // The icon is centred in its box: in a 32-point button a 20-point icon leaves 6 on each side,
  // the 14-point close icon 9.
  const float s = icon == "close" ? 14 : 20;
  const Vec2 c = r.center();
  theme::stats_icon(ctx, icon, Rect::from_size({c.x - s / 2, c.y - s / 2}, {s, s}), pair_color(ctx, 0xA6ADB8, 0x5C6572));
  if (resp.has_focus)
    ImGui::GetWindowDrawList()->AddRect(sheet_im(r.min), sheet_im(r.max), pair_color(ctx, 0x4263D7, 0x3157C6).packed(), 4);
  // A hand-painted button tells assistive tools nothing by itself, so role, label and rectangle
  // are registered here; the tooltip text is the label.
  AccessNode node;
  node.role = AccessRole::Button;
  node.label = std::string(tip);
  node.rect = r;
  node.enabled = enabled;
  ctx.add_access_node(std::move(node));
  // Printed with an explicit length, because a string_view need not end in a null character.
  if (resp.hovered) ImGui::SetTooltip("%.*s", static_cast<int>(tip.size()), tip.data());
  return resp;
}

void sheet_rows(UiContext& ctx, const std::vector<StatsRow>& rows) {
  for (const auto& r : rows) {
    stat_row_inline(ctx, r.label, r.value, r.code);
    // IsItemHovered asks about the last item submitted, so this test has to follow its row
    // directly.
    if (!r.tooltip.empty() && ImGui::IsItemHovered())
      ImGui::SetTooltip("%.*s", static_cast<int>(r.tooltip.size()), r.tooltip.data());
  }
}

void section_title(UiContext& ctx, std::string_view text) {
  ImFont* font = theme::font_for(ctx, theme::FontFamily::Proportional, 11);
  // The font may be null. Push and pop hang on the same test, which keeps ImGui's font stack
  // balanced.
  if (font) ImGui::PushFont(font);
  label(ctx, text, pair_color(ctx, 0xA6ADB8, 0x5C6572));
  if (font) ImGui::PopFont();
}

// A filled frame with an 8-point margin around `body`; its height is the content's of the last frame.
template <typename Body>
void sheet_frame(const char* id, Color32 fill, Body&& body) {
  // Scopes the stored height and the child window, so frames in the same parent need different
  // ids.
  ImGui::PushID(id);
  // Fetched before BeginChild, so the height is kept in the enclosing window's storage, under a
  // key that includes the pushed id.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID height_key = ImGui::GetID("height");
  // Before a first measurement the height is 40, so a new card can look clipped or too tall for
  // one frame.
  const float height = storage->GetFloat(height_key, 40);
  // Colour, rounding, border and padding are read when the child begins, so they are pushed before
  // it and popped after EndChild.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImGui::ColorConvertU32ToFloat4(fill.packed()));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 4);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 8));
  ImGui::BeginChild("frame", ImVec2(ImGui::GetContentRegionAvail().x, height), false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar |
                        ImGuiWindowFlags_NoScrollWithMouse);
  // Pushed inside the child and popped before it ends. Its vertical 4 is the amount subtracted in
  // the height below.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 4));
  body();
  // The cursor rests one item spacing below the last item, so 4 comes off and the bottom padding
  // of 8 goes on: content ending at 100 leaves the cursor at 104 and gives a height of 108.
  const float content = ImGui::GetCursorPosY() - 4 + 8;
  ImGui::PopStyleVar();
  ImGui::EndChild();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
  storage->SetFloat(height_key, content);
  ImGui::PopID();
}

// A message replaces the cards altogether. Otherwise chart, render, packets and latency follow one
// another, with warnings last when flagged. `feed` may be null; the chart then gets no samples.
void draw_sections(app::App& app, UiContext& ctx, const StatsSections& s, const FeedSummary* feed, float h) {
  // An empty item, so that the item spacing leaves a gap above the first card.
  ImGui::Dummy(ImVec2(0, 0));
  if (s.message) {
    ImFont* font = theme::font_for(ctx, theme::FontFamily::Proportional, 12);
    if (font) ImGui::PushFont(font);
    ImGui::PushTextWrapPos(0);
    label(ctx, *s.message, pair_color(ctx, 0xA6ADB8, 0x5C6572));
    ImGui::PopTextWrapPos();
    if (font) ImGui::PopFont();
    // Fills the remaining height: with h = 300 and a 40-point message the filler is 260. The max
    // guards against a message taller than the body.
    ImGui::Dummy(ImVec2(0, std::max(0.0f, h - ImGui::GetItemRectSize().y)));
    return;
  }
  const Color32 q = theme::palette_color_for(ctx, s.quality_code);
  sheet_frame("chart", pair_color(ctx, 0x15171B, 0xFFFFFF), [&] {
    const float w = ImGui::GetContentRegionAvail().x;
    const Rect head = sheet_allocate({w, 20});
    stats_text(ctx, {head.min.x, head.center().y}, texts::kSheetBitrateTitle, 12, 0xDFE2ED, false, false);
    const Rect pill = Rect::from_size({head.max.x - 92, head.min.y}, {92, 20});
    // Takes 15% of a channel, rounded: 200 becomes 30. The alpha of 38 is about 15% of 255, so
    // colour and alpha shrink together.
    const auto scale = [](std::uint8_t c) { return static_cast<std::uint8_t>(c * 0.15f + 0.5f); };
    sheet_fill(pill, Color32{scale(q.r), scale(q.g), scale(q.b), 38}, 12);
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(pill.min.x + 7, pill.center().y), 3, q.packed());
    stats_text(ctx, {pill.min.x + 15, pill.center().y}, s.quality_name, 11, s.quality_code, true, false);
    const Rect value = sheet_allocate({w, 26});
    stats_text(ctx, {value.min.x, value.center().y}, s.bitrate_text, 20, 0xDFE2ED, true, true);
    stats_text(ctx, {value.min.x + 60, value.center().y}, texts::kSheetMbps, 12, 0x8C909F, true, false);
    sheet_text_right(ctx, value.max.x, value.center().y, s.side_text, 10,
                     ctx.theme() == Theme::Dark ? 0xA6ADB8 : 0x5C6572, true);
    // Entries without a measurement stay in the list as empty values, so a gap keeps its place
    // instead of closing up.
    std::vector<std::optional<float>> samples;
    if (feed) {
      const auto it = app.room_view.bitrate_history.find(feed->key);
      if (it != app.room_view.bitrate_history.end())
        for (const auto& b : it->second) samples.push_back(b.measured ? std::optional<float>(b.mbps) : std::nullopt);
    }
    // An empty history is passed as no series at all. The span merely refers to `samples`, which
    // lives until this lambda returns.
    history_chart(ctx, samples.empty() ? std::nullopt : std::optional<std::span<const std::optional<float>>>(samples), q,
                  48, true);
    const Rect track = sheet_allocate({w, 4});
    sheet_fill(track, pair_color(ctx, 0x2B2F35, 0xE8EBF0), 12);
    // The fill is a fraction of the track, expected between 0 and 1: 0.5 on a 300-point track
    // paints 150.
    if (s.target_fill) sheet_fill(Rect::from_size(track.min, {w * *s.target_fill, 4}), q, 12);
  });
  const Color32 card = pair_color(ctx, 0x22252A, 0xF9FAFB);
  const Color32 tile = pair_color(ctx, 0x15171B, 0xFFFFFF);
  sheet_frame("render", card, [&] {
    section_title(ctx, texts::kSheetRenderTitle);
    const float w = ImGui::GetContentRegionAvail().x;
    const Rect block = sheet_allocate({w, 92});
    // Two columns and two rows: i % 2 gives the column, i / 2 the row. With w = 204 the tiles are
    // 100 wide and start at 0 and 104; rows start at 0 and 48. The reserved 92 is 44 + 4 + 44, so
    // a fifth tile would have no room and is left out.
    for (std::size_t i = 0; i < s.tiles.size() && i < 4; ++i) {
      const Vec2 at{block.min.x + (i % 2 ? (w + 4) / 2 : 0), block.min.y + (i / 2 ? 48.0f : 0.0f)};
      const Rect t = Rect::from_size(at, {(w - 4) / 2, 44});
      sheet_fill(t, tile, 2);
      stats_text(ctx, {t.min.x + 4, t.min.y + 12}, s.tiles[i].label, 11, 0x8C909F, false, false);
      stats_text(ctx, {t.min.x + 4, t.min.y + 32}, s.tiles[i].value, 14, s.tiles[i].code, true, s.tiles[i].bold);
    }
    for (const auto& r : s.info_rows) {
      const ImVec2 top = ImGui::GetCursorScreenPos();
      ImDrawList* list = ImGui::GetWindowDrawList();
      // The height of the background is known once the row has been laid out. The text therefore
      // goes to channel 1 first and the fill to channel 0 afterwards, which Merge puts underneath.
      ImDrawListSplitter splitter;
      splitter.Split(list, 2);
      splitter.SetCurrentChannel(list, 1);
      ImGui::SetCursorScreenPos(ImVec2(top.x + 4, top.y + 4));
      ImGui::BeginGroup();
      ImGui::PushItemWidth(w - 8);
      stat_row(ctx, r.label, r.value, r.code);
      ImGui::PopItemWidth();
      ImGui::EndGroup();
      // After EndGroup the last item is the whole group, so this is the bottom of the complete
      // row, however many lines it took.
      const ImVec2 end = ImGui::GetItemRectMax();
      splitter.SetCurrentChannel(list, 0);
      list->AddRectFilled(top, ImVec2(top.x + w, end.y + 4), tile.packed(), 2);
      splitter.Merge(list);
      // 4 of inset below the text and 4 of gap: a group ending at 60 is filled down to 64 and the
      // next row starts at 68.
      ImGui::SetCursorScreenPos(ImVec2(top.x, end.y + 8));
    }
  });
  sheet_frame("packets", card, [&] {
    section_title(ctx, texts::kSheetPacketsTitle);
    sheet_rows(ctx, s.packet_rows);
  });
  sheet_frame("latency", card, [&] {
    section_title(ctx, texts::kSheetLatencyTitle);
    sheet_rows(ctx, s.latency_rows);
  });
  if (s.warnings) {
    sheet_frame("warnings", pair_color(ctx, 0x2B2F35, 0xE8EBF0), [&] {
      stats_health_warning(ctx, s.kind == FeedKind::Own ? 0 : 1, s.quality_code);
    });
  }
}

// Draws the button over the feed card and the popup with the feeds. This frame's model is already
// built, so a choice made here is written to the room view and shows from the next frame on.
void draw_chooser(app::App& app, UiContext& ctx, const StatsSheetModel& m, const Rect& card) {
  const Rect b = Rect::from_size({card.max.x - 8 - 66, card.min.y + 36}, {66, 24});
  const Response resp = sheet_interact_in_place(ctx, Id("stats-target"), b, true);
  sheet_fill(b, pair_color(ctx, 0x2B2F35, 0xE8EBF0), 2);
  stats_text(ctx, {b.min.x + 4, b.center().y}, texts::kChooserButton, 11, 0xADC6FF, true, false);
  theme::stats_icon(ctx, "chevron", Rect::from_size({b.max.x - 16, b.center().y - 6}, {12, 12}),
                    theme::palette_color_for(ctx, 0xADC6FF));
  if (resp.has_focus)
    ImGui::GetWindowDrawList()->AddRect(sheet_im(b.min), sheet_im(b.max), pair_color(ctx, 0x4263D7, 0x3157C6).packed(), 2);
  AccessNode node;
  node.role = AccessRole::Button;
  node.label = std::string(texts::kChooserLabel);
  node.rect = b;
  node.enabled = m.chooser.enabled;
  ctx.add_access_node(std::move(node));
  if (resp.clicked) {
    if (ImGui::IsPopupOpen("stats-target-popup")) ImGui::CloseCurrentPopup();
    else ImGui::OpenPopup("stats-target-popup");
  }
  // Position and size apply to the next window begun, so they must precede BeginPopup. The height
  // of 0 lets ImGui fit it to the content.
  ImGui::SetNextWindowPos(ImVec2(card.min.x + 12, b.max.y + 2));
  ImGui::SetNextWindowSize(ImVec2(card.width() - 24, 0));
  ImGui::PushStyleColor(ImGuiCol_PopupBg, ImGui::ColorConvertU32ToFloat4(pair_color(ctx, 0x22252A, 0xF9FAFB).packed()));
  ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 4);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(4, 4));
  if (ImGui::BeginPopup("stats-target-popup")) {
    // 32 is a row of 28 plus 4 of spacing. Up to two rows get the minimum of 64, eight need 256,
    // and from nine (288) the limit of 260 applies and the list scrolls.
    const float rows_h = static_cast<float>(m.chooser.rows.size()) * 32.0f;
    ImGui::BeginChild("rows", ImVec2(0, std::clamp(rows_h, 64.0f, 260.0f)));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 4));
    for (const auto& row : m.chooser.rows) {
      const float w = ImGui::GetContentRegionAvail().x;
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const Rect r = Rect::from_size({at.x, at.y}, {w, 28});
      // Kind and stream number both enter the id, so the own feed and a stream stay apart even
      // with equal numbers.
      const Response rr = interact(ctx, Id("stats-target-row").with(row.key.kind == FeedKind::Stream).with(row.key.stream), r, true);
      if (row.current || rr.hovered || rr.has_focus) sheet_fill(r, pair_color(ctx, 0x30343B, 0xDDE1E7), 2);
      ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(r.min.x + 9, r.center().y), 3,
                                                  theme::palette_color_for(ctx, row.dot_code).packed());
      stats_text(ctx, {r.min.x + 18, r.center().y}, row.title, 12, 0xDFE2ED, false, row.current);
      stats_text(ctx, {r.max.x - 102, r.center().y}, row.badge, 9, 0xADC6FF, true, false);
      sheet_text_right(ctx, r.max.x - 6, r.center().y, row.bitrate_text, 10,
                       ctx.theme() == Theme::Dark ? 0xA6ADB8 : 0x5C6572, true);
      AccessNode entry;
      entry.role = AccessRole::MenuItem;
      entry.label = row.full_title;
      entry.rect = r;
      ctx.add_access_node(std::move(entry));
      // Passed through "%s", so a percent sign in the subtitle is not read as a format.
      if (rr.hovered) ImGui::SetTooltip("%s", row.subtitle.c_str());
      if (rr.clicked) {
        app.room_view.stats_target = row.key;
        ImGui::CloseCurrentPopup();
      }
    }
    ImGui::PopStyleVar();
    ImGui::EndChild();
    ImGui::EndPopup();
  }
  // Outside the `if`, because the pushes happen whether or not the popup is open.
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
}

// One full-width footer button; true when clicked.
bool footer_button(UiContext& ctx, const StatsFooterButton& b, std::string_view icon) {
  const float w = ImGui::GetContentRegionAvail().x;
  const Rect r = sheet_at_cursor({w, b.height});
  // The label serves as the id, so the footer's labels must differ from one another.
  const Response resp = interact(ctx, Id(b.label), r, b.enabled);
  const Color32 fill = b.primary ? pair_color(ctx, 0x4263D7, 0x3157C6) : pair_color(ctx, 0x2B2F35, 0xE8EBF0);
  sheet_fill(r, fill, 4);
  const float text_w = context_text_measure(ctx)(b.label, 12, false);
  // Icon 16, gap 6 and text are centred as one group: a 120-point text gives 142, starting 71 left
  // of the centre, with the text 22 further in.
  const float group = 16 + 6 + text_w;
  const float x = r.center().x - group / 2;
  const Color32 tint = b.primary ? Color32::rgb(0xFFFFFF) : pair_color(ctx, 0xA6ADB8, 0x5C6572);
  theme::stats_icon(ctx, icon, Rect::from_size({x, r.center().y - 9}, {16, 18}), tint);
  // The primary label is painted directly in the semi-bold font, and since AddText does nothing
  // but paint, its text run is recorded by hand. If that font is null, no label appears.
  if (b.primary) {
    ImFont* font = theme::font_for(ctx, theme::FontFamily::InterSemiBold, 12);
    if (font) {
      const ImVec2 size = font->CalcTextSizeA(12, FLT_MAX, 0, b.label.c_str());
      ImGui::GetWindowDrawList()->AddText(font, 12, ImVec2(x + 22, r.center().y - size.y / 2), IM_COL32_WHITE,
                                          b.label.c_str());
      record_text_run(ctx, b.label, Rect::from_size({x + 22, r.center().y - size.y / 2}, {size.x, size.y}),
                      Color32::rgb(0xFFFFFF));
    }
  } else {
    stats_text(ctx, {x + 22, r.center().y}, b.label, 12, 0x8C909F, false, false);
  }
  const Color32 outline = pair_color(ctx, 0x4263D7, 0x3157C6);
  // Keyboard focus wins over hover and gets the thicker outline; a disabled button gets neither.
  if (b.enabled && resp.has_focus)
    ImGui::GetWindowDrawList()->AddRect(sheet_im(r.min), sheet_im(r.max), outline.packed(), 4, 0, 2);
  else if (b.enabled && resp.hovered)
    ImGui::GetWindowDrawList()->AddRect(sheet_im(r.min), sheet_im(r.max), outline.packed(), 4, 0, 1);
  // Disabled is a half-opaque veil (128 of 255) over the finished button, so it has to come after
  // icon, label and fill.
  if (!b.enabled) {
    sheet_fill(r, pair_color(ctx, 0x191B1F, 0xFFFFFF).with_alpha(128), 4);
    if (resp.hovered && !b.disabled_tooltip.empty()) ImGui::SetTooltip("%s", b.disabled_tooltip.c_str());
  }
  AccessNode node;
  node.role = AccessRole::Button;
  node.label = b.label;
  node.rect = r;
  node.enabled = b.enabled;
  ctx.add_access_node(std::move(node));
  // Tests the flag itself, so a disabled button cannot report a click whatever `interact`
  // returned.
  return b.enabled && resp.clicked;
}

}  // namespace

void draw_stats_sheet(app::App& app, UiContext& ctx, const session::SessionStatus& status) {
  // Created on the first draw; the export calls further down use it without a null test.
  if (!app.stats_export) app.stats_export = std::make_shared<StatsExport>();
  // Collects the outcome of an export started in an earlier frame. Kind 1 becomes a success
  // notice, another value an error.
  if (auto toast = app.stats_export->take())
    app.push_notice(std::move(toast->text), toast->kind == 1 ? app::NoticeKind::Success : app::NoticeKind::Error);

  // Stays pushed for the whole sheet and is popped at the very end, together with the footer's
  // spacing.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 12));
  const Id expanded_id("stats-sheet-expanded");
  const bool expanded = ctx.memory().get<bool>(expanded_id).value_or(false);
  const auto feeds = diagnostics_stream_filter(status, feed_context(app));
  const float width = ImGui::GetContentRegionAvail().x;
  StatsSheetInputs in;
  in.feeds = feeds;
  in.target = app.room_view.stats_target;
  in.status = &status;
  in.now = app.clock().now();
  in.card_width = width;
  in.narrow = app.stats_sheet_narrow;
  in.expanded = expanded;
  in.exporting = app.stats_export->running();
  const StatsSheetModel m = stats_sheet_model(context_text_measure(ctx), in);

  if (m.handle) {
    const Rect strip = sheet_at_cursor({width, 12});
    const Response r = interact(ctx, Id("stats-sheet-handle"), strip, true);
    const Vec2 c = strip.center();
    sheet_fill(Rect::from_size({c.x - 16, c.y - 2}, {32, 4}), pair_color(ctx, 0xA6ADB8, 0x5C6572), 2);
    AccessNode node;
    node.role = AccessRole::Button;
    node.label = m.handle_label;
    node.rect = strip;
    ctx.add_access_node(std::move(node));
    // A drag's end judges the last frame's vertical movement; a plain click toggles.
    const Id drag_id("stats-sheet-handle-drag");
    // Kept between frames, because the release has to be recognised as the end of a drag that
    // began earlier.
    bool dragging = ctx.memory().get<bool>(drag_id).value_or(false);
    if (r.pressed && ImGui::IsMouseDragging(0)) dragging = true;
    // Tested before the click, so a release that ends a drag does not toggle the sheet as well.
    // The new state goes to memory, while the rest of this frame keeps the old one.
    if (dragging && ctx.pointer_released(0)) {
      const bool next = handle_drag_end(expanded, ImGui::GetIO().MouseDelta.y);
      if (next != expanded) ctx.memory().set(expanded_id, next);
      dragging = false;
    } else if (r.clicked) {
      ctx.memory().set(expanded_id, !expanded);
    }
    ctx.memory().set(drag_id, dragging);
  }

  // Can be null, which is why the copy actions test it before reading its key.
  const FeedSummary* feed = selected_feed(feeds, in.target);
  // Header.
  const Rect head = sheet_allocate({width, 36});
  theme::stats_icon(ctx, "diagnostic", Rect::from_size({head.min.x, head.min.y + 6}, {20, 20}),
                    pair_color(ctx, 0xA6ADB8, 0x5C6572));
  stats_text(ctx, {head.min.x + 24, head.min.y + 16}, texts::kSheetTitle, 16, 0xDFE2ED, false, true);
  // 32 for the close button and 4 of gap: with the right edge at 400, copy spans 332 to 364 and
  // close 368 to 400.
  const Rect copy = Rect::from_size({head.max.x - 36 - 32, head.min.y}, {32, 32});
  const Rect close = Rect::from_size({head.max.x - 32, head.min.y}, {32, 32});
  if (sheet_icon_button(ctx, copy, "copy", texts::kSheetCopyTip, m.copy_enabled).clicked && feed && m.copy_enabled)
    copy_diagnostics_json(app, ctx, status, feed->key);
  // Clears the flag and goes on, so the sheet is still drawn to the end in this frame.
  if (sheet_icon_button(ctx, close, "close", texts::kSheetCloseTip, true).clicked) app.stats_sheet_open = false;

  // Feed card.
  const Rect card = sheet_allocate({width, 70});
  sheet_fill(card, pair_color(ctx, 0x22252A, 0xF9FAFB), 4);
  theme::stats_icon(ctx, "target", Rect::from_size({card.min.x + 8, card.min.y + 8}, {20, 20}),
                    pair_color(ctx, 0xA6ADB8, 0x5C6572));
  stats_text(ctx, {card.min.x + 32, card.min.y + 18}, texts::kSheetInspecting, 11, 0x8C909F, true, false);
  sheet_text_right(ctx, card.max.x - 8, card.min.y + 18, m.live_text, 10,
                   m.live ? (ctx.theme() == Theme::Dark ? 0x73C5A6 : 0x216E53)
                          : (ctx.theme() == Theme::Dark ? 0xA6ADB8 : 0x5C6572),
                   true);
  const Rect avatar = Rect::from_size({card.min.x + 8, card.min.y + 34}, {28, 28});
  sheet_fill(avatar, pair_color(ctx, 0x4263D7, 0x3157C6), 12);
  if (ImFont* font = theme::font_for(ctx, theme::FontFamily::InterSemiBold, 12)) {
    const ImVec2 s = font->CalcTextSizeA(12, FLT_MAX, 0, m.avatar.c_str());
    const Vec2 c = avatar.center();
    ImGui::GetWindowDrawList()->AddText(font, 12, ImVec2(c.x - s.x / 2, c.y - s.y / 2), IM_COL32_WHITE, m.avatar.c_str());
  }
  stats_text(ctx, {card.min.x + 40, card.min.y + 40}, m.title, 12, 0xDFE2ED, false, true);
  stats_text(ctx, {card.min.x + 40, card.min.y + 55}, m.subtitle, 11, 0x8C909F, true, false);
  // Drawn after the card's fill, since the button lies on top of it.
  draw_chooser(app, ctx, m, card);

  // Body.
  // Room for the footer below: its three buttons, their spacing and the spacing above it.
  const float h = std::max(ImGui::GetContentRegionAvail().y - kFooterHeight, 60.0f);
  // With 500 points left the body gets 380. With 150 it would get 30, so the minimum of 60 applies
  // and the footer reaches beyond the available space.
  ImGui::BeginChild("selected-stats", ImVec2(width, h));
  draw_sections(app, ctx, m.sections, feed, h);
  ImGui::EndChild();

  // Footer.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 4));
  // The footer entries are addressed by position: 0 copies, 1 exports, 2 restarts the capture. The
  // model has to fill them in that order.
  if (footer_button(ctx, m.footer[0], "download") && feed) copy_diagnostics_json(app, ctx, status, feed->key);
  // Hands the work to the export object; the result arrives through take() at the top of a later
  // frame.
  if (footer_button(ctx, m.footer[1], "download"))
    app.stats_export->start([] { return app::export_recent_telemetry(app::diagnostics_export_dir()); });
  if (footer_button(ctx, m.footer[2], "restart")) app.send_command(session::command::RestartCapture{});
  ImGui::PopStyleVar(2);
}

}  // namespace tavimo::ui::room
