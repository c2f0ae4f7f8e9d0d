#pragma once
// The release manifest, the installed runtime, version comparison and the choice of installer.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/update/http_client.hpp"
#include "app/update/update_error.hpp"

namespace tavimo::update {

inline constexpr const char* kRunningVersion = "0.8.5";
// The built-in manifest location (TAVIMO_UPDATE_URL replaces it).
inline constexpr const char* kManifestUrl = "https://releases.tavimo-app.net/tavimo-releases-prod/latest.json";
inline constexpr std::chrono::seconds kManifestTimeout{20};

struct Artifact {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

struct Manifest {
  std::string version;
  std::string runtime;
  Artifact setup;
  Artifact update;
  std::string notes;
};

enum class ArtifactKind { Setup, AppOnly, AppImage };
std::string_view artifact_kind_name(ArtifactKind k);  // "Setup", "AppOnly", "AppImage"
std::string_view artifact_kind_text(ArtifactKind k);  // the console flow's words

struct AvailableUpdate {
  std::string version;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string notes;
  ArtifactKind kind = ArtifactKind::Setup;
};

struct UpdateConfig {
  std::string manifest_url;
  std::filesystem::path updates_dir;
};

// $XDG_DATA_HOME/tavimo-app/updates (per user; never the shared temporary folder).
std::filesystem::path updates_dir();
// TAVIMO_UPDATE_URL when set and valid UTF-8 (also when empty), else the built-in URL.
UpdateConfig update_config();

std::expected<Manifest, std::string> parse_manifest(std::string_view text);
std::expected<Manifest, UpdateError> fetch_manifest(const HttpClient& client, const std::string& url,
                                                    std::chrono::seconds limit = kManifestTimeout);

using Version = std::array<std::uint64_t, 3>;
Version parse_version(std::string_view text);

// The trimmed "runtime.txt" in `exe_dir`; nullopt when missing, unreadable, not UTF-8 or blank.
std::optional<std::string> installed_runtime(const std::filesystem::path& exe_dir);
std::optional<std::string> installed_runtime();

std::optional<AvailableUpdate> select_update(const Manifest& m, const std::optional<std::string>& runtime);

}  // namespace tavimo::update
