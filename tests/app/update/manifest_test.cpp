/*
 * Pins down which manifests are accepted, when one of them counts as an update, and which of its
 * two installers is chosen. Manifests come from a small in-memory helper or from JSON literals.
 * Selection combines a manifest with the runtime that installed_runtime reads from a temporary
 * directory, so no network is involved. The remaining tests fix the exact texts of progress lines,
 * sizes, time stamps and errors, which have to change together with the code that writes them.
 */
#include "app/update/manifest.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/update/update_cli.hpp"
#include "core/utc_stamp.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tavimo;
using namespace tavimo::update;

namespace {

// The two artifacts differ in url, hash and size, so a test can tell from the result which one was
// selected.
Manifest manifest_with_version(std::string v) {
  return Manifest{std::move(v), "rt-1", {"https://h/setup.exe", "aa", 10}, {"https://h/app.exe", "bb", 5}, ""};
}

}  // namespace

TEST(UpdateVersion, NewerThanTheRunningVersion) {
  // Parts compare as numbers, so 0.10.0 beats 0.8.5 although it sorts lower as text. The results
  // fit a part that isn't a number counting as 0: v0.9.0 still wins through its 9, while v1.0.0
  // reads as 0.0.0 and loses. A fourth part and a hyphenated suffix change nothing.
  struct Row {
    const char* version;
    bool newer;
  } rows[] = {
      {"0.8.6", true},    {"0.8.5", false},      {"0.8.4", false},        {"0.10.0", true},
      {"1", true},        {"0.8.6-beta", true},  {"0.8.5-rc1", false},    {"v0.9.0", true},
      {"v1.0.0", false},  {"0.8.5.1", false},    {"0.8.6+build7", false}, {" 0 . 9 . 0 ", true},
      {"", false},        {"0.8.+6", true},      {"99999999999999999999999.0", false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(select_update(manifest_with_version(r.version), std::nullopt).has_value(), r.newer) << r.version;
}

TEST(UpdateVersion, RuntimeChoosesTheInstaller) {
  test::TempDir dir;
  auto m = manifest_with_version("0.9.0");
  EXPECT_EQ(installed_runtime(dir.path()), std::nullopt);
  EXPECT_EQ(select_update(m, installed_runtime(dir.path()))->kind, ArtifactKind::Setup);
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read. Its newline must not spoil the match with the manifest's rt-1.
  std::ofstream(dir.path() / "runtime.txt") << "rt-1\n";
  auto chosen = select_update(m, installed_runtime(dir.path()));
  EXPECT_EQ(chosen->kind, ArtifactKind::AppOnly);
  EXPECT_EQ(chosen->url, "https://h/app.exe");
  EXPECT_EQ(chosen->size, 5u);
  m.runtime = " rt-1";
  EXPECT_EQ(select_update(m, installed_runtime(dir.path()))->kind, ArtifactKind::Setup) << "manifest value untrimmed";
  // The comparison is case-sensitive, and a mismatch falls back to the full setup.
  m.runtime = "RT-1";
  EXPECT_EQ(select_update(m, installed_runtime(dir.path()))->kind, ArtifactKind::Setup);
  // Overwrites the file; one holding only whitespace counts as no runtime at all.
  std::ofstream(dir.path() / "runtime.txt") << " \n\t";
  EXPECT_EQ(installed_runtime(dir.path()), std::nullopt);
}

TEST(UpdateManifest, ReadsAndRejects) {
  // Also covers keys in another order, an unknown key with nested values, and absent notes, which
  // read as empty.
  const char* good = R"({"version":"0.9.0","runtime":"r","setup":{"url":"https://a","sha256":"x","size":3},
                         "update":{"size":4,"sha256":"y","url":"https://b"},"extra":[1,{"z":null}]})";
  auto m = parse_manifest(good);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->update.size, 4u);
  EXPECT_EQ(m->notes, "");
  struct Row {
    std::string text;
    // An empty string is found in every message, so those rows check only that the text is
    // rejected.
    const char* contains;
  } rows[] = {
      {"\xEF\xBB\xBF{}", ""},
      {R"({"version":"1","version":"2"})", "version"},
      {R"({"runtime":"r"})", "version"},
      {R"({"version":"1","runtime":"r","setup":{"url":"u","sha256":"s","size":1}})", "update"},
      {R"({"version":"1","runtime":"r","setup":{"url":"u","sha256":"s","size":1.5},"update":{"url":"u","sha256":"s","size":1}})", "size"},
      {R"({"version":"1","runtime":"r","setup":{"url":"u","sha256":"s","size":-1},"update":{"url":"u","sha256":"s","size":1}})", "size"},
      {R"({"version":"1","runtime":"r","setup":{"url":"u","sha256":"s"},"update":{"url":"u","sha256":"s","size":1}})", "size"},
      {std::string(good) + "x", ""},
  };
  for (const auto& r : rows) {
    auto bad = parse_manifest(r.text);
    ASSERT_FALSE(bad) << r.text;
    EXPECT_NE(bad.error().find(r.contains), std::string::npos) << bad.error();
  }
}

TEST(UpdateCli, ProgressLinesAndMegabytes) {
  CliProgress zero;
  // A total of 0 gives no line instead of a division by zero.
  EXPECT_EQ(zero.step(0, 0), std::nullopt);
  CliProgress p;
  EXPECT_EQ(p.step(5, 100), std::nullopt);
  EXPECT_EQ(p.step(40, 100), "baixando… 40 %");
  EXPECT_EQ(p.step(45, 100), std::nullopt);
  EXPECT_EQ(p.step(100, 100), "baixando… 100 %");
  // Megabytes are decimal: 52,428,800 / 1,000,000 is 52.4, where units of 1024 * 1024 would give
  // 50.0.
  EXPECT_EQ(megabytes_text(52'428'800), "52.4");
  EXPECT_EQ(megabytes_text(0), "0.0");
}

TEST(UpdateCli, UtcStamp) {
  EXPECT_EQ(core::format_utc_stamp(1'700'000'000), "20231114-221320");
  // A time before the epoch is shown as the epoch itself.
  EXPECT_EQ(core::format_utc_stamp(-1), "19700101-000000");
}

TEST(UpdateError, Messages) {
  // The size received comes first, the manifest's second.
  EXPECT_EQ(UpdateError::size_mismatch(11, 10).message(), "tamanho diferente do manifesto (11 de 10 bytes)");
  EXPECT_EQ(UpdateError::no_update().message(), "nenhuma atualização disponível");
  EXPECT_EQ(UpdateError::http("x").message(), "http: x");
}
