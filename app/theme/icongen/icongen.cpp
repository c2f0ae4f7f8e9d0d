// Build-time tool: the icon bitmaps from their vector descriptions, written as a C++ source of byte
// arrays; with --sheet also a PNG of every icon on the panels' background, to look at.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/theme/icongen/icon_source.hpp"
#include "media/png_writer.hpp"

namespace ig = tavimo::theme::icongen;

// Returns 2 when there is no input or no output to make, and 1 when a step fails. Every
// description is parsed and checked before either output is written, so an error in one leaves
// existing files untouched.
int main(int argc, char** argv) {
  std::string out_path, sheet_path;
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // `++i` consumes the flag's value so that it is not also taken as an input; a repeated flag
    // keeps its last value.
    if ((arg == "--out" || arg == "--sheet") && i + 1 < argc) (arg == "--out" ? out_path : sheet_path) = argv[++i];
    else inputs.emplace_back(arg);
  }
  if (inputs.empty() || (out_path.empty() && sheet_path.empty())) {
    std::fprintf(stderr, "usage: icongen [--out <generated.cpp>] [--sheet <png>] <file.icons>...\n");
    return 2;
  }
  // Catalogue order, whatever the order of the arguments.
  std::vector<ig::DescriptionFile> files;
  for (const auto& painter : ig::catalogue()) {
    const std::filesystem::path* found = nullptr;
    // Only the file name is compared, so folders do not matter. With no break, the last of several
    // matching paths wins, and inputs that match no painter are ignored.
    for (const auto& p : inputs)
      if (p.filename() == painter.file) found = &p;
    if (!found) {
      std::fprintf(stderr, "icongen: %.*s not given\n", static_cast<int>(painter.file.size()), painter.file.data());
      return 1;
    }
    std::ifstream in(*found, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The iterators read the stream's buffer and leave its state alone, so a failed open shows
    // here as a fail bit without end of file. An empty file goes on to the parser as empty text.
    if (!in && !in.eof()) {
      std::fprintf(stderr, "icongen: cannot read %s\n", found->c_str());
      return 1;
    }
    auto file = ig::parse_descriptions(painter.file, text);
    if (file) {
      // A failed check replaces the parsed file with its error, so the branch below reports both
      // kinds.
      if (auto checked = ig::check_against_catalogue(*file); !checked) file = std::unexpected(checked.error());
    }
    if (!file) {
      std::fprintf(stderr, "icongen: %s\n", file.error().text().c_str());
      return 1;
    }
    files.push_back(std::move(*file));
  }
  // `bitmaps` is indexed by file, then icon; `flat` and `sizes` share one running index. If the
  // first file has 3 icons, the second file's first icon is bitmaps[1][0] and flat[3].
  std::vector<std::vector<std::vector<std::uint8_t>>> bitmaps;
  std::vector<std::vector<std::uint8_t>> flat;
  std::vector<std::uint32_t> sizes;
  for (const auto& file : files) {
    auto& per_file = bitmaps.emplace_back();
    for (const auto& icon : file.icons) {
      per_file.push_back(ig::rasterise(icon));
      flat.push_back(per_file.back());
      sizes.push_back(icon.size);
    }
  }
  if (!out_path.empty()) {
    std::string source = ig::generated_source(files, bitmaps);
    std::ofstream out(out_path, std::ios::binary);
    out << source;
    // Flushing here brings out write errors that the destructor would swallow; a failed open is
    // caught too.
    if (!out.flush()) {
      std::fprintf(stderr, "icongen: cannot write %s\n", out_path.c_str());
      return 1;
    }
  }
  if (!sheet_path.empty()) {
    auto sheet = ig::contact_sheet(flat, sizes);
    if (auto written = tavimo::media::write_png(sheet_path, sheet.width, sheet.height, sheet.rgba); !written) {
      std::fprintf(stderr, "icongen: %s\n", written.error().c_str());
      return 1;
    }
  }
  return 0;
}
