/*
 * Looks at the environment for the component checks: CI must be exactly "true", and a name with a
 * slash is tested as a path instead of being searched for.
 */
#include "tests/support/component.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace tavimo::testing {

bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

bool have_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  // An unset PATH falls back to two standard folders; empty entries are skipped.
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace tavimo::testing
