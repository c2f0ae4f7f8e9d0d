/*
 * Turns the published release manifest into a decision on what to install. fetch_manifest
 * downloads the text and gives it to parse_manifest, which reads the JSON into a Manifest.
 * select_update then compares the published version with the running one and uses the installed
 * runtime to choose between the two artifacts. update_config supplies the address and the folder
 * that the console flow and the worker start from.
 */
#include "app/update/manifest.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include "core/env.hpp"
#include "core/utf8.hpp"
#include "platform/folders.hpp"
#include "protocol/json_read.hpp"
#include "protocol/json_tree.hpp"

namespace tavimo::update {
namespace fs = std::filesystem;
namespace pr = tavimo::protocol;

std::string_view artifact_kind_name(ArtifactKind k) {
  switch (k) {
    case ArtifactKind::Setup: return "Setup";
    case ArtifactKind::AppOnly: return "AppOnly";
    case ArtifactKind::AppImage: return "AppImage";
  }
  return "";
}

std::string_view artifact_kind_text(ArtifactKind k) {
  switch (k) {
    case ArtifactKind::Setup: return "instalador completo";
    case ArtifactKind::AppOnly: return "só o app";
    case ArtifactKind::AppImage: return "AppImage";
  }
  return "";
}

fs::path updates_dir() { return platform::data_dir() / "updates"; }

UpdateConfig update_config() {
  UpdateConfig c{kManifestUrl, updates_dir()};
  if (auto v = core::env_value("TAVIMO_UPDATE_URL"); v && core::is_valid_utf8(*v)) c.manifest_url = *v;
  return c;
}

namespace {

pr::ReadResult read_artifact(pr::JsonValue v, Artifact& a) {
  // The lambda's index is a position in this list, so the list, the mask and the switch must
  // change together.
  static constexpr std::array<std::string_view, 3> keys{"url", "sha256", "size"};
  return pr::read_record(v, "an artifact object", keys, 0b111, [&](std::size_t i, pr::JsonValue f) -> pr::ReadResult {
    switch (i) {
      case 0: return pr::read_value(f, a.url);
      case 1: return pr::read_value(f, a.sha256);
      default: return pr::read_value(f, a.size);
    }
  });
}

}  // namespace

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto doc = pr::parse_json(text);
  if (!doc) return std::unexpected(doc.error().message);
  Manifest m;
  static constexpr std::array<std::string_view, 5> keys{"version", "runtime", "setup", "update", "notes"};
  auto r = pr::read_record(doc->root(), "a manifest object", keys, 0b01111,
                           [&](std::size_t i, pr::JsonValue f) -> pr::ReadResult {
                             switch (i) {
                               case 0: return pr::read_value(f, m.version);
                               case 1: return pr::read_value(f, m.runtime);
                               case 2: return read_artifact(f, m.setup);
                               case 3: return read_artifact(f, m.update);
                               default: return pr::read_value(f, m.notes);
                             }
                           });
  if (!r) return std::unexpected(r.error().message());
  return m;
}

std::expected<Manifest, UpdateError> fetch_manifest(const HttpClient& client, const std::string& url,
                                                    std::chrono::seconds limit) {
  auto body = client.get_text(url, limit);
  // A failed transfer and an unreadable manifest get different error kinds, so the user's text
  // tells them apart.
  if (!body) return std::unexpected(UpdateError::http(body.error()));
  auto m = parse_manifest(core::to_valid_utf8(*body));
  if (!m) return std::unexpected(UpdateError::invalid_manifest(m.error()));
  return *m;
}

// Never fails: a missing or unreadable piece counts as 0 and pieces after the third are ignored.
// "0.9" gives {0, 9, 0} and "v1.2.3" gives {0, 2, 3}.
Version parse_version(std::string_view text) {
  Version v{0, 0, 0};
  // Drops a suffix from the first '-', so "0.8.5-rc1" compares equal to "0.8.5". Without a '-',
  // find returns npos and the whole text stays.
  text = text.substr(0, text.find('-'));
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    std::string_view piece = core::trim_white_space(text.substr(0, dot));
    // std::from_chars takes no plus sign, so a single leading one is removed here; "++3" still
    // fails the digit test and counts as 0.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::uint64_t n = 0;
    bool digits = !piece.empty();
    for (char c : piece) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
      // A number too large for 64 bits also ends as 0 instead of wrapping.
      if (ec != std::errc{} || p != piece.data() + piece.size()) n = 0;
    }
    v[i] = digits ? n : 0;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

std::optional<std::string> installed_runtime(const fs::path& exe_dir) {
  std::ifstream in(exe_dir / "runtime.txt", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  if (!core::is_valid_utf8(text)) return std::nullopt;
  std::string_view trimmed = core::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> installed_runtime() {
  std::error_code ec;
  // The link leads to the running executable, so "runtime.txt" is looked for beside the program
  // and not in the working directory.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return installed_runtime(exe.parent_path());
}

std::optional<AvailableUpdate> select_update(const Manifest& m, const std::optional<std::string>& runtime) {
  // std::array compares piece by piece from the left, as numbers: {0, 10, 0} is newer than {0, 8,
  // 5}. An equal or older version yields no update.
  if (!(parse_version(m.version) > parse_version(kRunningVersion))) return std::nullopt;
  // The smaller choice needs an exact text match of the runtimes; an unknown runtime falls back to
  // the full setup.
  bool app_only = runtime && *runtime == m.runtime;
  const Artifact& a = app_only ? m.update : m.setup;
  return AvailableUpdate{m.version, a.url, a.sha256, a.size, m.notes, app_only ? ArtifactKind::AppOnly : ArtifactKind::Setup};
}

}  // namespace tavimo::update
