/*
 * Turns the telemetry log's JSON lines into a FrameRecords and then into the glass-to-glass text;
 * separately, it converts the last frame of a raw dump to PNG. The folder, stream and line readers
 * call one another and add to the same FrameRecords, so figures from several files accumulate.
 * Lines that cannot be parsed are counted and do not stop the reading.
 */
#include "testing/demo/frame_records.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <sstream>

#include "app/decode/common/percentiles.hpp"
#include "app/telemetry_log.hpp"
#include "media/png_writer.hpp"

namespace tavimo::demo {

void read_frame_record(std::string_view line, FrameRecords& into) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  // With exceptions turned off, a line cut short gives a discarded value that is counted below
  // instead of ending the whole read.
  const auto record = nlohmann::json::parse(line, nullptr, false);
  if (record.is_discarded() || !record.is_object()) {
    ++into.unreadable;
    return;
  }
  const auto kind = record.find("kind");
  if (kind != record.end() && *kind == "frame_painted") {
    const auto painted = record.find("painted");
    const auto read = record.find("t_slot_us");
    // A negative or fractional number is not "unsigned" to the JSON library, so such a record adds
    // nothing.
    if (painted != record.end() && painted->is_number_unsigned() && read != record.end() && read->is_number_unsigned())
      into.painted.push_back({painted->get<std::uint32_t>(), read->get<std::uint64_t>()});
    return;
  }
  if (kind != record.end() && *kind == "frame_tx") {
    const auto ms = record.find("ms");
    if (ms == record.end() || !ms->is_object()) return;
    // The prefix keeps the host's figures apart from the viewer's under the same key: "encode"
    // here is stored as "tx.encode".
    for (const auto& [key, value] : ms->items())
      if (value.is_number()) into.stages_ms["tx." + key].push_back(value.get<float>());
    return;
  }
  if (kind == record.end() || *kind != "frame_rx") return;
  // Counted before the completeness check, so evicted frames raise this total without adding any
  // figures.
  ++into.received;
  const auto complete = record.find("complete");
  if (complete == record.end() || !complete->is_boolean() || !complete->get<bool>()) return;
  const auto ms = record.find("ms");
  if (ms == record.end() || !ms->is_object()) return;
  // This takes in "end_to_end" as well, so that figure is stored both here and in end_to_end_ms.
  for (const auto& [key, value] : ms->items())
    if (value.is_number()) into.stages_ms[key].push_back(value.get<float>());
  const auto end_to_end = ms->find("end_to_end");
  if (end_to_end == ms->end() || !end_to_end->is_number()) return;
  into.end_to_end_ms.push_back(end_to_end->get<float>());
  const auto t = record.find("t");
  // Pushed together with end_to_end_ms so that index i means the same frame in both; a missing
  // time becomes 0 because skipping it would shift the later entries.
  into.written_ms.push_back(t != record.end() && t->is_number_integer() ? t->get<std::int64_t>() : 0);
}

void read_frame_records(std::istream& in, FrameRecords& into) {
  for (std::string line; std::getline(in, line);) read_frame_record(line, into);
}

FrameRecords read_telemetry_folder(const std::filesystem::path& folder) {
  FrameRecords records;
  std::error_code ec;
  // A folder that cannot be opened gives empty records, and an error midway keeps what was read so
  // far. Directory order is unspecified, so records of different files may not be in time order.
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (!app::is_telemetry_file(it->path().filename().string())) continue;
    std::ifstream in(it->path());
    read_frame_records(in, records);
  }
  return records;
}

std::expected<void, std::string> last_dumped_frame_as_png(const std::filesystem::path& dump,
                                                          const std::filesystem::path& png) {
  // Index lines: "NN decodificado=… pts_ns=… WxH Rgba8"; the dump writes its frames as 8-bit RGBA.
  std::ifstream index(dump / "frames.txt");
  std::string line, last;
  while (std::getline(index, line))
    if (!line.empty()) last = line;
  if (last.empty()) return std::unexpected(std::string("no frame in the dump"));
  std::istringstream fields(last);
  // The number stays text to keep its leading zeros: "07" opens "frame-07.rgba".
  std::string number, decoded, pts, size;
  fields >> number >> decoded >> pts >> size;
  std::uint32_t width = 0, height = 0;
  if (std::sscanf(size.c_str(), "%ux%u", &width, &height) != 2 || width == 0 || height == 0)
    return std::unexpected("unreadable index line: " + last);
  std::ifstream raw(dump / ("frame-" + number + ".rgba"), std::ios::binary);
  const std::vector<std::uint8_t> pixels((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  // A 1280x720 frame must have exactly 3,686,400 bytes. Widening to size_t first keeps the product
  // out of 32-bit arithmetic.
  if (pixels.size() != std::size_t{width} * height * 4) return std::unexpected("frame " + number + " is incomplete");
  return media::write_png(png, width, height, pixels);
}

std::optional<std::string> glass_to_glass_line(FrameRecords records) {
  const auto p = decode::percentiles(records.end_to_end_ms);
  if (!p) return std::nullopt;
  return fmt::format("glass-to-glass p50={:.1f} ms p95={:.1f} ms (n={}), frames received {}", p->p50, p->p95, p->n,
                     records.received);
}

}  // namespace tavimo::demo
