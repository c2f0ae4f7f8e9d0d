/*
 * Carries out the console switches for the invitation link scheme, the clip notification and the
 * presence activity, writing results to the streams the caller passes in. The link switches share
 * one step that changes the registration and returns a result, which a thin wrapper turns into
 * text. The two test switches block the calling thread with sleeps, so that their effect can be
 * seen before the process moves on.
 */
#include "app/service_switches.hpp"

#include <chrono>
#include <fmt/format.h>
#include <string>
#include <thread>

#include "app/builtin.hpp"
#include "app/clip_dir.hpp"
#include "app/console_put.hpp"
#include "app/notifications.hpp"
#include "app/presence.hpp"
#include "app/single_instance.hpp"
#include "app/texts.hpp"
#include "core/clock.hpp"
#include "platform/url_scheme.hpp"

namespace tavimo::app {
namespace {

// The built-in websocket address as the web address of the same host.
std::string web_form(std::string_view server) {
  if (server.starts_with("wss://")) return "https://" + std::string(server.substr(6));
  if (server.starts_with("ws://")) return "http://" + std::string(server.substr(5));
  return std::string(server);
}

}  // namespace

// A missing executable path costs only the status line. The example link does not depend on it and
// is printed in both cases.
void run_check_link(std::FILE* out, std::FILE* err) {
  if (auto exe = running_executable(); !exe) {
    put(err, fmt::format(fmt::runtime(texts::kNoExecutable), exe.error()));
  } else {
    bool registered = platform::url_scheme_registered(*exe, platform::default_scheme_folders());
    put(out, fmt::format(fmt::runtime(texts::kSchemeStatus), "tavimo",
                         registered ? texts::kSchemeRegistered : texts::kSchemeNotRegistered, exe->string()));
  }
  put(out, fmt::format(fmt::runtime(texts::kLinkExample),
                       build_invite_link(web_form(kDefaultServerAddress), "c1", std::nullopt)));
}

// Prints nothing, so that a caller without a console can use it too. The outcome is read from
// `failure`: None means done, and the other two values come with `error` filled.
LinkRegistration apply_link_registration(bool register_scheme) {
  LinkRegistration result;
  auto exe = running_executable();
  if (!exe) {
    result.failure = LinkRegistration::Failure::NoExecutable;
    result.error = exe.error();
    return result;
  }
  // Stored before the scheme is touched, so a Scheme failure still tells which executable was
  // involved.
  result.exe = *exe;
  auto folders = platform::default_scheme_folders();
  // Removal needs only the folders, yet it also ends early above when the executable can't be
  // found.
  auto done = register_scheme ? platform::register_url_scheme(*exe, folders) : platform::unregister_url_scheme(folders);
  if (!done) {
    result.failure = LinkRegistration::Failure::Scheme;
    result.error = done.error();
  }
  return result;
}

void set_link_registration(bool register_scheme, std::FILE* out, std::FILE* err) {
  const LinkRegistration r = apply_link_registration(register_scheme);
  if (r.failure == LinkRegistration::Failure::NoExecutable)
    put(err, fmt::format(fmt::runtime(texts::kNoExecutable), r.error));
  else if (r.failure == LinkRegistration::Failure::Scheme)
    put(err, fmt::format(fmt::runtime(texts::kSwitchFailed), r.error));
  else if (register_scheme) put(out, fmt::format(fmt::runtime(texts::kSchemeRegisteredFor), "tavimo", r.exe.string()));
  else put(out, fmt::format(fmt::runtime(texts::kSchemeRemoved), "tavimo"));
}

void run_notify_test(std::FILE* out) {
  auto clip = default_clip_dir() / "exemplo-de-clipe.mp4";
  put(out, fmt::format(fmt::runtime(texts::kNotifyTest), clip.string()));
  // Notifications are set up before the sample is sent. The clip path is only an example name, and
  // nothing here creates the file.
  init_notifications();
  notify_clip_saved(clip);
  std::this_thread::sleep_for(std::chrono::seconds(8));
}

void run_presence_test(std::uint64_t secs, std::FILE* out) {
  PresenceState state;
  state.transmitting = true;
  state.watchers = 2;
  state.members = 3;
  // Whole seconds since 1970: the clock gives milliseconds, so 1700000000999 becomes 1700000000.
  state.started_at = core::unix_millis(core::system_clock().wall_now()) / 1000;
  state.watch_link = presence_watch_link(kDefaultServerAddress, "c1");
  // Built from the same state that is later sent to the worker, so it must come after the fields
  // above are filled.
  ActivityText text = presence_activity_text(state);
  put(out, fmt::format(fmt::runtime(texts::kPresenceTestApp), kDiscordApplicationId));
  put(out, fmt::format(fmt::runtime(texts::kPresenceTestActivity), text.details, text.state, *state.watch_link));
  put(out, fmt::format(fmt::runtime(texts::kPresenceTestShowing), secs));

  auto worker = start_presence_thread();
  (void)worker.sender.send(PresenceUpdate{state});
  // Beyond a century the sleep's own arithmetic would overflow.
  std::this_thread::sleep_for(std::chrono::seconds(std::min<std::uint64_t>(secs, 100ull * 365 * 24 * 3600)));
  (void)worker.sender.send(PresenceClear{});
  // Leaves the worker half a second to take up the clear before the text reports it and the stop
  // follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  put(out, texts::kPresenceTestCleared);
  (void)worker.sender.send(PresenceStop{});
  // The worker clears the activity and closes before the process ends.
  worker.thread.join();
}

}  // namespace tavimo::app
