#pragma once
// The mixer's inputs: which ones the request asks for (a pure function of the request, the discovered
// applications and whether surround routing is in effect), and the set that creates, gains, fails,
// removes and retries them over an input factory (GStreamer in the program, a fake in tests).
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/audio_mixer/discovery.hpp"
#include "app/audio_mixer/process_identity.hpp"
#include "app/session/mixer_state.hpp"
#include "core/clock.hpp"
#include "platform/unique_fd.hpp"

namespace tavimo::audio_mixer {

inline constexpr std::chrono::seconds kInputRetry{3};

// The whole system's sound: the default sink's monitor through this launch text.
struct LoopbackSource {
  std::string launch;
  bool operator==(const LoopbackSource&) const = default;
};
// The sound of one process and its descendants.
struct ProcessTreeSource {
  std::uint32_t pid = 0;
  bool operator==(const ProcessTreeSource&) const = default;
};
// One process's 7.1 sound on the virtual device, folded to stereo.
struct SurroundSource {
  std::uint32_t pid = 0;
  bool operator==(const SurroundSource&) const = default;
};
using InputSource = std::variant<LoopbackSource, ProcessTreeSource, SurroundSource>;

struct DesiredInput {
  std::string label;  // the application's path, or "source"
  InputSource source;
  double volume = 1.0;
  bool muted = false;
  std::optional<ProcessIdentity> identity;  // Applications forms only

  bool operator==(const DesiredInput&) const = default;
};
using DesiredInputs = std::map<std::string, DesiredInput>;

// " loopback-mode=include-process-tree loopback-target-pid={}": part of the keys of a window's input.
std::string process_tree_suffix(std::uint32_t pid);

// Empty unless audio is enabled; one input per root process of each selected application, or the one
// "source" input (the window's process tree for a window target, else the system loopback).
DesiredInputs desired_inputs(const session::MixerDesired& request, std::span<const AudioApp> apps,
                             bool surround_in_effect);

// One attached input.
class LiveInput {
public:
  virtual ~LiveInput() = default;
  virtual void set_gain(double volume, bool muted) = 0;
  // The texts of ends and errors since the last call, oldest first.
  virtual std::vector<std::string> take_failures() = 0;
  // The loopback follows the default sink: true once it records another sink's monitor.
  virtual bool stale() const { return false; }
};

class InputFactory {
public:
  virtual ~InputFactory() = default;
  // Once per pass before any input is compared: refreshes what inputs follow (the default sink).
  virtual void begin_pass() {}
  // The virtual sink surround inputs capture from, while surround routing is in effect.
  virtual void set_surround_device(const std::optional<std::string>&) {}
  // `process` is the pidfd of the captured process when the input has an identity, else -1.
  virtual std::expected<std::unique_ptr<LiveInput>, std::string> create(const std::string& bin_name,
                                                                        const DesiredInput& desired, int process) = 0;
};

using ProcessCheck = std::function<std::optional<platform::UniqueFd>(const ProcessIdentity&)>;

class InputSet {
public:
  explicit InputSet(InputFactory& factory, ProcessCheck check = process_still_same)
      : factory_(factory), check_(std::move(check)) {}
  ~InputSet() { clear(); }
  InputSet(const InputSet&) = delete;
  InputSet& operator=(const InputSet&) = delete;

  // Removes what is not desired, drops retries and failures nobody needs, sets gains, makes stale inputs
  // again at once and creates the missing ones unless their retry instant is ahead.
  void reconcile(const DesiredInputs& desired, core::Instant now);
  // Inputs that ended or failed since the last poll are removed, their failure kept, retried after 3 s.
  void poll(core::Instant now);
  // An error raised inside an input's bin: that input's failure. False when no input has that bin.
  bool fail_bin(const std::string& bin_name, const std::string& text, core::Instant now);
  // A peak from the meter in `bin_name`; ignored when no input has that bin.
  void record_level(const std::string& bin_name, float peak);
  void remove(const std::string& key);
  void clear();

  std::vector<session::MixerInput> inputs() const;  // by label, with the last peak of each
  const std::map<std::string, std::string>& failures() const { return failures_; }
  const std::map<std::string, core::Instant>& retry_after() const { return retry_after_; }
  bool has(const std::string& key) const { return inputs_.contains(key); }
  std::size_t size() const { return inputs_.size(); }
  std::uint64_t counter() const { return counter_; }

private:
  struct Entry {
    std::string label;
    std::string bin_name;
    std::unique_ptr<LiveInput> input;
    std::optional<platform::UniqueFd> process;
  };
  void create(const std::string& key, const DesiredInput& d, core::Instant now);
  void fail(const std::string& key, const std::string& text, core::Instant now);

  InputFactory& factory_;
  ProcessCheck check_;
  std::map<std::string, Entry> inputs_;
  std::map<std::string, core::Instant> retry_after_;
  std::map<std::string, std::string> failures_;  // by label
  std::map<std::string, float> levels_;          // by label
  std::uint64_t counter_ = 0;
};

}  // namespace tavimo::audio_mixer
