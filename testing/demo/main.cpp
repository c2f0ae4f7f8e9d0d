/*
 * Turns the command line into a demo run; arguments that demo_command rejects print the usage and
 * exit with 2.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "testing/demo/demo.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto command = tavimo::demo::demo_command(args);
  if (!command) {
    std::fputs("usage: tavimo-demo [--headless] [--screenshot PATH] [seconds]\n", stderr);
    return 2;
  }
  return tavimo::demo::run_demo(*command);
}
