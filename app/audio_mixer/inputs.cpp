/*
 * Works out which inputs a request needs and drives the live set towards them. desired_inputs
 * builds a keyed map without side effects; reconcile compares its keys with the live ones, removes
 * the surplus, adjusts the matches and creates the rest. Failures arrive through poll or fail_bin,
 * and both end in fail, which stores the text under the label and the retry instant under the key.
 * Several processes of one application have separate keys but share a label, so they also share a
 * failure text and a level.
 */
#include "app/audio_mixer/inputs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "app/audio_mixer/texts.hpp"

namespace tavimo::audio_mixer {

std::string process_tree_suffix(std::uint32_t pid) { return fmt::format(fmt::runtime(texts::kProcessTreeSuffix), pid); }

DesiredInputs desired_inputs(const session::MixerDesired& request, std::span<const AudioApp> apps,
                             bool surround_in_effect) {
  DesiredInputs out;
  // An empty map makes reconcile remove every live input, so clearing this flag silences the mixer
  // without a separate path.
  if (request.target_flag_a == 0) return out;
  const auto& config = request.config;
  if (config.mode == settings::MixerMode::Applications) {
    for (const auto& app : apps) {
      auto entry = config.applications.find(app.path);
      if (entry == config.applications.end() || !entry->second.selected) continue;
      for (const auto& p : app.processes) {
        DesiredInput d;
        d.label = app.path;
        // Percent to gain, capped at 1.0: 40 gives 0.4, and 150 is cut to 100 and gives 1.0.
        d.volume = std::min<double>(entry->second.volume, 100) / 100.0;
        d.muted = entry->second.muted;
        d.identity = p;
        std::string key;
        if (surround_in_effect) {
          // The creation time keeps a reused pid from matching the old input. The prefix makes a
          // routing change a key change, so pid 42 created at 7 moves from "42:7" to
          // "surround:42:7" and reconcile replaces the input instead of only setting its gain.
          key = fmt::format("surround:{}:{}", p.pid, p.creation_time);
          d.source = SurroundSource{p.pid};
        } else {
          key = fmt::format("{}:{}", p.pid, p.creation_time);
          d.source = ProcessTreeSource{p.pid};
        }
        out.insert_or_assign(std::move(key), std::move(d));
      }
    }
    return out;
  }
  const auto* window = std::get_if<session::WindowTarget>(&request.target);
  // Pid 0 stands for no usable window and falls through to the loopback.
  const std::uint32_t pid = window ? window->pid : 0;
  DesiredInput d;
  d.label = texts::kSourceLabel;
  if (pid != 0 && surround_in_effect) {
    d.source = SurroundSource{pid};
    out.emplace(fmt::format("surround-source:{}", pid), std::move(d));
  } else if (pid != 0) {
    d.source = ProcessTreeSource{pid};
    out.emplace(std::string(texts::kSourceLabel) + process_tree_suffix(pid), std::move(d));
  } else {
    d.source = LoopbackSource{texts::kLoopbackLaunch};
    out.emplace(texts::kSourceLabel, std::move(d));
  }
  return out;
}

void InputSet::reconcile(const DesiredInputs& desired, core::Instant now) {
  factory_.begin_pass();
  // Keys are copied out first because remove erases from the map being walked.
  std::vector<std::string> gone;
  for (const auto& [key, entry] : inputs_)
    if (!desired.contains(key)) gone.push_back(key);
  for (const auto& key : gone) remove(key);
  // Forgetting the retry instant means a key that leaves the request and comes back is tried at
  // once.
  std::erase_if(retry_after_, [&](const auto& r) { return !desired.contains(r.first); });
  std::set<std::string> labels;
  for (const auto& [key, d] : desired) labels.insert(d.label);
  std::erase_if(failures_, [&](const auto& f) { return !labels.contains(f.first); });

  for (const auto& [key, d] : desired) {
    if (auto it = inputs_.find(key); it != inputs_.end()) {
      if (!it->second.input->stale()) {
        it->second.input->set_gain(d.volume, d.muted);
        continue;
      }
      remove(key);  // the default sink moved: made again now, without a failure or a wait
    }
    // After a failure at 10 s the key is skipped until 13 s; a pass at exactly 13 s creates it.
    // Passed instants may stay in the map, since the comparison lets them through.
    if (auto r = retry_after_.find(key); r != retry_after_.end() && now < r->second) continue;
    create(key, d, now);
  }
}

void InputSet::create(const std::string& key, const DesiredInput& d, core::Instant now) {
  std::optional<platform::UniqueFd> process;
  if (d.identity) {
    process = check_(*d.identity);
    if (!process) return;  // gone, or its id names another process now: tried again next pass
  }
  // Counts attempts, not successes, so a bin name is never used twice in one set and a late
  // message cannot be credited to a newer input.
  ++counter_;
  std::string bin_name = fmt::format("input_{}", counter_);
  auto made = factory_.create(bin_name, d, process ? process->fd : -1);
  if (!made) {
    failures_[d.label] = made.error();
    retry_after_[key] = now + kInputRetry;
    return;
  }
  failures_.erase(d.label);
  inputs_.emplace(key, Entry{d.label, std::move(bin_name), std::move(*made), std::move(process)});
}

void InputSet::poll(core::Instant now) {
  std::set<std::string> labels;
  for (const auto& [key, entry] : inputs_) labels.insert(entry.label);
  std::erase_if(levels_, [&](const auto& l) { return !labels.contains(l.first); });
  std::vector<std::pair<std::string, std::string>> marked;
  for (auto& [key, entry] : inputs_) {
    auto texts = entry.input->take_failures();
    // The list is oldest first, so the newest text is the one kept. Removal waits until the loop
    // is over because fail erases from inputs_.
    if (!texts.empty()) marked.emplace_back(key, std::move(texts.back()));
  }
  for (const auto& [key, text] : marked) fail(key, text, now);
}

void InputSet::fail(const std::string& key, const std::string& text, core::Instant now) {
  auto it = inputs_.find(key);
  if (it == inputs_.end()) return;
  // The label must be read before remove, which invalidates the iterator.
  failures_[it->second.label] = text;
  remove(key);
  retry_after_[key] = now + kInputRetry;
}

bool InputSet::fail_bin(const std::string& bin_name, const std::string& text, core::Instant now) {
  auto it = std::find_if(inputs_.begin(), inputs_.end(), [&](const auto& e) { return e.second.bin_name == bin_name; });
  if (it == inputs_.end()) return false;
  // The key is copied because fail still uses it for the retry entry after remove has destroyed
  // the node that held it.
  fail(std::string(it->first), text, now);
  return true;
}

void InputSet::record_level(const std::string& bin_name, float peak) {
  for (const auto& [key, entry] : inputs_)
    if (entry.bin_name == bin_name) {
      levels_[entry.label] = peak;
      return;
    }
}

void InputSet::remove(const std::string& key) {
  auto node = inputs_.extract(key);
  if (!node) return;
  node.mapped().input.reset();  // the source and the bin first, then the process handle
}

// Takes down the inputs only; retries, failures and levels stay.
void InputSet::clear() {
  while (!inputs_.empty()) remove(std::string(inputs_.begin()->first));
}

std::vector<session::MixerInput> InputSet::inputs() const {
  std::set<std::string> labels;
  for (const auto& [key, entry] : inputs_) labels.insert(entry.label);
  std::vector<session::MixerInput> out;
  for (const auto& label : labels) {
    session::MixerInput i{label, std::nullopt};
    // Only peaks are recorded per input, so the same number fills both level fields. A label
    // without a peak yet has no level.
    if (auto l = levels_.find(label); l != levels_.end()) i.level = session::AudioLevel{l->second, l->second};
    out.push_back(std::move(i));
  }
  return out;
}

}  // namespace tavimo::audio_mixer
