#include "app/telemetry_log.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/log.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tavimo;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::JsonValue;

namespace {

const core::WallTime kStart{std::chrono::seconds{1'700'000'000}};

std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<fs::path> telemetry_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir))
    if (app::is_telemetry_file(e.path().filename().string())) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

JsonValue rec(int n) { return JsonValue(JsonValue::Object{{"n", n}}); }

void set_mtime(const fs::path& p, core::WallTime t) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(
                             std::chrono::time_point_cast<std::chrono::system_clock::duration>(t)));
}

}  // namespace

TEST(TelemetrySink, FullQueueDropsAndCountsStampsObjectsOnly) {
  core::ManualClock clock(kStart);
  auto [tx, rx] = core::make_channel<JsonValue>(app::kTelemetryQueue);
  app::TelemetrySink sink;
  sink.sender = tx;
  for (int i = 0; i < 1025; ++i) sink.record(JsonValue(JsonValue::Object{{"t", 5}, {"i", i}}), clock);
  EXPECT_EQ(sink.dropped.load(), 1u);
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->dump(), R"({"i":0,"t":1700000000000})");  // keys sorted, "t" replaced

  core::ManualClock before_epoch(core::WallTime{-10s});
  auto [tx2, rx2] = core::make_channel<JsonValue>(4);
  app::TelemetrySink sink2;
  sink2.sender = tx2;
  sink2.record(JsonValue(JsonValue::Array{1, 2}), clock);
  sink2.record(JsonValue(JsonValue::Object{}), before_epoch);
  EXPECT_EQ(rx2.try_recv()->dump(), "[1,2]");
  EXPECT_EQ(rx2.try_recv()->dump(), R"({"t":0})");
  rx2.close();
  sink2.record(JsonValue(JsonValue::Object{}), clock);
  EXPECT_EQ(sink2.dropped.load(), 0u) << "a gone writer drops without counting";
}

TEST(TelemetryWriter, NewFileEvery600Seconds) {
  test::TempDir dir;
  app::TelemetryWriter w(dir.path(), 77);
  w.write(rec(0), kStart);
  w.write(rec(1), kStart + 599s);
  w.write(rec(2), kStart + 600s);
  auto files = telemetry_files(dir.path());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), "telemetry-20231114-221320-77.jsonl");
  EXPECT_EQ(lines_of(files[0]), (std::vector<std::string>{R"({"n":0})", R"({"n":1})"}));
  EXPECT_EQ(lines_of(files[1]), (std::vector<std::string>{R"({"n":2})"}));
  w.write(rec(3), kStart + 500s);  // the clock went back: no new file
  EXPECT_EQ(telemetry_files(dir.path()).size(), 2u);
}

TEST(TelemetryWriter, IdleCloseThenAppendToTheSameFile) {
  test::TempDir dir;
  app::TelemetryWriter w(dir.path(), 1);
  w.write(rec(0), kStart);
  w.close_file();
  EXPECT_FALSE(w.file_open());
  w.write(rec(1), kStart + 6s);
  auto files = telemetry_files(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(lines_of(files[0]).size(), 2u);
}

TEST(TelemetryWriter, DeletesOnlyFilesStrictlyOlderThan4200Seconds) {
  test::TempDir dir;
  fs::path kept = dir.path() / "telemetry-a.jsonl";
  fs::path old = dir.path() / "telemetry-b.jsonl";
  fs::path other = dir.path() / "telemetry-notes.txt";
  for (const auto& p : {kept, old, other}) std::ofstream(p) << "{}\n";
  set_mtime(kept, kStart - 4200s);
  set_mtime(old, kStart - 4201s);
  set_mtime(other, kStart - 9999s);
  app::TelemetryWriter w(dir.path(), 1);
  w.write(rec(0), kStart);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(other));
}

TEST(TelemetryWriter, OpenFailureWarnsOnceAndTriesANewFileEachRecord) {
  test::TempDir dir;
  fs::path missing = dir.path() / "gone";
  core::log::Capture capture;
  app::TelemetryWriter w(missing, 1);
  w.write(rec(0), kStart);
  w.write(rec(1), kStart + 1s);
  EXPECT_EQ(capture.find("telemetria: arquivo não abriu").size(), 1u);
  EXPECT_FALSE(w.current_file());
  fs::create_directories(missing);
  w.write(rec(2), kStart + 2s);
  EXPECT_EQ(telemetry_files(missing).size(), 1u);
}

TEST(TelemetryExport, LastHourMergedInTimeOrder) {
  test::TempDir tel, out;
  const std::uint64_t now_ms = 1'700'000'000'000;
  std::ofstream(tel.path() / "telemetry-1.jsonl") << "{\"t\":" << now_ms - 3'600'000 << ",\"a\":1}\n"
                                                   << "{\"t\":" << now_ms - 3'600'001 << "}\n"
                                                   << "not json\n"
                                                   << "{\"t\":" << now_ms - 10 << ",\"a\":3}\r\n";
  std::ofstream(tel.path() / "telemetry-2.jsonl") << "{\"t\":" << now_ms - 20 << ",\"a\":2}\n";
  std::ofstream(tel.path() / "other.jsonl") << "{\"t\":" << now_ms << "}\n";
  auto path = app::export_recent_telemetry(tel.path(), out.path() / "Downloads", kStart);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->filename(), "tavimo-diagnostico-20231114-221320.jsonl");
  auto lines = lines_of(*path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\"a\":1"), std::string::npos);
  EXPECT_NE(lines[1].find("\"a\":2"), std::string::npos);
  EXPECT_NE(lines[2].find("\"a\":3"), std::string::npos);
}

TEST(TelemetryExport, MissingFolderIsAnErrorAndWritesNothing) {
  test::TempDir out;
  auto r = app::export_recent_telemetry(out.path() / "none", out.path() / "dl", kStart);
  EXPECT_FALSE(r);
  EXPECT_FALSE(fs::exists(out.path() / "dl"));
}

TEST(TelemetryText, TraceRecordsKeepTheirDigitsAndSortedKeys) {
  auto v = app::json_value_from_text(R"({"z":59.939998626708984,"a":[1,-2,"é"],"m":{"y":null,"b":true},"big":18446744073709551615})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"a":[1,-2,"é"],"big":18446744073709551615,"m":{"b":true,"y":null},"z":59.939998626708984})");
  EXPECT_FALSE(app::json_value_from_text("{bad"));
}
