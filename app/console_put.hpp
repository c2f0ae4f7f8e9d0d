#pragma once
// Console output of the switches and the headless drivers: each text goes out at once.
#include <cstdio>
#include <string>

namespace tavimo::app {

inline void put(std::FILE* f, const std::string& text) {
  std::fputs(text.c_str(), f);
  std::fflush(f);
}

}  // namespace tavimo::app
