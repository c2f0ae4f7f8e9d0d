#pragma once
// The console switches that exercise the link registration, the notifications and the presence worker.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace tavimo::app {

// "--check-link": the scheme's status for this executable and an example invitation link.
void run_check_link(std::FILE* out, std::FILE* err);
// "--register-link" (true) and "--unregister-link" (false).
void set_link_registration(bool register_scheme, std::FILE* out, std::FILE* err);

// The tavimo:// handler for the running executable registered (true) or removed (false) in the
// desktop's default folders: the step shared by the switches above and the preferences' link switch.
struct LinkRegistration {
  enum class Failure : std::uint8_t { None, NoExecutable, Scheme };
  Failure failure = Failure::None;
  std::string error;          // when it failed
  std::filesystem::path exe;  // the running executable, when it was found
};
LinkRegistration apply_link_registration(bool register_scheme);

// "--notify-test": a clip-saved notification for a sample file, then 8 s for it to appear.
void run_notify_test(std::FILE* out);
// "--presence-test": a sample activity shown for `secs` seconds, then cleared.
void run_presence_test(std::uint64_t secs, std::FILE* out);

}  // namespace tavimo::app
