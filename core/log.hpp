#pragma once
// The logging facade: a level, a message and named fields ("err", "path", ...), over spdlog.
#include <fmt/format.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavimo::core::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string_view name;
  std::string value;

  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  template <class T>
  Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
};

using Fields = std::initializer_list<Field>;

struct Options {
  bool colours = true;                         // ANSI colours; off when NO_COLOR is non-empty
  std::optional<std::filesystem::path> file;   // also write to this file, without colours
};

// Sets up the process log once: standard output, the optional file, the level filter from
// SPDLOG_LEVEL (default info). Later calls replace the sinks.
void init(const Options& options);

bool enabled(Level level);
void write(Level level, std::string_view message, Fields fields = {});
// The same with a field list built at run time (fields that are left out when empty, say).
void write(Level level, std::string_view message, std::span<const Field> fields);

inline void trace(std::string_view m, Fields f = {}) { write(Level::Trace, m, f); }
inline void debug(std::string_view m, Fields f = {}) { write(Level::Debug, m, f); }
inline void info(std::string_view m, Fields f = {}) { write(Level::Info, m, f); }
inline void warn(std::string_view m, Fields f = {}) { write(Level::Warn, m, f); }
inline void error(std::string_view m, Fields f = {}) { write(Level::Error, m, f); }

// The text of one line without time and level: the message, then " name=value" per field.
std::string format_line(std::string_view message, Fields fields);
std::string format_line(std::string_view message, std::span<const Field> fields);

struct Record {
  Level level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  const std::string* field(std::string_view name) const;
};

// Collects every record written while it lives (all levels), for tests.
class Capture {
public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Records whose message contains `needle`.
  std::vector<Record> find(std::string_view needle) const;
  void clear();

  struct State;

private:
  State* state_;
};

}  // namespace tavimo::core::log
