#include "core/intern.hpp"

#include <deque>
#include <mutex>

namespace tavimo::core {

std::string_view intern_static_str(std::string text) {
  static std::mutex mutex;
  // Never freed; a deque keeps every stored text where it is.
  static auto* texts = new std::deque<std::string>();
  std::lock_guard lock(mutex);
  for (const auto& t : *texts)
    if (t == text) return t;
  text.shrink_to_fit();
  return texts->emplace_back(std::move(text));
}

}  // namespace tavimo::core
