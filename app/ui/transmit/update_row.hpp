#pragma once
// Item 8's row: the self-update state with its button.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "app/update/worker.hpp"

namespace tavimo::app {
class App;
}
namespace tavimo::ui {
class UiContext;
}

namespace tavimo::ui::transmit {

namespace update_intent {
struct Check {};
struct Install {};
struct OpenFolder {
  std::filesystem::path file;
};
struct Restart {};
}  // namespace update_intent
using UpdateIntent =
    std::variant<update_intent::Check, update_intent::Install, update_intent::OpenFolder, update_intent::Restart>;

inline constexpr float kProgressWidth = 180;
inline constexpr float kProgressHeight = 16;

struct UpdateRowModel {
  std::string label;  // empty: none
  struct Button {
    std::string text;
    bool primary = false;
    UpdateIntent intent;
  };
  std::optional<Button> button;
  std::optional<float> progress;  // 0..1 while downloading
  std::string progress_text;
};

UpdateRowModel update_row_model(const update::UpdateStatus& status);

// The folder opener: none on success, else the error text.
using FolderOpener = std::function<std::optional<std::string>(const std::filesystem::path&)>;

// A check runs App::request_update_check, an install request_update_install; the folder of a downloaded
// image opens through `open` (failures logged); a restart needs the window (draw_update_row: restart_now).
void apply_update_intent(app::App& app, const UpdateIntent& intent, const FolderOpener& open);
void apply_update_intent(app::App& app, const UpdateIntent& intent);

void draw_update_row(app::App& app, UiContext& ctx);

}  // namespace tavimo::ui::transmit
