#pragma once
// UI memory: values kept across frames under an Id, typed (a read as another type is absent). Persisted
// entries (plain values only) are written under "ui_memory" of the window storage at each save.
#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "app/ui/toolkit/id.hpp"

namespace tavimo::ui {

inline constexpr std::string_view kUiMemoryKey = "ui_memory";

template <class T>
concept PersistableValue = std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                           std::is_same_v<T, std::uint64_t> || std::is_same_v<T, double> ||
                           std::is_same_v<T, float> || std::is_same_v<T, std::string>;

class UiMemory {
public:
  template <class T>
  std::optional<T> get(Id id) const {
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    if (const T* v = std::any_cast<T>(&it->second.value)) return *v;
    return std::nullopt;
  }
  // A pointer into the stored value (valid until the entry is replaced or removed), or null.
  template <class T>
  T* get_mut(Id id) {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : std::any_cast<T>(&it->second.value);
  }

  // Kept for this run only.
  template <class T>
  void set(Id id, T value) {
    entries_[id] = Entry{std::any(std::move(value)), false};
  }
  // Kept across runs.
  template <PersistableValue T>
  void set_persisted(Id id, T value) {
    entries_[id] = Entry{std::any(std::move(value)), true};
    persisted_changed_ = true;
  }
  void remove(Id id);
  void clear() { entries_.clear(); }

  // The persisted entries as text, and read back; unreadable lines are skipped.
  std::string persisted_text() const;
  void load_persisted(std::string_view text);
  // True once after a persisted entry changed since the last call.
  bool take_persisted_changed();

private:
  struct Entry {
    std::any value;
    bool persisted = false;
  };
  std::unordered_map<Id, Entry> entries_;
  bool persisted_changed_ = false;
};

}  // namespace tavimo::ui
