/*
 * Caches environment lookups in one map guarded by g_mutex, so later changes to a variable go
 * unseen until the cache is cleared.
 */
#include "core/env.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

namespace tavimo::core {
namespace {
std::mutex g_mutex;
std::map<std::string, std::optional<std::string>, std::less<>> g_cache;
}  // namespace

std::optional<std::string> env_value(std::string_view name) {
  std::lock_guard lock(g_mutex);
  // An unset variable is cached too, as nullopt, so its absence is also remembered.
  if (auto it = g_cache.find(name); it != g_cache.end()) return it->second;
  // getenv needs a terminated string, which a string_view does not promise.
  std::string key(name);
  const char* raw = std::getenv(key.c_str());
  std::optional<std::string> value = raw ? std::optional<std::string>(raw) : std::nullopt;
  g_cache.emplace(std::move(key), value);
  return value;
}

bool env_equals(std::string_view name, std::string_view expected) {
  auto v = env_value(name);
  return v && *v == expected;
}

bool env_is_set(std::string_view name) { return env_value(name).has_value(); }

void env_forget_for_tests() {
  std::lock_guard lock(g_mutex);
  g_cache.clear();
}

}  // namespace tavimo::core
