/*
 * Checks what the theme's widget builders tell assistive technology: role, label, enabled and
 * selected state, value, and the id and rectangle carried over from the response. Both tests walk
 * a table of cases in one loop, and since the builders return a plain node, no frame has to run.
 * The expected labels are the Portuguese wording itself, so a changed text needs its row changed
 * too.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/theme/access_info.hpp"
#include "app/theme/theme_texts.hpp"

namespace tavimo::theme {
namespace {

TEST(AccessDescriptions, BuildersGiveRoleLabelStateAndValue) {
  ui::Response r;
  r.id = ui::Id("x");
  r.rect = {{1, 2}, {3, 4}};
  struct Case {
    ui::AccessNode node;
    ui::AccessRole role;
    std::string label;
    bool enabled;
    // Nullopt says that a widget has no selected state, which differs from being unselected. Card
    // button 1 gets false, while card button 2 gets nullopt although it is called with the same
    // two flags as button 0.
    std::optional<bool> selected;
    // Filled for the bitrate slider alone, where the number 12.5 must read "12.5".
    std::optional<std::string> value;
  } cases[] = {
      {card_button_info(r, 0, true, true, "Dica"), ui::AccessRole::Button, "Dica", true, true, {}},
      {card_button_info(r, 1, false, false, "Dica"), ui::AccessRole::Button, "Dica", false, false, {}},
      {card_button_info(r, 2, true, true, "Dica"), ui::AccessRole::Button, "Dica", true, std::nullopt, {}},
      {sidebar_row_info(r, "Ana"), ui::AccessRole::Button, "Ana", true, std::nullopt, {}},
      {sidebar_toggle_info(r, true), ui::AccessRole::Button, "Expandir participantes", true, std::nullopt, {}},
      {sidebar_toggle_info(r, false), ui::AccessRole::Button, "Recolher participantes", true, std::nullopt, {}},
      {toggle_switch_info(r, false, true), ui::AccessRole::CheckBox, "", false, true, {}},
      {toggle_switch_info(r, true, false), ui::AccessRole::CheckBox, "", true, false, {}},
      {source_kind_button_info(r, "Janela", true, true), ui::AccessRole::Button, "Janela", true, true, {}},
      {checkbox_widget_info(r, "HDR", false, true), ui::AccessRole::CheckBox, "HDR", false, true, {}},
      {bitrate_field_info(r, true, 12.5), ui::AccessRole::Slider, "Taxa de bits (Mb/s)", true, std::nullopt, "12.5"},
      {label_widget_info(r, "%s texto", true), ui::AccessRole::Label, "%s texto", true, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.node.role, c.role) << c.label;
    EXPECT_EQ(c.node.label, c.label);
    EXPECT_EQ(c.node.enabled, c.enabled) << c.label;
    EXPECT_EQ(c.node.selected, c.selected) << c.label;
    EXPECT_EQ(c.node.value, c.value) << c.label;
    EXPECT_EQ(c.node.id, r.id);
    EXPECT_EQ(c.node.rect, r.rect);
  }
}

TEST(AccessDescriptions, RequestButtonLabelsByModeActiveAndPending) {
  struct Case {
    RequestMode mode;
    bool active, pending;
    // An active request wins over a pending one: Play with both flags set offers to stop. Watch
    // has no waiting text, so pending alone still reads "Assistir".
    std::string_view label;
  } cases[] = {
      {RequestMode::Watch, true, true, "Parar de assistir"},
      {RequestMode::Watch, false, true, "Assistir"},
      {RequestMode::Play, true, true, "Parar de jogar (solta o controle de jogo)"},
      {RequestMode::Play, false, true,
       "Pedido para jogar enviado, esperando o dono da transmissão · clique para pedir de novo"},
      {RequestMode::Play, false, false,
       "Pedir para jogar: só o controle de jogo, ao lado dos outros jogadores (começa a assistir se preciso)"},
      {RequestMode::Control, true, false, "Soltar o controle (teclado, mouse e controle de jogo)"},
      {RequestMode::Control, false, true,
       "Pedido de controle enviado, esperando o dono da transmissão · clique para pedir de novo"},
      {RequestMode::Control, false, false,
       "Pedir controle completo: teclado, mouse e controle de jogo (começa a assistir se preciso)"},
  };
  for (const auto& c : cases) {
    auto node = watch_request_button_info({}, c.mode, c.active, c.pending);
    EXPECT_EQ(node.label, c.label);
    EXPECT_EQ(node.role, ui::AccessRole::Button);
    EXPECT_TRUE(node.enabled);
    // An active request is told by its label, not by a selected state.
    EXPECT_FALSE(node.selected.has_value());
  }
}

}  // namespace
}  // namespace tavimo::theme
