#pragma once
// The files of the settings storage: where they live, and the few file operations the storage needs,
// behind an interface so tests can make a step fail.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavimo::settings {

// $XDG_CONFIG_HOME/tavimo-app, or ~/.config/tavimo-app when that is unset or not absolute; none when
// neither can be had.
std::optional<std::filesystem::path> storage_folder();

// File-system failures carry a readable text ("rename app.ron.tmp: Is a directory").
class FileSystem {
public:
  virtual ~FileSystem() = default;
  // The whole file; a missing or unreadable file, or one that is not UTF-8, is an error.
  virtual std::expected<std::string, std::string> read_text(const std::filesystem::path& file) const;
  // The folder with every missing parent.
  virtual std::expected<void, std::string> create_folders(const std::filesystem::path& folder);
  // Created anew with mode 0600 (an old file or link at the name is removed first), written whole, flushed
  // to the disk.
  virtual std::expected<void, std::string> write_synced(const std::filesystem::path& file, std::string_view text);
  // Moves `from` over `to`, then flushes the folder so the move itself survives a crash.
  virtual std::expected<void, std::string> replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to);
  // Deletes the file; one that does not exist counts as removed.
  virtual std::expected<void, std::string> remove(const std::filesystem::path& file);
};

FileSystem& real_file_system();

// Writes `folder/name` through `folder/name.tmp` and a replacing move, creating the folder first.
// A failed step ends it (a temporary file already written stays) and "name" keeps its old text.
std::expected<void, std::string> write_atomically(FileSystem& fs, const std::filesystem::path& folder,
                                                  std::string_view name, std::string_view text);

}  // namespace tavimo::settings
