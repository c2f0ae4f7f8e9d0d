/*
 * Finds the flat colour drawn at a point by walking ImGui's finished draw data on the CPU.
 * Triangles are visited in paint order and a match overwrites the one before it, so the result is
 * the topmost match, with its own alpha and no blending. Nothing found gives an empty optional.
 */
#include "app/ui/toolkit/draw_query.hpp"

#include <imgui.h>

#include <cmath>

namespace tavimo::ui {

namespace {
float edge_side(ImVec2 a, ImVec2 b, Vec2 p) { return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x); }

// Works for either winding: mixed signs mean outside, and a zero (a point on an edge) counts as
// inside. For (0,0), (4,0), (0,4) and point (1,1) the sides are 4, 8 and 4.
bool in_triangle(ImVec2 a, ImVec2 b, ImVec2 c, Vec2 p) {
  float d1 = edge_side(a, b, p), d2 = edge_side(b, c, p), d3 = edge_side(c, a, p);
  bool has_neg = d1 < 0 || d2 < 0 || d3 < 0;
  bool has_pos = d1 > 0 || d2 > 0 || d3 > 0;
  return !(has_neg && has_pos);
}

bool near_uv(ImVec2 uv, Vec2 white) { return std::fabs(uv.x - white.x) < 1e-6f && std::fabs(uv.y - white.y) < 1e-6f; }
}  // namespace

std::optional<Color32> last_solid_fill_at(const ImDrawData& data, Vec2 point, Vec2 white_uv) {
  std::optional<Color32> found;
  for (int l = 0; l < data.CmdListsCount; ++l) {
    const ImDrawList* list = data.CmdLists[l];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback) continue;
      const ImVec4& clip = cmd.ClipRect;
      // Left and top edges are inside the clip rectangle, right and bottom are not.
      if (point.x < clip.x || point.y < clip.y || point.x >= clip.z || point.y >= clip.w) continue;
      for (unsigned i = 0; i + 2 < cmd.ElemCount; i += 3) {
        const ImDrawVert& a = list->VtxBuffer[cmd.VtxOffset + list->IdxBuffer[cmd.IdxOffset + i]];
        const ImDrawVert& b = list->VtxBuffer[cmd.VtxOffset + list->IdxBuffer[cmd.IdxOffset + i + 1]];
        const ImDrawVert& c = list->VtxBuffer[cmd.VtxOffset + list->IdxBuffer[cmd.IdxOffset + i + 2]];
        if (a.col != b.col || b.col != c.col) continue;
        if (!near_uv(a.uv, white_uv) || !near_uv(b.uv, white_uv) || !near_uv(c.uv, white_uv)) continue;
        if (!in_triangle(a.pos, b.pos, c.pos, point)) continue;
        found = Color32::from_packed(a.col);
      }
    }
  }
  return found;
}

}  // namespace tavimo::ui
