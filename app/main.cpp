#include <string>
#include <vector>

#include "app/startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return tavimo::app::run_program(std::move(args));
}
