/*
 * Turns the session's small value types into text: to_string fills a Portuguese pattern to be
 * shown, while debug_text and the name functions give the English variant name, followed by its
 * payload where it has one.
 */
#include "app/session/state_names.hpp"

#include <fmt/format.h>

#include "app/session/texts.hpp"

namespace tavimo::session {

std::string Leg::debug_text() const {
  switch (kind) {
    case Kind::Publish: return "Publish";
    case Kind::Direct: return fmt::format("Direct({})", id);
    case Kind::Watch: return fmt::format("Watch({})", id);
  }
  return "?";
}

std::string PipelineStartError::to_string() const {
  switch (kind) {
    case Kind::Invalid: return fmt::format(fmt::runtime(texts::kPipelineInvalid), text);
    case Kind::MissingElement: return fmt::format(fmt::runtime(texts::kPipelineMissingElement), text);
    case Kind::StartFailed: return fmt::format(fmt::runtime(texts::kPipelineStartFailed), text);
  }
  return text;
}

std::string PipelineStartError::debug_text() const {
  std::string_view name = kind == Kind::Invalid ? "Invalid" : kind == Kind::MissingElement ? "MissingElement" : "StartFailed";
  return fmt::format("{}({})", name, text);
}

std::string_view ViewerState::name() const {
  // Indexed by value.index(), so the order must match the alternatives of ViewerState::Value:
  // Waiting is alternative 6 and takes names[6].
  static constexpr std::string_view names[] = {"Connecting", "Playing", "WaitingMedia", "Recovering",
                                               "UnsupportedCodec", "Error", "Waiting"};
  return names[value.index()];
}

std::string ViewerState::debug_text() const {
  const std::string* text = nullptr;
  if (auto* u = std::get_if<UnsupportedCodec>(&value)) text = &u->text;
  if (auto* e = std::get_if<Error>(&value)) text = &e->text;
  if (auto* w = std::get_if<Waiting>(&value)) text = &w->text;
  if (!text) return std::string(name());
  // The `?` format quotes and escapes the payload, so a line break in it prints as \n: an Error
  // holding a"b gives Error("a\"b").
  return fmt::format("{}({:?})", name(), *text);
}

std::string_view control_mode_name(ControlMode mode) { return mode == ControlMode::Control ? "Control" : "Play"; }

}  // namespace tavimo::session
