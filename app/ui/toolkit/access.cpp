/*
 * Turns accessibility roles into fixed English names and searches a frame's recorded nodes. Both
 * searches scan in recorded order and give the first match or null.
 */
#include "app/ui/toolkit/access.hpp"

namespace tavimo::ui {

std::string_view role_name(AccessRole role) {
  switch (role) {
    case AccessRole::Unknown: return "unknown";
    case AccessRole::Window: return "window";
    case AccessRole::Group: return "group";
    case AccessRole::Label: return "label";
    case AccessRole::Button: return "button";
    case AccessRole::Link: return "link";
    case AccessRole::CheckBox: return "checkbox";
    case AccessRole::RadioButton: return "radio";
    case AccessRole::Switch: return "switch";
    case AccessRole::Tab: return "tab";
    case AccessRole::MenuItem: return "menu item";
    case AccessRole::ComboBox: return "combo box";
    case AccessRole::Slider: return "slider";
    case AccessRole::TextInput: return "text input";
    case AccessRole::ProgressIndicator: return "progress";
    case AccessRole::Image: return "image";
    case AccessRole::Tooltip: return "tooltip";
  }
  // The switch has no default, so compilers can warn about an enumerator without a name. This line
  // answers for values outside the enum.
  return "unknown";
}

// The pointer refers into `nodes`, so it dies when the vector is cleared or reallocates.
const AccessNode* AccessRecord::find(std::string_view label, std::optional<AccessRole> role) const {
  for (const auto& n : nodes) {
    if (n.label == label && (!role || n.role == *role)) return &n;
  }
  return nullptr;
}

const AccessNode* AccessRecord::find(Id id) const {
  for (const auto& n : nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

}  // namespace tavimo::ui
