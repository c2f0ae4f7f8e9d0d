/*
 * Identifies a process by id, parent id, executable path and start time, so that a reused id can
 * be told apart. An identity is read under a pidfd that is opened first and checked last;
 * process_still_same repeats that read and hands the pidfd over when the result matches. Text
 * parsing is kept apart from the /proc reads that feed it. Start times are ticks added to a boot
 * instant cached on first use, so times computed in one run share one base.
 */
#include "app/audio_mixer/process_identity.hpp"

#include <locale.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>

#include "core/utf8.hpp"

namespace tavimo::audio_mixer {
namespace {

constexpr std::uint64_t kUnixEpochFileTime = 116'444'736'000'000'000ull;  // 1970-01-01 in 100 ns since 1601
constexpr std::uint64_t kFileTimePerSecond = 10'000'000ull;
// starttime is the 20th field after the command name (field 22 of the line).
constexpr std::size_t kStartTimeField = 19;

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Accepts the text only when the whole of it is one number in T's range: "12" gives 12, while
// "12x" and "" give none.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Ids above INT32_MAX are refused because the cast to the signed pid_t would turn them negative.
int open_pidfd(std::uint32_t pid) {
  if (pid == 0 || pid > INT32_MAX) return -1;
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

// A pidfd becomes readable once its process has exited.
bool pidfd_alive(int fd) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

std::optional<ProcStat> read_proc_stat(std::uint32_t pid) {
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return parse_proc_stat(*text);
}

// The pidfd comes first because it stays bound to one process, while the /proc paths below go by
// number and could come to name another. The parent id is the caller's, even though the stat line
// holds one too.
std::optional<std::pair<ProcessIdentity, platform::UniqueFd>> read_identity(std::uint32_t pid, std::uint32_t parent_pid) {
  platform::UniqueFd fd(open_pidfd(pid));
  if (fd.fd < 0) return std::nullopt;
  std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(4096, '\0');
  ssize_t n = ::readlink(exe.c_str(), target.data(), target.size());
  // readlink cuts a long path silently, so a result that fills all 4096 bytes may be incomplete
  // and is refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  auto stat = read_proc_stat(pid);
  if (!stat) return std::nullopt;
  // Whatever was read belongs to the process of the pidfd only if that process is still alive now.
  if (!pidfd_alive(fd.fd)) return std::nullopt;
  ProcessIdentity id{pid, parent_pid, lower_case_path(target), file_time_from_ticks(stat->start_ticks)};
  return std::pair{std::move(id), std::move(fd)};
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
  std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  // Collects at most 20 fields. In "7 (a) b) S 1 ..." the last ")" leaves "S 1 ...", so index 0 is
  // the state and index 1 the parent id.
  while (i < rest.size() && fields.size() <= kStartTimeField) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    std::size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    if (i > start) fields.push_back(rest.substr(start, i - start));
  }
  if (fields.size() <= kStartTimeField) return std::nullopt;
  auto parent = parse_decimal<std::uint32_t>(fields[1]);
  auto ticks = parse_decimal<std::uint64_t>(fields[kStartTimeField]);
  if (!parent || !ticks) return std::nullopt;
  return ProcStat{*parent, *ticks};
}

std::optional<std::uint64_t> parse_boot_seconds(std::string_view proc_stat) {
  std::size_t pos = 0;
  while (pos < proc_stat.size()) {
    std::size_t end = proc_stat.find('\n', pos);
    std::string_view line = proc_stat.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // The first btime line decides; a malformed number there gives none without a further search.
    if (line.starts_with("btime ")) return parse_decimal<std::uint64_t>(line.substr(6));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

std::string lower_case_path(std::string_view path) {
  // A locale of its own keeps the mapping independent of the process's locale setting. If it
  // cannot be created, only A to Z are lowered.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string valid = core::to_valid_utf8(path);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t pos = 0; pos < valid.size();) {
    auto c = core::decode_utf8(valid, pos);
    if (!c) break;  // cannot happen on valid UTF-8
    char32_t cp = c->code_point;
    if (cp >= U'A' && cp <= U'Z') cp = cp - U'A' + U'a';
    else if (cp >= 0x80 && utf8) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    core::append_utf8(out, cp);
    pos += c->length;
  }
  return out;
}

std::uint64_t boot_file_time() {
  static const std::uint64_t value = [] {
    auto text = read_small_file("/proc/stat");
    std::optional<std::uint64_t> seconds = text ? parse_boot_seconds(*text) : std::nullopt;
    if (!seconds) {
      // Without btime: the boot instant from the two clocks.
      timespec real{}, boot{};
      clock_gettime(CLOCK_REALTIME, &real);
      clock_gettime(CLOCK_BOOTTIME, &boot);
      seconds = static_cast<std::uint64_t>(real.tv_sec - boot.tv_sec);
    }
    return kUnixEpochFileTime + *seconds * kFileTimePerSecond;
  }();
  return value;
}

std::uint64_t file_time_from_ticks(std::uint64_t start_ticks) {
  static const std::uint64_t ticks_per_second = [] {
    long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? static_cast<std::uint64_t>(t) : 100u;
  }();
  // Whole seconds and the remainder are scaled apart, so the full tick count is never multiplied.
  // At 100 ticks per second, 12345 ticks give 123 s (1,230,000,000) plus 45 ticks (4,500,000).
  return boot_file_time() + start_ticks / ticks_per_second * kFileTimePerSecond +
         start_ticks % ticks_per_second * kFileTimePerSecond / ticks_per_second;
}

std::uint64_t file_time_now() {
  timespec boot{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  // Uses the cached boot instant, so the value compares directly with file_time_from_ticks and a
  // later wall clock change does not shift it.
  return boot_file_time() + static_cast<std::uint64_t>(boot.tv_sec) * kFileTimePerSecond +
         static_cast<std::uint64_t>(boot.tv_nsec) / 100;
}

std::optional<std::uint32_t> process_parent(std::uint32_t pid) {
  auto stat = read_proc_stat(pid);
  if (!stat) return std::nullopt;
  return stat->parent_pid;
}

std::optional<ProcessIdentity> ProcessIdentity::read(std::uint32_t pid, std::uint32_t parent_pid) {
  auto r = read_identity(pid, parent_pid);
  if (!r) return std::nullopt;
  return std::move(r->first);
}

const std::optional<ProcessIdentity>& own_process_identity() {
  static const std::optional<ProcessIdentity> own = ProcessIdentity::read(static_cast<std::uint32_t>(::getpid()), 0);
  return own;
}

// The parent id handed in comes back unchanged, so it cannot cause a mismatch. A process that has
// since executed a program at another path no longer matches.
std::optional<platform::UniqueFd> process_still_same(const ProcessIdentity& identity) {
  auto r = read_identity(identity.pid, identity.parent_pid);
  if (!r || r->first != identity) return std::nullopt;
  return std::move(r->second);
}

std::vector<ProcessIdentity> root_processes(const std::vector<ProcessIdentity>& list) {
  std::vector<ProcessIdentity> roots;
  for (const auto& x : list) {
    bool child = false;
    // The time condition rules out a process that took over the parent's id later: for a child
    // created at 100, an entry created at 90 can be its parent, one created at 120 cannot.
    for (const auto& y : list)
      if (y.pid == x.parent_pid && y.image_path == x.image_path && y.creation_time <= x.creation_time) child = true;
    if (!child) roots.push_back(x);
  }
  return roots;
}

}  // namespace tavimo::audio_mixer
