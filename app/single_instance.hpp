#pragma once
// One window copy per user: a second start hands its link (or "show") to the running copy over a local
// socket and exits. Also builds invitation links.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/link_inbox.hpp"
#include "core/worker.hpp"

namespace tavimo::app {

// "tavimo-app.sock", or with "." and the FNV-1a-64 hash of a non-empty XDG_RUNTIME_DIR (16 hex digits).
std::string single_instance_name(const std::optional<std::string>& xdg_runtime_dir);
std::string single_instance_name();  // of this process, computed once

// The socket file: the runtime folder (or the private per-user folder) joined with the name.
std::filesystem::path single_instance_path();

struct Primary {
  core::WorkerThread listener;  // "deeplink"; runs until the process ends
};
struct HandedOver {};
// The running copy was reached but did not take the link (the reason says why).
struct NotDelivered {
  std::string reason;
};
using SingleInstance = std::variant<Primary, HandedOver, NotDelivered>;

// The listener's answer to a line it does not take: this prefix, then the reason.
inline constexpr const char* kLinkRefusedReply = "recusado: ";
inline constexpr const char* kLinkTooLong = "link maior que 8192 bytes";

std::expected<SingleInstance, std::string> acquire_single_instance(const std::optional<std::string>& link,
                                                                   std::shared_ptr<LinkInbox> inbox,
                                                                   const std::filesystem::path& socket_path);
std::expected<SingleInstance, std::string> acquire_single_instance(const std::optional<std::string>& link,
                                                                   std::shared_ptr<LinkInbox> inbox);

// tavimo://join?server=...&room=...[&token=...], every value percent-encoded.
std::string build_invite_link(std::string_view server, std::string_view room, const std::optional<std::string>& token);
// Every byte but ASCII letters, digits and "-._~" as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

}  // namespace tavimo::app
