// Canonical JSON, the text form of every record.
//
//   value   = "null" | string | integer | array | object
//   integer = ["-"] ("0" | [1-9][0-9]*)            signed 64-bit, shortest form, no "-0"
//   string  = '"' chars '"'                         UTF-8; escapes: \" \\ \b \t \n \f \r and
//                                                   \u00XX (lowercase hex) for the other
//                                                   bytes below 0x20; everything else raw
//   array   = "[" [value ("," value)*] "]"
//   object  = "{" [string ":" value ("," string ":" value)*] "}"   keys unique, in
//                                                   ascending byte order
// No whitespace, no booleans, no fractions or exponents; at most 128 nested
// containers. The parser accepts exactly what the writer produces. It reads the input
// once: structural faults are reported as they are met (the first in reading order),
// and the places where a structurally valid text can differ from the writer's bytes
// are noted on the way and refused as non-canonical once the whole value has parsed:
// an escape the writer would not write (any escape but \" \\ \b \t \n \f \r and
// lowercase \u00XX below 0x20 for the other control characters), "-0", and an object
// key that does not sort after the key before it. The reference check, which parses
// leniently and compares the writer's bytes with the input, stays beside it
// (canonical_json_reference.h) so tests and fuzzing can hold the two to the same
// verdicts.
#include "values/canonical_json.h"

#include "base/utf8.h"
#include "values/canonical_json_reference.h"

#include <algorithm>
#include <set>
#include <vector>
#include <cstring>
#include <iterator>
#include <limits>

namespace quorvel::values {
namespace {

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  } else {
    // A \u escape gives at most U+FFFF (surrogates are refused before this).
    out.push_back(static_cast<char>(0xe0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  }
}

int hex_digit_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True for the bytes a string cannot hold raw: the quote, the backslash and the
// control characters. Everything else (UTF-8 included) is written as it is.
constexpr bool needs_escape_or_ends_string(std::uint8_t c) {
  return c == '"' || c == '\\' || c < 0x20;
}

std::unexpected<WireError> json_fail(std::string_view message) {
  return wire_fail(WireError::invalid_json(message));
}

// One forward pass over the input with one byte of look-ahead. Records whether the
// text read so far is the writer's form of what it holds (see the top of the file).
class Parser {
 public:
  explicit Parser(base::ByteView input) : input_(input) {}
  // A parser that checks, without building, the array value of the outermost
  // object's member `key` and records its elements' spans in `spans`.
  Parser(base::ByteView input, std::string_view key, std::vector<JsonSpan>* spans)
      : input_(input), deferred_key_(key), deferred_spans_(spans) {}

  // True once the deferred member has been met as an array.
  bool deferred() const { return deferred_; }

  bool at_end() const { return pos_ >= input_.size(); }
  std::size_t position() const { return pos_; }
  // False once the parser has passed a form the writer would not have written.
  bool canonical() const { return canonical_; }

  // canonical_json_parse_value: one value at the current position.
  WireResult<WireValue> parse_value(int depth) {
    if (at_end()) return json_fail("unexpected end of input");
    const std::uint8_t c = input_[pos_];
    switch (c) {
      case 'n':
        return parse_null();
      case 't':
      case 'f':
        return json_fail("booleans are not wire values");
      case '"': {
        WireResult<std::string> text = parse_string();
        if (!text) return wire_fail(std::move(text).error());
        return WireValue(std::move(*text));
      }
      case '[':
        if (depth == kMaxWireJsonDepth) return json_fail("JSON nesting exceeds the depth limit");
        return parse_array(depth);
      case '{':
        if (depth == kMaxWireJsonDepth) return json_fail("JSON nesting exceeds the depth limit");
        return parse_object(depth);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_integer();
        return json_fail("unexpected value");
    }
  }

  // canonical_json_parse_string: one quoted string, decoded into a new text.
  // Runs of plain bytes are copied in one step: the whole input has been checked
  // to be UTF-8 before parsing, and no byte of a multi-byte sequence is a quote, a
  // backslash or a control character, so a run always ends on a sequence boundary.
  WireResult<std::string> parse_string() {
    std::string text;
    if (auto read = read_string(&text); !read) return wire_fail(std::move(read).error());
    return text;
  }

  // One value checked exactly as parse_value checks it (the same errors in the same
  // order, the same canonical verdict), without building it.
  WireResult<void> skip_value(int depth) {
    if (at_end()) return json_fail("unexpected end of input");
    const std::uint8_t c = input_[pos_];
    switch (c) {
      case '"':
        return read_string(nullptr);
      case '[':
        if (depth == kMaxWireJsonDepth) return json_fail("JSON nesting exceeds the depth limit");
        return skip_array(depth);
      case '{':
        if (depth == kMaxWireJsonDepth) return json_fail("JSON nesting exceeds the depth limit");
        return skip_object(depth);
      default: {
        // null, integers and the refusals carry no text worth skipping.
        WireResult<WireValue> value = parse_value(depth);
        if (!value) return wire_fail(std::move(value).error());
        return {};
      }
    }
  }

  // At the "[" of an array at `depth`: checks it as skip_value does and records the
  // byte span of each element, in order.
  WireResult<void> skip_array_recording(int depth, std::vector<JsonSpan>& spans) {
    if (depth == kMaxWireJsonDepth) return json_fail("JSON nesting exceeds the depth limit");
    return skip_array(depth, &spans);
  }

  void seek(std::size_t pos) { pos_ = pos; }

 private:
  // The string at the current position; its decoded text appended to `text` unless
  // that is null (a string only checked).
  WireResult<void> read_string(std::string* text) {
    if (at_end()) return json_fail("unexpected end of input");
    if (input_[pos_] != '"') return json_fail("unexpected token");
    ++pos_;
    std::string scratch;
    while (true) {
      const std::size_t run = plain_run_length();
      if (text != nullptr) text->append(reinterpret_cast<const char*>(input_.data() + pos_), run);
      pos_ += run;
      if (at_end()) return json_fail("unexpected end of input");
      const std::uint8_t c = input_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c == '\\') {
        std::string& out = text != nullptr ? *text : scratch;
        if (auto escaped = parse_escape(out); !escaped) return wire_fail(escaped.error());
        scratch.clear();
        continue;
      }
      return json_fail("unescaped control character");
    }
  }

  WireResult<void> skip_array(int depth, std::vector<JsonSpan>* spans = nullptr) {
    ++pos_;  // "["
    if (at_end()) return json_fail("unexpected end of input");
    if (input_[pos_] == ']') {
      ++pos_;
      return {};
    }
    while (true) {
      const std::size_t begin = pos_;
      QV_TRY(skip_value(depth + 1));
      if (spans != nullptr) spans->push_back(JsonSpan{begin, pos_ - begin});
      if (at_end()) return json_fail("unexpected end of input");
      const std::uint8_t separator = input_[pos_++];
      if (separator == ']') return {};
      if (separator != ',') return json_fail("invalid array separator");
    }
  }

  // Keys are compared as the object of parse_object would hold them: a key not
  // after every earlier one is out of canonical order, and a key met before is a
  // duplicate (reported after its value, as parse_object reports it). Canonical
  // objects only ever compare with the greatest key so far; the set of every key is
  // built only once an object's keys arrive out of order.
  WireResult<void> skip_object(int depth) {
    ++pos_;  // "{"
    if (at_end()) return json_fail("unexpected end of input");
    if (input_[pos_] == '}') {
      ++pos_;
      return {};
    }
    std::vector<std::string> in_order;  // every key while they arrive ascending
    std::set<std::string, std::less<>> all;  // every key once they do not
    bool ordered = true;
    while (true) {
      if (at_end()) return json_fail("unexpected end of input");
      if (input_[pos_] != '"') return json_fail("object key is not a string");
      std::string key;
      QV_TRY(read_string(&key));
      if (at_end()) return json_fail("unexpected end of input");
      if (input_[pos_] != ':') return json_fail("unexpected token");
      ++pos_;
      QV_TRY(skip_value(depth + 1));
      if (ordered && (in_order.empty() || in_order.back() < key)) {
        in_order.push_back(std::move(key));
      } else {
        if (ordered) {
          ordered = false;
          all.insert(std::make_move_iterator(in_order.begin()), std::make_move_iterator(in_order.end()));
          in_order.clear();
        }
        if (all.contains(key)) return wire_fail(WireError::duplicate_key(key));
        // Not the greatest key so far: parse_object would place it before another.
        if (all.empty() || key < *all.rbegin()) canonical_ = false;
        all.insert(std::move(key));
      }
      if (at_end()) return json_fail("unexpected end of input");
      const std::uint8_t separator = input_[pos_++];
      if (separator == '}') return {};
      if (separator != ',') return json_fail("invalid object separator");
    }
  }

  // The number of bytes from the current position up to the next quote,
  // backslash, control character or the end of the input. Long runs (a record's
  // base64 text) are skipped eight bytes at a time while a word holds none of them;
  // the word that may hold one is looked at byte by byte.
  std::size_t plain_run_length() const {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    const std::size_t size = input_.size();
    std::size_t end = pos_;
    while (size - end >= 8) {
      std::uint64_t word;
      std::memcpy(&word, input_.data() + end, sizeof word);
      const std::uint64_t quote = word ^ (kOnes * '"');
      const std::uint64_t backslash = word ^ (kOnes * '\\');
      // A byte below 0x20, or a zero byte of `quote` or `backslash`, sets its high
      // bit here (and nothing else can leave all of them clear).
      const std::uint64_t stops = ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
                                  ((backslash - kOnes) & ~backslash);
      if ((stops & kHighBits) != 0) break;
      end += 8;
    }
    while (end < size && !needs_escape_or_ends_string(input_[end])) ++end;
    return end - pos_;
  }

  WireResult<WireValue> parse_null() {
    constexpr std::string_view kNull = "null";
    if (input_.size() - pos_ < kNull.size() ||
        base::as_text(input_.subspan(pos_, kNull.size())) != kNull) {
      return json_fail("unexpected token");
    }
    pos_ += kNull.size();
    return WireValue();
  }

  // At a backslash: decodes one escape and appends what it stands for.
  WireResult<void> parse_escape(std::string& text) {
    ++pos_;
    if (at_end()) return json_fail("unexpected end of input");
    const std::uint8_t selector = input_[pos_++];
    switch (selector) {
      case '/':
        canonical_ = false;  // the writer leaves "/" raw
        [[fallthrough]];
      case '"':
      case '\\':
        text.push_back(static_cast<char>(selector));
        return {};
      case 'b':
        text.push_back('\b');
        return {};
      case 'f':
        text.push_back('\f');
        return {};
      case 'n':
        text.push_back('\n');
        return {};
      case 'r':
        text.push_back('\r');
        return {};
      case 't':
        text.push_back('\t');
        return {};
      case 'u':
        break;
      default:
        return json_fail("invalid string escape");
    }
    std::uint32_t code_point = 0;
    bool uppercase = false;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return json_fail("unexpected end of input");
      const std::uint8_t c = input_[pos_];
      const int digit = hex_digit_value(c);
      if (digit < 0) return json_fail("invalid Unicode escape");
      uppercase = uppercase || (c >= 'A' && c <= 'F');
      code_point = (code_point << 4) | static_cast<std::uint32_t>(digit);
      ++pos_;
    }
    if (code_point >= 0xd800 && code_point <= 0xdfff) return json_fail("invalid Unicode scalar");
    // The writer uses \u only, in lowercase, for the control characters that have no
    // short escape.
    if (uppercase || code_point >= 0x20 || has_short_escape(code_point)) canonical_ = false;
    append_utf8(text, code_point);
    return {};
  }

  WireResult<WireValue> parse_integer() {
    const bool negative = input_[pos_] == '-';
    if (negative) ++pos_;
    if (at_end()) return json_fail("unexpected end of input");
    const std::uint8_t first = input_[pos_];
    if (first < '0' || first > '9') return json_fail("invalid integer");
    // Magnitude with saturation: anything above 2^63 is out of range either way.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    std::uint64_t magnitude = 0;
    bool too_large = false;
    if (first == '0') {
      ++pos_;
    } else {
      while (!at_end() && input_[pos_] >= '0' && input_[pos_] <= '9') {
        const std::uint64_t digit = input_[pos_] - '0';
        if (magnitude > (kLimit - digit) / 10) too_large = true;
        if (!too_large) magnitude = magnitude * 10 + digit;
        ++pos_;
      }
    }
    if (!at_end()) {
      const std::uint8_t next = input_[pos_];
      if (next == '.' || next == 'e' || next == 'E') return json_fail("floats are not wire values");
    }
    if (too_large || (!negative && magnitude == kLimit)) {
      return json_fail("integer is outside signed 64-bit range");
    }
    if (negative) {
      if (magnitude == 0) canonical_ = false;  // "-0": the writer writes "0"
      // -2^63 is representable; compute without signed overflow.
      return WireValue(magnitude == kLimit ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude));
    }
    return WireValue(static_cast<std::int64_t>(magnitude));
  }

  WireResult<WireValue> parse_array(int depth) {
    ++pos_;  // "["
    WireValue::Array items;
    if (at_end()) return json_fail("unexpected end of input");
    if (input_[pos_] == ']') {
      ++pos_;
      return WireValue(std::move(items));
    }
    while (true) {
      WireResult<WireValue> item = parse_value(depth + 1);
      if (!item) return item;
      items.push_back(std::move(*item));
      if (at_end()) return json_fail("unexpected end of input");
      const std::uint8_t separator = input_[pos_++];
      if (separator == ']') return WireValue(std::move(items));
      if (separator != ',') return json_fail("invalid array separator");
    }
  }

  WireResult<WireValue> parse_object(int depth) {
    ++pos_;  // "{"
    WireValue::Object entries;
    if (at_end()) return json_fail("unexpected end of input");
    if (input_[pos_] == '}') {
      ++pos_;
      return WireValue(std::move(entries));
    }
    while (true) {
      if (at_end()) return json_fail("unexpected end of input");
      if (input_[pos_] != '"') return json_fail("object key is not a string");
      WireResult<std::string> key = parse_string();
      if (!key) return wire_fail(std::move(key).error());
      if (at_end()) return json_fail("unexpected end of input");
      if (input_[pos_] != ':') return json_fail("unexpected token");
      ++pos_;
      WireResult<WireValue> value = parse_member_value(depth, *key);
      if (!value) return value;
      // Canonical keys arrive in ascending order, so the end is the right hint;
      // out-of-order keys still land in place (and fail the canonical check). A
      // repeated key is refused at once, wherever its first occurrence sorts.
      const std::size_t count = entries.size();
      auto it = entries.try_emplace(entries.end(), std::move(*key), std::move(*value));
      if (entries.size() == count) return wire_fail(WireError::duplicate_key(it->first));
      if (std::next(it) != entries.end()) canonical_ = false;
      if (at_end()) return json_fail("unexpected end of input");
      const std::uint8_t separator = input_[pos_++];
      if (separator == '}') return WireValue(std::move(entries));
      if (separator != ',') return json_fail("invalid object separator");
    }
  }

  // A member's value; the deferred member of the outermost object is only checked.
  // An empty deferred key names the outermost array, never a member: an object with
  // a member "" is parsed whole, so a reader of arrays still sees an object.
  WireResult<WireValue> parse_member_value(int depth, std::string_view key) {
    if (depth == 0 && deferred_spans_ != nullptr && !deferred_key_.empty() && key == deferred_key_ && !at_end() &&
        input_[pos_] == '[') {
      deferred_spans_->clear();
      QV_TRY(skip_array_recording(depth + 1, *deferred_spans_));
      deferred_ = true;
      return WireValue(WireValue::Array{});
    }
    return parse_value(depth + 1);
  }

  // The control characters the writer escapes with a letter (\b \t \n \f \r).
  static bool has_short_escape(std::uint32_t code_point) {
    return code_point == '\b' || code_point == '\t' || code_point == '\n' ||
           code_point == '\f' || code_point == '\r';
  }

  base::ByteView input_;
  std::size_t pos_ = 0;
  bool canonical_ = true;
  std::string_view deferred_key_;
  std::vector<JsonSpan>* deferred_spans_ = nullptr;
  bool deferred_ = false;
};

}  // namespace

namespace {

// Where the writer's bytes go: appended to a vector, or compared with a text that
// must be exactly these bytes (the reference canonical check, which so needs no
// second copy of a record that may hold megabytes of base64).
struct AppendSink {
  base::Bytes& out;
  void put(std::uint8_t c) { out.push_back(c); }
  void put(const std::uint8_t* data, std::size_t size) { out.insert(out.end(), data, data + size); }
};

struct CompareSink {
  base::ByteView expected;
  std::size_t pos = 0;
  bool same = true;
  void put(std::uint8_t c) {
    if (same && pos < expected.size() && expected[pos] == c) {
      ++pos;
    } else {
      same = false;
    }
  }
  void put(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    if (same && expected.size() - pos >= size && std::memcmp(expected.data() + pos, data, size) == 0) {
      pos += size;
    } else {
      same = false;
    }
  }
  bool matched_all() const { return same && pos == expected.size(); }
};

template <class Sink>
void write_integer(std::int64_t number, Sink& out) {
  // Magnitude as unsigned so the most negative value needs no special case.
  std::uint64_t magnitude = number < 0 ? ~static_cast<std::uint64_t>(number) + 1
                                       : static_cast<std::uint64_t>(number);
  // Filled from the back: sign plus at most 19 digits.
  std::uint8_t text[20];
  std::size_t start = sizeof text;
  do {
    text[--start] = static_cast<std::uint8_t>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (number < 0) text[--start] = '-';
  out.put(text + start, sizeof text - start);
}

template <class Sink>
void write_string(std::string_view text, Sink& out) {
  constexpr char kHex[] = "0123456789abcdef";
  out.put('"');
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t pos = 0;
  while (pos < size) {
    // Plain bytes are copied a run at a time; only the escaped ones go one by one.
    std::size_t end = pos;
    while (end < size && !needs_escape_or_ends_string(bytes[end])) ++end;
    out.put(bytes + pos, end - pos);
    if (end == size) break;
    pos = end + 1;
    const std::uint8_t c = bytes[end];
    out.put('\\');
    switch (c) {
      case '"':
        out.put('"');
        break;
      case '\\':
        out.put('\\');
        break;
      case '\b':
        out.put('b');
        break;
      case '\t':
        out.put('t');
        break;
      case '\n':
        out.put('n');
        break;
      case '\f':
        out.put('f');
        break;
      case '\r':
        out.put('r');
        break;
      default: {
        // The other control characters.
        const std::uint8_t escape[5] = {'u', '0', '0', static_cast<std::uint8_t>(kHex[c >> 4]),
                                        static_cast<std::uint8_t>(kHex[c & 0x0f])};
        out.put(escape, sizeof escape);
      }
    }
  }
  out.put('"');
}

template <class Sink>
void write_value(const WireValue& value, Sink& out) {
  switch (value.kind()) {
    case WireValue::Kind::Null: {
      constexpr std::string_view kNull = "null";
      out.put(reinterpret_cast<const std::uint8_t*>(kNull.data()), kNull.size());
      return;
    }
    case WireValue::Kind::String:
      write_string(*value.as_string(), out);
      return;
    case WireValue::Kind::Integer:
      write_integer(*value.as_integer(), out);
      return;
    case WireValue::Kind::Array: {
      out.put('[');
      bool first = true;
      for (const WireValue& item : *value.as_array()) {
        if (!first) out.put(',');
        first = false;
        write_value(item, out);
      }
      out.put(']');
      return;
    }
    case WireValue::Kind::Object: {
      out.put('{');
      bool first = true;
      for (const auto& [key, item] : *value.as_object()) {
        if (!first) out.put(',');
        first = false;
        write_string(key, out);
        out.put(':');
        write_value(item, out);
      }
      out.put('}');
      return;
    }
  }
}

}  // namespace

void canonical_json_write_integer(std::int64_t number, base::Bytes& out) {
  AppendSink sink{out};
  write_integer(number, sink);
}

void canonical_json_write_string(std::string_view text, base::Bytes& out) {
  AppendSink sink{out};
  write_string(text, sink);
}

void canonical_json_write(const WireValue& value, base::Bytes& out) {
  AppendSink sink{out};
  write_value(value, sink);
}

WireResult<WireValue> canonical_json_parse(base::ByteView bytes) {
  if (!base::is_utf8(bytes)) return json_fail("input is not UTF-8");
  Parser parser(bytes);
  WireResult<WireValue> value = parser.parse_value(0);
  if (!value) return value;
  if (!parser.at_end()) return json_fail("trailing input");
  if (!parser.canonical()) return wire_fail(WireError::non_canonical_json());
  return value;
}

WireResult<WireValue> canonical_json_parse_by_reencoding(base::ByteView bytes) {
  if (!base::is_utf8(bytes)) return json_fail("input is not UTF-8");
  Parser parser(bytes);
  WireResult<WireValue> value = parser.parse_value(0);
  if (!value) return value;
  if (!parser.at_end()) return json_fail("trailing input");
  // Canonical means the writer gives exactly these bytes back.
  CompareSink same{bytes};
  write_value(*value, same);
  if (!same.matched_all()) return wire_fail(WireError::non_canonical_json());
  return value;
}

WireResult<DeferredParse> canonical_json_parse_deferring(base::ByteView bytes, std::string_view deferred_key) {
  if (!base::is_utf8(bytes)) return json_fail("input is not UTF-8");
  DeferredParse out;
  Parser parser(bytes, deferred_key, &out.elements);
  if (deferred_key.empty() && !bytes.empty() && bytes[0] == '[') {
    QV_TRY(parser.skip_array_recording(0, out.elements));
    out.value = WireValue(WireValue::Array{});
    out.deferred = true;
  } else {
    WireResult<WireValue> value = parser.parse_value(0);
    if (!value) return wire_fail(std::move(value).error());
    out.value = std::move(*value);
    out.deferred = parser.deferred();
  }
  if (!parser.at_end()) return json_fail("trailing input");
  if (!parser.canonical()) return wire_fail(WireError::non_canonical_json());
  if (!out.deferred) out.elements.clear();
  return out;
}

WireResult<WireValue> canonical_json_parse_deferred_element(base::ByteView bytes, JsonSpan span, int depth) {
  if (span.offset > bytes.size() || span.size > bytes.size() - span.offset) {
    return json_fail("unexpected end of input");
  }
  Parser parser(bytes.subspan(span.offset, span.size));
  WireResult<WireValue> value = parser.parse_value(depth);
  if (!value) return value;
  if (!parser.at_end()) return json_fail("trailing input");
  if (!parser.canonical()) return wire_fail(WireError::non_canonical_json());
  return value;
}

bool wire_text_is_utf8(std::string_view text) { return base::is_utf8(text); }

WireResult<WireValue> canonical_json_parse(std::string_view text) {
  return canonical_json_parse(base::as_bytes(text));
}

base::Bytes canonical_json_to_vec(const WireValue& value) {
  base::Bytes out;
  canonical_json_write(value, out);
  return out;
}

}  // namespace quorvel::values
