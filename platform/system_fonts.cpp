/*
 * Maps font files into memory and hands out views of them. For a candidate of the table,
 * load_system_font_file takes the first file that exists, maps it, has FreeType open it once as a
 * check and returns the bytes with the face index. load_system_fonts gathers the candidates that
 * passed, and SystemFonts::get keeps one such list for the process. An accepted mapping is never
 * released, so its span stays valid even after the SystemFont is gone.
 */
#include "platform/system_fonts.hpp"

#include <fcntl.h>
#include <ft2build.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include FT_FREETYPE_H

#include <cerrno>
#include <cstring>

#include "core/log.hpp"

namespace tavimo::platform {

namespace {

constexpr std::string_view kUnreadable = "fonte do sistema ilegível";
constexpr std::string_view kNoOutlines = "fonte do sistema sem contornos";
constexpr std::string_view kLoaded = "fontes do sistema como reserva de glifos";

// Whether FreeType reads the face and it has scalable outlines; an error text otherwise.
std::optional<std::string> check_face(std::span<const std::uint8_t> data, int face_index, bool& outlines) {
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return std::string("FreeType did not start");
  FT_Face face = nullptr;
  // FreeType reads from data without copying it, so the bytes must stay mapped until FT_Done_Face.
  FT_Error error = FT_New_Memory_Face(library, data.data(), static_cast<FT_Long>(data.size()), face_index, &face);
  std::optional<std::string> why;
  if (error != 0) {
    // Null when FreeType was built without error texts; the number is reported then.
    const char* text = FT_Error_String(error);
    why = text ? std::string(text) : "FreeType error " + std::to_string(error);
  } else {
    // Set only when the face opened, so it means something only if no error text is returned. A
    // bitmap-only font is not scalable and gives false.
    outlines = FT_IS_SCALABLE(face) && face->num_glyphs > 0;
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  return why;
}

}  // namespace

const std::vector<SystemFontCandidate>& system_font_candidates() {
  // The files of one entry are alternatives, as with the .ttc and .ttf of CJK; face index 0 takes
  // the first face of a collection.
  static const std::vector<SystemFontCandidate> table = {
      {"DejaVu Sans", {"truetype/dejavu/DejaVuSans.ttf"}, 0},
      {"Noto Sans Symbols", {"truetype/noto/NotoSansSymbols-Regular.ttf"}, 0},
      {"Noto Sans Symbols 2", {"truetype/noto/NotoSansSymbols2-Regular.ttf"}, 0},
      {"DejaVu Math", {"truetype/dejavu/DejaVuMathTeXGyre.ttf"}, 0},
      {"Noto Sans Math", {"truetype/noto/NotoSansMath-Regular.ttf"}, 0},
      {"Noto Sans CJK", {"opentype/noto/NotoSansCJK-Regular.ttc", "truetype/noto/NotoSansCJK-Regular.ttf"}, 0},
      {"Noto Sans Devanagari", {"truetype/noto/NotoSansDevanagari-Regular.ttf"}, 0},
      {"Noto Sans Thai", {"truetype/noto/NotoSansThai-Regular.ttf"}, 0},
      {"Noto Sans Arabic", {"truetype/noto/NotoSansArabic-Regular.ttf"}, 0},
      {"Noto Sans Hebrew", {"truetype/noto/NotoSansHebrew-Regular.ttf"}, 0},
      {"Noto Sans Ethiopic", {"truetype/noto/NotoSansEthiopic-Regular.ttf"}, 0},
      {"Noto Sans Tibetan", {"truetype/noto/NotoSerifTibetan-Regular.ttf"}, 0},
      {"Noto Sans Myanmar", {"truetype/noto/NotoSansMyanmar-Regular.ttf"}, 0},
      {"Noto Sans Georgian", {"truetype/noto/NotoSansGeorgian-Regular.ttf"}, 0},
      {"Noto Sans Armenian", {"truetype/noto/NotoSansArmenian-Regular.ttf"}, 0},
      {"Noto Sans Cherokee", {"truetype/noto/NotoSansCherokee-Regular.ttf"}, 0},
      {"Noto Sans", {"truetype/noto/NotoSans-Regular.ttf"}, 0},
  };
  return table;
}

std::optional<SystemFont> load_system_font_file(const std::filesystem::path& root, const SystemFontCandidate& candidate) {
  for (std::string_view file : candidate.files) {
    std::filesystem::path path = root / file;
    std::error_code ec;
    // Only a file that is not found leads to the next one; a file that exists but fails a check
    // below ends the candidate.
    if (!std::filesystem::exists(path, ec)) continue;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // An empty file is refused here because mmap rejects a length of 0.
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) {
      std::string err = fd < 0 || st.st_size > 0 ? std::strerror(errno) : "empty file";
      if (fd >= 0) ::close(fd);
      core::log::warn(kUnreadable, {{"err", err}, {"path", path.string()}});
      return std::nullopt;
    }
    // The mapping stays valid after its descriptor is closed.
    void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
      core::log::warn(kUnreadable, {{"err", std::strerror(errno)}, {"path", path.string()}});
      return std::nullopt;
    }
    std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(map), static_cast<std::size_t>(st.st_size));
    bool outlines = false;
    if (auto why = check_face(data, candidate.face_index, outlines)) {
      ::munmap(map, data.size());
      core::log::warn(kUnreadable, {{"err", *why}, {"path", path.string()}});
      return std::nullopt;
    }
    if (!outlines) {
      ::munmap(map, data.size());
      core::log::warn(kNoOutlines, {{"path", path.string()}});
      return std::nullopt;
    }
    // The mapping stays for the process's life.
    return SystemFont{std::string(candidate.family), data, candidate.face_index};
  }
  // Reached only when none of the files was found, which is normal where that font is not
  // installed, so nothing is logged.
  return std::nullopt;
}

// Each call maps the files anew and keeps them mapped; SystemFonts::get is the way to share one
// set.
std::vector<SystemFont> load_system_fonts(const std::filesystem::path& root) {
  std::vector<SystemFont> out;
  for (const auto& c : system_font_candidates()) {
    if (auto f = load_system_font_file(root, c)) out.push_back(std::move(*f));
  }
  // With 5 fonts loaded the line carries faces 5 and de 17, the size of the table.
  core::log::info(kLoaded, {{"faces", out.size()}, {"de", system_font_candidates().size()}});
  return out;
}

const std::vector<SystemFont>& SystemFonts::get() {
  // Filled by the first call while other threads calling get wait; fonts installed later are not
  // seen until the next start.
  static const std::vector<SystemFont> fonts = load_system_fonts(std::filesystem::path(kSystemFontRoot));
  return fonts;
}

}  // namespace tavimo::platform
