#include <cstdio>
#include <string>
#include <vector>

#include "testing/demo/demo.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto seconds = tavimo::demo::demo_seconds(args);
  if (!seconds) {
    std::fputs("usage: tavimo-demo [seconds]\n", stderr);
    return 2;
  }
  return tavimo::demo::run_demo(*seconds);
}
