#pragma once
// Texts that live until the process ends, each distinct text stored once.
#include <string>
#include <string_view>

namespace tavimo::core {

// The stored text equal to `text`; stored now if it was not yet. The list only grows.
std::string_view intern_static_str(std::string text);

}  // namespace tavimo::core
