#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "core/version.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args[0] == "--version") {
    std::printf("%s %s\n", tavimo::core::kAppName, tavimo::core::kVersion);
    return 0;
  }
  std::fprintf(stderr, "tavimo-app: this build has no window yet; try --version\n");
  return 1;
}
