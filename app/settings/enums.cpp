/*
 * Turns enumeration values into the words they are stored under, into debug texts and into the
 * error for an unknown word.
 */
#include "app/settings/enums.hpp"

#include <fmt/format.h>

namespace tavimo::settings {

std::string NoSuchVariant::message() const {
  std::string list;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i > 0) list += ", ";
    list += accepted[i];
  }
  return fmt::format("no variant `{}` in enum {}; expected one of {}", found, declared_name, list);
}

std::string_view stored_name(const FullscreenMonitor& monitor) {
  // The variant's alternatives and the names table share one order: a Chosen has index 2 and gives
  // "Chosen". Reordering only one of them would store wrong words.
  return StoredNames<FullscreenMonitor>::names[monitor.value.index()];
}

std::string_view debug_text(HdrOutput value) { return value == HdrOutput::Auto ? "Auto" : "Off"; }

std::string debug_text(const FullscreenMonitor& value) {
  if (const auto* c = value.chosen()) {
    return fmt::format("Chosen {{ device: {:?}, name: {:?}, width: {}, height: {} }}", c->device, c->name, c->width,
                       c->height);
  }
  return std::string(stored_name(value));
}

}  // namespace tavimo::settings
