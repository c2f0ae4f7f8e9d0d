/*
 * Runs the update in the console, step by step on the calling thread. run_update_cli prints the
 * current state, fetches the manifest and lets select_update choose; with install set it goes on
 * to download the artifact and start the installer. Download progress passes through CliProgress,
 * which thins it out to a few lines. A step that fails ends the run with an error line and status
 * 1.
 */
#include "app/update/update_cli.hpp"

#include <fmt/format.h>

#include "app/update/download.hpp"
#include "app/update/manifest.hpp"
#include "core/safe_text.hpp"

namespace tavimo::update {

std::optional<std::string> CliProgress::step(std::uint64_t done, std::uint64_t total) {
  // Integer division rounds down, and a total of 0 is replaced by 1 to avoid dividing by zero.
  std::uint64_t percent = done * 100 / (total == 0 ? 1 : total);
  std::optional<std::string> line;
  // Compares tens, not percents: 9 to 10 prints, 10 to 19 does not, and a jump from 19 to 35
  // prints one line with 35.
  if (percent / 10 > last_ / 10) line = fmt::format("baixando… {} %", percent);
  last_ = percent;
  return line;
}

std::string megabytes_text(std::uint64_t bytes) {
  // One decimal, rounded as printf does.
  return fmt::format("{:.1f}", static_cast<double>(bytes) / 1'000'000.0);
}

int run_update_cli(bool install, std::FILE* out, std::FILE* err, const HttpConfig& http) {
  // Lines carry the manifest's and the server's texts: printed without their control characters.
  auto say = [&](const std::string& line) {
    std::fputs((core::printable_text(line) + "\n").c_str(), out);
    std::fflush(out);
  };
  auto fail = [&](const std::string& line) {
    // Pushes out earlier output first, so the error line comes last when both streams go to the
    // same terminal.
    std::fflush(out);
    std::fputs((core::printable_text(line) + "\n").c_str(), err);
    std::fflush(err);
    return 1;
  };
  UpdateConfig config = update_config();
  say(fmt::format("atual: {}", kRunningVersion));
  // The address can come from the environment and carry user info, so only the masked form is
  // printed; the fetch below uses the full one.
  say(fmt::format("manifesto: {}", core::mask_url_user_info(config.manifest_url)));
  auto runtime = installed_runtime();
  say(fmt::format("runtime instalado: {}", runtime ? *runtime : "desconhecido (zip ou build de desenvolvimento)"));
  auto client = HttpClient::create(http);
  if (!client) return fail("erro: " + UpdateError::http(client.error()).message());
  auto manifest = fetch_manifest(*client, config.manifest_url);
  if (!manifest) return fail("erro: " + manifest.error().message());
  say(fmt::format("publicado: {} (runtime {})", manifest->version, manifest->runtime));
  auto chosen = select_update(*manifest, runtime);
  if (!chosen) {
    say("atualizado");
    return 0;
  }
  say(fmt::format("disponível: {} ({}, {} MB)", chosen->version, artifact_kind_text(chosen->kind),
                  megabytes_text(chosen->size)));
  // Status 0 covers both "up to date" and "available", so a script must read the lines to tell
  // them apart.
  if (!install) return 0;
  CliProgress progress;
  auto path = download_artifact(*client, Artifact{chosen->url, chosen->sha256, chosen->size}, config.updates_dir,
                                [&](std::uint64_t done, std::uint64_t total) {
                                  if (auto line = progress.step(done, total)) say(*line);
                                });
  if (!path) return fail("erro: " + path.error().message());
  say(fmt::format("instalador: {}", path->string()));
  if (auto launched = launch_installer(*path); !launched)
    return fail("erro ao iniciar o instalador: " + launched.error());
  // Status 0 from here means the installer was started, not that it has finished.
  say("instalando em segundo plano; o app reabre ao terminar");
  return 0;
}

}  // namespace tavimo::update
