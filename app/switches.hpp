#pragma once
// The console switch table and its small handlers.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavimo::app {

// Whether `arg` is exactly one of the switches (byte for byte, case-sensitive).
bool is_switch(std::string_view arg);

// Runs the switch named by args[0]; nullopt when args[0] is no switch. Reports go to `out`, errors to `err`.
std::optional<int> run_switch(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// GStreamer has an element factory of that name (gst_init must have run).
bool element_available(const char* name);
bool audio_playback_available();
// The availability report of "--dry-run".
std::string dry_run_report();

}  // namespace tavimo::app
