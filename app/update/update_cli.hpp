#pragma once
// "--check-update" and "--update" in the console.
#include <cstdio>
#include <optional>
#include <string>

#include "app/update/http_client.hpp"

namespace tavimo::update {

// "baixando… N %" at most once per ten percent.
class CliProgress {
public:
  // The line to print for this step, if any.
  std::optional<std::string> step(std::uint64_t done, std::uint64_t total);

private:
  std::uint64_t last_ = 0;
};

std::string megabytes_text(std::uint64_t bytes);  // 52428800 -> "52.4"

// Returns the exit status: 1 after an "erro" line, else 0.
int run_update_cli(bool install, std::FILE* out, std::FILE* err, const HttpConfig& http = {});

}  // namespace tavimo::update
