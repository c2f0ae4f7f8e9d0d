/*
 * Parses JSON text into a flat JsonDocument and implements the read-only views over it. parse_json
 * refuses oversized text and a byte order mark, then lets nlohmann drive TreeBuilder, which
 * appends one node per value and links siblings by index; strings, keys and some number texts
 * share one buffer. If a number overflows a double and the limits ask to keep such numbers, the
 * text is patched and parsed a second time. The views and iterators look their node up by index on
 * each access.
 */
#include "protocol/json_tree.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

namespace tavimo::protocol {

namespace {

JsonError make_error(JsonError::Kind kind, std::string_view text, std::size_t offset, std::string_view detail) {
  JsonError e;
  e.kind = kind;
  // The offset is clamped so that the scan below stays within the text. Columns count bytes, not
  // characters, and restart at 1 after each newline.
  e.offset = std::min(offset, text.size());
  for (std::size_t i = 0; i < e.offset; ++i) {
    if (text[i] == '\n') {
      ++e.line;
      e.column = 1;
    } else {
      ++e.column;
    }
  }
  e.message = fmt::format("{} at line {}, column {}", detail, e.line, e.column);
  return e;
}

// The text of a parser message without its position prefix and without the token that was last read,
// which may be part of a secret.
std::string clean_parser_message(std::string_view what) {
  // nlohmann's syntax errors put the position before the first ": " after "column ". Other
  // messages, such as the one for number overflow, have only the bracketed exception name to
  // remove.
  if (auto col = what.find("column "); col != std::string_view::npos) {
    if (auto sep = what.find(": ", col); sep != std::string_view::npos) what.remove_prefix(sep + 2);
  } else if (what.starts_with("[json.exception.")) {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  std::string out(what);
  if (auto lr = out.find("; last read: '"); lr != std::string::npos) {
    // The 14 skips the marker "; last read: '" itself. The erase below runs through the token's
    // closing quote and keeps "; expected ...", while without that part everything from the marker
    // on goes.
    auto rest = out.find("'; expected ", lr + 14);
    if (rest == std::string::npos) {
      out.erase(lr);
    } else {
      out.erase(lr, rest + 1 - lr);
    }
  }
  return out;
}

// The first index at or after `i` (outside a string) that is not within a string of syntactically valid
// JSON; a string's opening quote counts as within it.
std::size_t skip_strings(std::string_view text, std::size_t i) {
  while (i < text.size() && text[i] == '"') {
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      // A backslash takes the next character with it, so an escaped quote does not end the string:
      // for "a\"b": the result is 6, the index of the colon. An unfinished string can push the
      // index past the end, hence the final min.
      if (text[i] == '\\') ++i;
    }
    ++i;
  }
  return std::min(i, text.size());
}

// Byte offset at which the nesting first goes beyond `max_depth` in syntactically valid JSON.
std::size_t depth_fault_offset(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  // Brackets inside strings are skipped, so only real nesting counts. The text is valid at least
  // up to the fault, because the parser got that far, and the scan stops there.
  for (std::size_t i = skip_strings(text, 0); i < text.size(); i = skip_strings(text, i + 1)) {
    char c = text[i];
    if (c == '{' || c == '[') {
      if (++depth > max_depth) return i;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return text.size();
}

// A number beyond the double range, kept as written: its place among the text's numbers and its text.
struct HugeNumber {
  // Zero-based and counted over all numbers outside strings, in text order; TreeBuilder counts its
  // number events the same way to find the match.
  std::size_t index;
  std::string written;
};

bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// The numbers of `text` that overflow a double, each replaced in `patched` by a 0 padded with spaces so that
// the parser reads on (nlohmann refuses such a number outright).
std::vector<HugeNumber> stand_in_huge_numbers(std::string_view text, std::string& patched) {
  std::vector<HugeNumber> huge;
  patched.assign(text);
  std::size_t index = 0;
  for (std::size_t i = skip_strings(text, 0); i < text.size(); i = skip_strings(text, i + 1)) {
    char c = text[i];
    if (c != '-' && (c < '0' || c > '9')) continue;
    std::size_t end = i;
    while (end < text.size() && is_number_char(text[end])) ++end;
    std::string written(text.substr(i, end - i));
    char* stop = nullptr;
    double value = std::strtod(written.c_str(), &stop);
    // Only overflow to infinity counts. A 20-digit integer still fits a double and stays, as does
    // a number so small that it becomes 0.
    if (std::isinf(value)) {
      huge.push_back({index, written});
      // The patched text keeps its length, so fault offsets from the second parse also hold in the
      // original: [7,1e999] becomes [7,0    ] with entry {1, "1e999"}. A minus sign is overwritten
      // too and survives only in the written text.
      patched[i] = '0';
      for (std::size_t j = i + 1; j < end; ++j) patched[j] = ' ';
    }
    ++index;
    // The loop goes on at i + 1, which is then the first character after the number.
    i = end - 1;
  }
  return huge;
}

}  // namespace

// Feeds nlohmann's SAX events into a JsonDocument.
class TreeBuilder {
public:
  using Node = JsonDocument::Node;

  TreeBuilder(JsonDocument& doc, std::size_t text_size, JsonLimits limits) : doc_(doc), limits_(limits) {
    // Decoded strings, keys and kept number texts never exceed the input's length.
    doc_.texts_.reserve(text_size);
    // This is only an estimate, so the node vector may still grow and move. References to nodes
    // must therefore be taken after add() and not kept across another one.
    doc_.nodes_.reserve(text_size / 8 + 4);
    open_.reserve(16);
  }

  bool null() {
    add(JsonType::Null);
    return true;
  }
  bool boolean(bool b) {
    doc_.nodes_[add(JsonType::Boolean)].boolean = b;
    return true;
  }
  // Numbers that stood beyond the double range; read back as written (a fraction or a big integer).
  void set_huge(std::vector<HugeNumber> huge) { huge_ = std::move(huge); }

  bool number_integer(std::int64_t v) {
    // The 0 put in place of a huge number arrives as an ordinary integer, so both integer events
    // first ask whether the kept text should replace it.
    if (is_huge()) return huge_number();
    Node& n = doc_.nodes_[add(JsonType::Number)];
    // "-0" arrives here as a signed zero; stored as Unsigned, it reads as 0 in an unsigned field.
    if (v >= 0) {
      n.form = NumberForm::Unsigned;
      n.number.u = static_cast<std::uint64_t>(v);
    } else {
      n.form = NumberForm::Negative;
      n.number.i = v;
    }
    return true;
  }
  bool number_unsigned(std::uint64_t v) {
    if (is_huge()) return huge_number();
    Node& n = doc_.nodes_[add(JsonType::Number)];
    n.form = NumberForm::Unsigned;
    n.number.u = v;
    return true;
  }
  bool number_float(double v, const std::string& written) {
    // Floats are never substituted numbers but must be counted too, or the later indexes in huge_
    // would no longer match.
    ++numbers_;
    return add_float(v, written);
  }
  bool add_float(double v, const std::string& written) {
    std::uint32_t index = add(JsonType::Number);
    // nlohmann also reports integers beyond 64 bits as floats, so the written text decides the
    // form: 18446744073709551616 becomes BigUnsigned, while 1.0 and 1e999 are fractions.
    bool integral = written.find_first_of(".eE") == std::string::npos;
    auto [offset, length] = keep(written);
    Node& n = doc_.nodes_[index];
    n.number.d = v;
    n.text_offset = offset;
    n.text_length = length;
    if (!integral) {
      n.form = NumberForm::Fraction;
    } else {
      n.form = written.starts_with('-') ? NumberForm::BigNegative : NumberForm::BigUnsigned;
    }
    return true;
  }
  bool string(std::string& s) {
    std::uint32_t index = add(JsonType::String);
    auto [offset, length] = keep(s);
    doc_.nodes_[index].text_offset = offset;
    doc_.nodes_[index].text_length = length;
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return false; }  // not produced by the JSON lexer
  bool start_object(std::size_t) { return open(JsonType::Object); }
  bool start_array(std::size_t) { return open(JsonType::Array); }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool key(std::string& k) {
    // The key is held until the next add(), which stores it on the value's own node. Keys are not
    // compared, so duplicates stay in the tree, where read_record can refuse them.
    auto [offset, length] = keep(k);
    key_offset_ = offset;
    key_length_ = length;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    syntax_fault_ = true;
    number_overflow_ = ex.id == 406;
    // nlohmann's position counts the characters read, so the last one read is at position - 1. The
    // test keeps 0 from wrapping around.
    fault_offset_ = position > 0 ? position - 1 : 0;
    fault_text_ = clean_parser_message(ex.what());
    return false;
  }

  bool too_deep() const { return too_deep_; }
  bool number_overflow() const { return number_overflow_; }
  bool syntax_fault() const { return syntax_fault_; }
  std::size_t fault_offset() const { return fault_offset_; }
  const std::string& fault_text() const { return fault_text_; }

private:
  // Counts the number; true when it is the next huge one.
  bool is_huge() {
    std::size_t index = numbers_++;
    // huge_ is in ascending index order, so comparing with the next unused entry is enough.
    return next_huge_ < huge_.size() && huge_[next_huge_].index == index;
  }
  bool huge_number() {
    const std::string& written = huge_[next_huge_++].written;
    bool negative = written.starts_with('-');
    return add_float(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity(),
                     written);
  }

  std::pair<std::uint32_t, std::uint32_t> keep(std::string_view s) {
    auto offset = static_cast<std::uint32_t>(doc_.texts_.size());
    doc_.texts_.append(s);
    return {offset, static_cast<std::uint32_t>(s.size())};
  }

  std::uint32_t add(JsonType type) {
    auto index = static_cast<std::uint32_t>(doc_.nodes_.size());
    Node& n = doc_.nodes_.emplace_back();
    n.type = type;
    if (!open_.empty()) {
      // The parent is fetched after emplace_back, which may have moved the nodes. The first child
      // is linked from the parent and later ones from the previous sibling, which keeps text order
      // without searching.
      Node& parent = doc_.nodes_[open_.back()];
      if (parent.type == JsonType::Object) {
        n.key_offset = key_offset_;
        n.key_length = key_length_;
      }
      if (parent.last_child == JsonDocument::kNone) {
        parent.first_child = index;
      } else {
        doc_.nodes_[parent.last_child].next = index;
      }
      parent.last_child = index;
      ++parent.count;
    }
    return index;
  }

  bool open(JsonType type) {
    // Tested before the node is added: with max_depth 2, a third nested bracket gives 2 + 1 > 2
    // and stops the parse. depth_fault_offset uses the same limit to find that bracket.
    if (open_.size() + 1 > limits_.max_depth) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(add(type));
    return true;
  }

  JsonDocument& doc_;
  JsonLimits limits_;
  std::vector<std::uint32_t> open_;
  std::uint32_t key_offset_ = 0, key_length_ = 0;
  std::vector<HugeNumber> huge_;
  std::size_t next_huge_ = 0;
  std::size_t numbers_ = 0;
  bool too_deep_ = false;
  bool syntax_fault_ = false;
  bool number_overflow_ = false;
  std::size_t fault_offset_ = 0;
  std::string fault_text_;
};

std::expected<JsonDocument, JsonError> parse_json(std::string_view text, JsonLimits limits) {
  using Kind = JsonError::Kind;
  // Offsets, lengths and node indexes are stored in 32 bits, so the size must be bounded before
  // anything is built.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max() / 2) {
    return std::unexpected(make_error(Kind::TooLarge, text, 0, "text too large"));
  }
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(make_error(Kind::ByteOrderMark, text, 0, "byte order mark not allowed"));
  }
  try {
    auto run = [&](std::string_view input, std::vector<HugeNumber> huge) -> std::expected<JsonDocument, JsonError> {
      JsonDocument doc;
      TreeBuilder builder(doc, input.size(), limits);
      builder.set_huge(std::move(huge));
      const char* begin = input.data();
      bool ok = nlohmann::json::sax_parse(begin, begin + input.size(), &builder, nlohmann::json::input_format_t::json,
                                          /*strict=*/true, /*ignore_comments=*/false);
      if (ok) return doc;
      // Stopping for depth makes sax_parse fail without a parse_error event, so there is no fault
      // offset and the place is found by scanning.
      if (builder.too_deep()) {
        return std::unexpected(make_error(Kind::TooDeep, text, depth_fault_offset(text, limits.max_depth),
                                          fmt::format("nesting deeper than {} levels", limits.max_depth)));
      }
      JsonError e = make_error(Kind::Syntax, text, builder.fault_offset(), builder.fault_text());
      e.number_overflow = builder.number_overflow();
      return std::unexpected(std::move(e));
    };
    auto doc = run(text, {});
    // Only a number overflow leads to the second parse, and only if the limits ask for it. That
    // parse can still fail, for example on a syntax error further on.
    if (doc || !doc.error().number_overflow || !limits.keep_huge_numbers) return doc;
    // Read again with every number beyond the double range standing in as 0 and kept as written: the
    // reader decides whether its key matters.
    std::string patched;
    auto huge = stand_in_huge_numbers(text, patched);
    return run(patched, std::move(huge));
  } catch (const std::exception& e) {
    return std::unexpected(make_error(Kind::Syntax, text, 0, fmt::format("JSON reader failed: {}", e.what())));
  }
}

// ---- views ----

JsonType JsonValue::type() const { return doc_->nodes_[index_].type; }
bool JsonValue::as_bool() const { return doc_->nodes_[index_].boolean; }

// Yields an empty view for anything but a string, so a number's kept text never passes for one.
// Callers that must tell this from an empty string check the type first.
std::string_view JsonValue::as_string() const {
  const auto& n = doc_->nodes_[index_];
  return n.type == JsonType::String ? doc_->text(n.text_offset, n.text_length) : std::string_view{};
}

NumberForm JsonValue::number_form() const { return doc_->nodes_[index_].form; }
// The form is not checked here; read_unsigned calls this only once number_form() is Unsigned.
std::uint64_t JsonValue::as_u64() const { return doc_->nodes_[index_].number.u; }
std::int64_t JsonValue::as_i64() const { return doc_->nodes_[index_].number.i; }

double JsonValue::as_double() const {
  const auto& n = doc_->nodes_[index_];
  switch (n.form) {
    case NumberForm::Unsigned: return static_cast<double>(n.number.u);
    case NumberForm::Negative: return static_cast<double>(n.number.i);
    // Fractions and big integers hold a double, which is infinite for numbers beyond its range.
    default: return n.number.d;
  }
}

std::string JsonValue::number_text() const {
  const auto& n = doc_->nodes_[index_];
  switch (n.form) {
    // 64-bit integers are printed from their value, so "-0" shows as 0; the other forms return the
    // text as written.
    case NumberForm::Unsigned: return std::to_string(n.number.u);
    case NumberForm::Negative: return std::to_string(n.number.i);
    default: return std::string(doc_->text(n.text_offset, n.text_length));
  }
}

std::size_t JsonValue::size() const {
  const auto& n = doc_->nodes_[index_];
  return (n.type == JsonType::Array || n.type == JsonType::Object) ? n.count : 0;
}

JsonValue::Items JsonValue::items() const {
  const auto& n = doc_->nodes_[index_];
  // Anything but an array gives an empty range, since begin and end are then both kNone.
  return Items{doc_, n.type == JsonType::Array ? n.first_child : JsonDocument::kNone};
}

JsonValue::Members JsonValue::members() const {
  const auto& n = doc_->nodes_[index_];
  return Members{doc_, n.type == JsonType::Object ? n.first_child : JsonDocument::kNone};
}

std::string_view JsonValue::type_name() const {
  const auto& n = doc_->nodes_[index_];
  switch (n.type) {
    case JsonType::Null: return "null";
    case JsonType::Boolean: return "boolean";
    case JsonType::String: return "string";
    case JsonType::Array: return "array";
    case JsonType::Object: return "object";
    case JsonType::Number: return n.form == NumberForm::Fraction ? "number" : "integer";
  }
  return "value";
}

JsonValue::ItemIterator JsonValue::Items::begin() const { return ItemIterator(doc, first); }
JsonValue::ItemIterator JsonValue::Items::end() const { return ItemIterator(doc, JsonDocument::kNone); }
JsonValue::MemberIterator JsonValue::Members::begin() const { return MemberIterator(doc, first); }
JsonValue::MemberIterator JsonValue::Members::end() const { return MemberIterator(doc, JsonDocument::kNone); }

JsonValue::ItemIterator& JsonValue::ItemIterator::operator++() {
  // The last sibling leads to kNone, which equals end(). That is no node index, so an iterator at
  // the end must not be advanced.
  index_ = doc_->nodes_[index_].next;
  return *this;
}

JsonValue::MemberIterator& JsonValue::MemberIterator::operator++() {
  index_ = doc_->nodes_[index_].next;
  return *this;
}

std::string_view JsonMember::key() const {
  const auto& n = doc_->nodes_[index_];
  return doc_->text(n.key_offset, n.key_length);
}

}  // namespace tavimo::protocol
