#pragma once
// One process as seen at one moment, read from /proc, so that a later process that reuses its id is
// never taken for it. Creation times are file-time values (100 ns units since 1601-01-01 UTC) counted
// from the boot instant, the same base as the mixer's own start time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"

namespace tavimo::audio_mixer {

struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;  // as the caller's process table gave it; 0 when it had none
  std::string image_path;        // the executable's path, lower-cased
  std::uint64_t creation_time = 0;

  bool operator==(const ProcessIdentity&) const = default;

  // None when the process cannot be read or exits while it is read. `parent_pid` is stored unchanged.
  static std::optional<ProcessIdentity> read(std::uint32_t pid, std::uint32_t parent_pid);
};

// The fields of a /proc/<pid>/stat line that identity needs. The command name in parentheses may hold
// spaces and parentheses itself, so fields are counted after the last ")".
struct ProcStat {
  std::uint32_t parent_pid = 0;
  std::uint64_t start_ticks = 0;  // clock ticks from boot
};
std::optional<ProcStat> parse_proc_stat(std::string_view line);

// The "btime" of a /proc/stat text: the boot instant in whole seconds since the Unix epoch.
std::optional<std::uint64_t> parse_boot_seconds(std::string_view proc_stat);

// Valid UTF-8 (ill-formed bytes become U+FFFD) with every character's Unicode lower-case mapping.
std::string lower_case_path(std::string_view path);

// The boot instant as a file-time value, read once per process.
std::uint64_t boot_file_time();
// A creation time from start ticks (clock ticks since boot).
std::uint64_t file_time_from_ticks(std::uint64_t start_ticks);
// Now, as a file-time value on the boot base: the boot instant plus CLOCK_BOOTTIME.
std::uint64_t file_time_now();

// The parent id that /proc gives for `pid`.
std::optional<std::uint32_t> process_parent(std::uint32_t pid);

// The program's own identity (parent 0), read once; a failed read stays none.
const std::optional<ProcessIdentity>& own_process_identity();

// A pidfd of the process when it is still the one `identity` describes (same path and creation time);
// none when it exited or its id now belongs to another process.
std::optional<platform::UniqueFd> process_still_same(const ProcessIdentity& identity);

// The identities whose parent is not itself listed with the same image path and a creation time not
// later than theirs; in order.
std::vector<ProcessIdentity> root_processes(const std::vector<ProcessIdentity>& list);

}  // namespace tavimo::audio_mixer
