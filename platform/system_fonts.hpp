#pragma once
// Glyph fallback from the system's font files: a table of Debian font files under a root (normally
// /usr/share/fonts), each memory-mapped read-only on first use and kept until the process ends.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavimo::platform {

struct SystemFontCandidate {
  std::string_view family;
  std::vector<std::string_view> files;  // relative to the root, tried in order
  int face_index = 0;
};

struct SystemFont {
  std::string name;                     // the candidate's family, also its font data key
  std::span<const std::uint8_t> data;   // the whole mapped file
  int face_index = 0;
};

inline constexpr std::string_view kSystemFontRoot = "/usr/share/fonts";

const std::vector<SystemFontCandidate>& system_font_candidates();

// The first existing file of the candidate, mapped: none without a log line when no file exists; none
// with WARN "fonte do sistema ilegível" when it cannot be mapped or parsed, or "fonte do sistema sem
// contornos" when it has no outline glyphs.
std::optional<SystemFont> load_system_font_file(const std::filesystem::path& root, const SystemFontCandidate& candidate);

// Every candidate under `root` in table order, with the INFO line "fontes do sistema como reserva de
// glifos" (faces loaded, of how many).
std::vector<SystemFont> load_system_fonts(const std::filesystem::path& root);

class SystemFonts {
public:
  // Loaded once per process from the system root.
  static const std::vector<SystemFont>& get();
};

}  // namespace tavimo::platform
