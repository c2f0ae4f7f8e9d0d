/*
 * Lays the participants list out in a borderless child window and paints a rounded box around it.
 * The contents run first, because the box takes its size from the child once that has ended. The
 * second overload splits the ordered members into transmitting and others and passes the sidebar
 * panel in as the contents.
 */
#include "app/ui/transmit/list_frame.hpp"

#include <imgui.h>

#include <algorithm>

#include "app/theme/palette.hpp"
#include "app/ui/app.hpp"
#include "app/ui/members_sidebar.hpp"
#include "app/ui/participants.hpp"
#include "app/ui/toolkit/context.hpp"

namespace tavimo::ui::transmit {
namespace {

constexpr float kListScrollbarWidth = 0.001f;

// Colours given directly to a draw list skip the style's global opacity, so it is multiplied into
// the alpha here: 200 at opacity 0.5 becomes 100.
ImU32 list_frame_colour(Color32 c) {
  c.a = static_cast<std::uint8_t>(std::clamp(static_cast<float>(c.a) * ImGui::GetStyle().Alpha, 0.0f, 255.0f));
  return c.packed();
}

}  // namespace

Rect list_frame_contents_rect(const Rect& available) {
  const float w = std::max(available.width() - 2.0f, 0.0f);
  const float h = std::max(available.height() - 2.0f, 0.0f);
  return Rect::from_size({available.min.x + 1.0f, available.min.y + 1.0f}, {w, h});
}

Rect participants_list_frame(UiContext&, Color32 fill, Color32 outline, const std::function<void()>& contents) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  // The toolkit has no overlay scroll bars: a hair-thin bar takes no width the rows would notice (ImGui
  // refuses a width of 0).
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, kListScrollbarWidth);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const Rect inner = list_frame_contents_rect(Rect::from_size({at.x, at.y}, {avail.x, avail.y}));
  // The contents' child window is drawn after this window's list, so the box painted here lies behind it.
  ImGui::SetCursorScreenPos(ImVec2(inner.min.x, inner.min.y));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  // ImGui reads a child size of 0 as "use the remaining space", hence the minimum of 1 for an area
  // that has shrunk to nothing.
  ImGui::BeginChild("participants-list-contents", ImVec2(std::max(inner.width(), 1.0f), std::max(inner.height(), 1.0f)),
                    false, ImGuiWindowFlags_NoBackground);
  if (contents) contents();
  ImGui::EndChild();
  ImGui::PopStyleColor();
  // After EndChild the last item is the child itself, so this must be read before another item is
  // submitted.
  const ImVec2 used_min = ImGui::GetItemRectMin(), used_max = ImGui::GetItemRectMax();
  const Rect box{{used_min.x - 1.0f, used_min.y - 1.0f}, {used_max.x + 1.0f, used_max.y + 1.0f}};
  ImDrawList* draw = ImGui::GetWindowDrawList();
  if (ImGui::IsRectVisible(ImVec2(box.min.x, box.min.y), ImVec2(box.max.x, box.max.y))) {
    draw->AddRectFilled(ImVec2(box.min.x, box.min.y), ImVec2(box.max.x, box.max.y), list_frame_colour(fill), 12.0f);
    // A 1-point stroke is centred on its path, so moving the path in by half a point keeps the
    // whole line inside the box; the radius shrinks by the same half.
    draw->AddRect(ImVec2(box.min.x + 0.5f, box.min.y + 0.5f), ImVec2(box.max.x - 0.5f, box.max.y - 0.5f),
                  list_frame_colour(outline), 11.5f, 0, 1.0f);
  }
  ImGui::SetCursorScreenPos(ImVec2(box.min.x, box.min.y));
  // Popped before the Dummy, so the caller's own item spacing follows the box.
  ImGui::PopStyleVar(2);
  ImGui::Dummy(ImVec2(box.width(), box.height()));
  return box;
}

void participants_list_frame(app::App& app, UiContext& ctx, const session::SessionStatus& status, bool rail) {
  const std::vector<session::MemberStatus> members = app::ordered_members(status);
  std::vector<session::MemberStatus> transmitting, others;
  for (const auto& m : members) (app::is_listed_transmitting(status, m) ? transmitting : others).push_back(m);
  app::SidebarInputs in;
  in.fill = theme::palette_color_for(ctx, 0x141822);
  in.border = theme::palette_color_for(ctx, 0x252B3B);
  in.members = &members;
  in.compact = rail;
  in.available_height = ImGui::GetContentRegionAvail().y;
  in.transmitting = &transmitting;
  in.in_room = &others;
  in.status = &status;
  // The inputs point at locals of this function, which works because the contents are run before
  // the call returns.
  participants_list_frame(ctx, in.fill, in.border, [&] { app::members_sidebar_panel(app, ctx, in); });
}

}  // namespace tavimo::ui::transmit
