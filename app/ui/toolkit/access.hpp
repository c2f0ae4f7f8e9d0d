#pragma once
// The frame's access record: one node per widget and text run, with what an accessibility bridge would
// announce. It is the tests' view of a screen; on this build no bridge reads it (see the README).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/toolkit/geometry.hpp"
#include "app/ui/toolkit/id.hpp"

namespace tavimo::ui {

enum class AccessRole : std::uint8_t {
  Unknown,
  Window,
  Group,
  Label,      // a text run
  Button,
  Link,
  CheckBox,
  RadioButton,
  Switch,
  Tab,
  MenuItem,
  ComboBox,
  Slider,
  TextInput,
  ProgressIndicator,
  Image,
  Tooltip,
};

std::string_view role_name(AccessRole role);

struct AccessNode {
  AccessRole role = AccessRole::Unknown;
  std::string label;
  bool enabled = true;
  std::optional<bool> selected;
  std::optional<std::string> value;
  Rect rect;
  Id id;
  // Text runs only.
  std::optional<Color32> text_color;
  std::optional<std::string> font;
};

struct AccessRecord {
  std::vector<AccessNode> nodes;

  // The first node with this label (and role, when given), or null.
  const AccessNode* find(std::string_view label, std::optional<AccessRole> role = std::nullopt) const;
  const AccessNode* find(Id id) const;
};

}  // namespace tavimo::ui
