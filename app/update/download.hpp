#pragma once
// Streaming download with size and SHA-256 checks into the per-user updates folder, and the installer start.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "app/update/http_client.hpp"
#include "app/update/manifest.hpp"
#include "app/update/update_error.hpp"

namespace tavimo::update {

inline constexpr const char* kInstallerName = "tavimo-app-update.exe";
inline constexpr std::chrono::seconds kDownloadTimeout{600};

using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Checks the folder (a real folder of this user, mode 0700), streams into "<name>.part" (created fresh,
// never through a link), verifies size and digest, then renames it over the installer's name.
std::expected<std::filesystem::path, UpdateError> download_artifact(const HttpClient& client, const Artifact& artifact,
                                                                    const std::filesystem::path& updates_dir,
                                                                    const Progress& progress,
                                                                    std::chrono::seconds limit = kDownloadTimeout);

// The six silent-install switches, the last with the installer log path.
std::vector<std::string> installer_arguments(const std::filesystem::path& log_path);

// Starts the installer detached (own session, no descriptors but 0-2) and never waits for it.
std::expected<void, std::string> launch_installer(const std::filesystem::path& installer);

}  // namespace tavimo::update
