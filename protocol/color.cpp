#include "protocol/color.hpp"

#include "core/json_writer.hpp"
#include "protocol/debug_text.hpp"
#include "protocol/texts.hpp"

namespace tavimo::protocol {

namespace {

template <WireEnum E>
void write_enum(core::JsonWriter& w, std::string_view key, E value) {
  w.key(key).string(wire_name(value));
}

std::string_view transfer_word(ColorTransfer t) {
  switch (t) {
    case ColorTransfer::Unknown: return texts::kTransferUnknown;
    case ColorTransfer::Srgb:
    case ColorTransfer::Bt709: return texts::kTransferSdr;
    case ColorTransfer::Pq: return texts::kTransferPq;
    case ColorTransfer::Hlg: return texts::kTransferHlg;
    case ColorTransfer::Linear: return texts::kTransferLinear;
  }
  return texts::kTransferUnknown;
}

std::string_view primaries_word(ColorPrimaries p) {
  switch (p) {
    case ColorPrimaries::Unknown: return texts::kPrimariesUnknown;
    case ColorPrimaries::Bt709: return texts::kPrimariesBt709;
    case ColorPrimaries::Bt2020: return texts::kPrimariesBt2020;
  }
  return texts::kPrimariesUnknown;
}

std::string_view depth_word(ColorDepth d) {
  switch (d) {
    case ColorDepth::Unknown: return texts::kDepthUnknown;
    case ColorDepth::Eight: return texts::kDepthEight;
    case ColorDepth::Ten: return texts::kDepthTen;
  }
  return texts::kDepthUnknown;
}

}  // namespace

bool ColorSpec::is_unknown() const {
  return depth == ColorDepth::Unknown && primaries == ColorPrimaries::Unknown && transfer == ColorTransfer::Unknown &&
         matrix == ColorMatrix::Unknown && range == ColorRange::Unknown && chroma == ChromaSubsampling::Unknown &&
         !mastering && !light;
}

std::string ColorSpec::describe() const {
  if (is_unknown()) return std::string(texts::kColorNotGiven);
  std::string out(transfer_word(transfer));
  out += texts::kColorSeparator;
  out += primaries_word(primaries);
  out += texts::kColorSeparator;
  out += depth_word(depth);
  return out;
}

void write_json(core::JsonWriter& w, const Chromaticity& point) {
  w.begin_object().key("x").integer(point.x).key("y").integer(point.y).end_object();
}

void write_json(core::JsonWriter& w, const MasteringDisplay& m) {
  w.begin_object();
  w.key("red");
  write_json(w, m.red);
  w.key("green");
  write_json(w, m.green);
  w.key("blue");
  write_json(w, m.blue);
  w.key("white");
  write_json(w, m.white);
  w.key("max_luminance").integer(m.max_luminance);
  w.key("min_luminance").integer(m.min_luminance);
  w.end_object();
}

void write_json(core::JsonWriter& w, const ContentLight& light) {
  w.begin_object().key("max_cll").integer(light.max_cll).key("max_fall").integer(light.max_fall).end_object();
}

void write_json(core::JsonWriter& w, const ColorSpec& c) {
  w.begin_object();
  write_enum(w, "depth", c.depth);
  write_enum(w, "primaries", c.primaries);
  write_enum(w, "transfer", c.transfer);
  write_enum(w, "matrix", c.matrix);
  write_enum(w, "range", c.range);
  write_enum(w, "chroma", c.chroma);
  if (c.mastering) {
    w.key("mastering");
    write_json(w, *c.mastering);
  }
  if (c.light) {
    w.key("light");
    write_json(w, *c.light);
  }
  w.end_object();
}

ReadResult read_value(JsonValue v, Chromaticity& out) {
  static constexpr std::array<std::string_view, 2> keys{"x", "y"};
  return read_record(v, "a Chromaticity object", keys, 0b11, [&](std::size_t i, JsonValue x) -> ReadResult {
    return i == 0 ? read_value(x, out.x) : read_value(x, out.y);
  });
}

ReadResult read_value(JsonValue v, MasteringDisplay& out) {
  static constexpr std::array<std::string_view, 6> keys{"red", "green", "blue", "white", "max_luminance", "min_luminance"};
  return read_record(v, "a MasteringDisplay object", keys, 0b111111, [&](std::size_t i, JsonValue x) -> ReadResult {
    switch (i) {
      case 0: return read_value(x, out.red);
      case 1: return read_value(x, out.green);
      case 2: return read_value(x, out.blue);
      case 3: return read_value(x, out.white);
      case 4: return read_value(x, out.max_luminance);
      default: return read_value(x, out.min_luminance);
    }
  });
}

ReadResult read_value(JsonValue v, ContentLight& out) {
  static constexpr std::array<std::string_view, 2> keys{"max_cll", "max_fall"};
  return read_record(v, "a ContentLight object", keys, 0b11, [&](std::size_t i, JsonValue x) -> ReadResult {
    return i == 0 ? read_value(x, out.max_cll) : read_value(x, out.max_fall);
  });
}

ReadResult read_value(JsonValue v, ColorSpec& out) {
  static constexpr std::array<std::string_view, 8> keys{"depth",  "primaries", "transfer",  "matrix",
                                                        "range",  "chroma",    "mastering", "light"};
  return read_record(v, "a ColorSpec object", keys, 0, [&](std::size_t i, JsonValue x) -> ReadResult {
    switch (i) {
      case 0: return read_value(x, out.depth);
      case 1: return read_value(x, out.primaries);
      case 2: return read_value(x, out.transfer);
      case 3: return read_value(x, out.matrix);
      case 4: return read_value(x, out.range);
      case 5: return read_value(x, out.chroma);
      case 6: return read_value(x, out.mastering);
      default: return read_value(x, out.light);
    }
  });
}

void append_debug(std::string& out, const Chromaticity& p) { DebugRecord(out, "Chromaticity").field("x", p.x).field("y", p.y); }

void append_debug(std::string& out, const MasteringDisplay& m) {
  DebugRecord(out, "MasteringDisplay")
      .field("red", m.red)
      .field("green", m.green)
      .field("blue", m.blue)
      .field("white", m.white)
      .field("max_luminance", m.max_luminance)
      .field("min_luminance", m.min_luminance);
}

void append_debug(std::string& out, const ContentLight& l) {
  DebugRecord(out, "ContentLight").field("max_cll", l.max_cll).field("max_fall", l.max_fall);
}

void append_debug(std::string& out, const ColorSpec& c) {
  DebugRecord(out, "ColorSpec")
      .field("depth", c.depth)
      .field("primaries", c.primaries)
      .field("transfer", c.transfer)
      .field("matrix", c.matrix)
      .field("range", c.range)
      .field("chroma", c.chroma)
      .field("mastering", c.mastering)
      .field("light", c.light);
}

}  // namespace tavimo::protocol
