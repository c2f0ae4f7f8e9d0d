/*
 * Holds the application's name and version as compile-time string constants.
 */
#pragma once

namespace tavimo::core {

inline constexpr const char* kAppName = "tavimo-app";
inline constexpr const char* kVersion = "0.8.5";

}  // namespace tavimo::core
