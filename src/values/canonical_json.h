// Canonical JSON: the one text encoding of every record, with exactly one encoding
// per value. WireValue is the in-memory tree (null, string, signed 64-bit integer,
// array, object with keys kept in ascending byte order); the writer produces the
// canonical text and the parser accepts exactly the writer's output.
//
// A WireValue exclusively owns its children; values are plain data and any thread
// may build, copy or read its own. The functions are pure.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "values/wire_error.h"

namespace quorvel::values {

class WireValue {
 public:
  using Array = std::vector<WireValue>;
  // std::string compares as unsigned bytes, so iteration is in ascending byte order.
  using Object = std::map<std::string, WireValue, std::less<>>;

  enum class Kind : std::uint8_t { Null, String, Integer, Array, Object };

  WireValue() = default;  // Null
  WireValue(std::nullptr_t) {}
  WireValue(std::string text) : value_(std::move(text)) {}
  WireValue(std::string_view text) : value_(std::string(text)) {}
  WireValue(const char* text) : value_(std::string(text)) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  WireValue(I number) : value_(static_cast<std::int64_t>(number)) {}
  // Unsigned counters go on the wire only after an explicit range check.
  template <std::unsigned_integral U>
  WireValue(U) = delete;
  WireValue(bool) = delete;
  WireValue(Array array) : value_(std::move(array)) {}
  WireValue(Object object) : value_(std::move(object)) {}
  // Out of line: keeps the recursive variant's copy, move and destruction in one
  // place instead of inlining them into every caller.
  WireValue(const WireValue& other);
  WireValue(WireValue&& other) noexcept;
  WireValue& operator=(const WireValue& other);
  WireValue& operator=(WireValue&& other) noexcept;
  ~WireValue();

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_integer() const { return kind() == Kind::Integer; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Each returns nullptr when the value is of another kind.
  const std::string* as_string() const { return std::get_if<std::string>(&value_); }
  std::string* as_string() { return std::get_if<std::string>(&value_); }
  const std::int64_t* as_integer() const { return std::get_if<std::int64_t>(&value_); }
  const Array* as_array() const { return std::get_if<Array>(&value_); }
  Array* as_array() { return std::get_if<Array>(&value_); }
  const Object* as_object() const { return std::get_if<Object>(&value_); }
  Object* as_object() { return std::get_if<Object>(&value_); }

  bool operator==(const WireValue& other) const { return value_ == other.value_; }

 private:
  std::variant<std::monostate, std::string, std::int64_t, Array, Object> value_;
};

// Nesting limit: at most this many containers nested inside each other.
inline constexpr int kMaxWireJsonDepth = 128;

// The value encoded by the bytes, or InvalidJson / DuplicateKey / NonCanonicalJson.
WireResult<WireValue> canonical_json_parse(base::ByteView bytes);
WireResult<WireValue> canonical_json_parse(std::string_view text);

// A byte span of a parsed input.
struct JsonSpan {
  std::size_t offset = 0;
  std::size_t size = 0;
};

// The result of canonical_json_parse_deferring: the value, with an empty array in
// place of the deferred array when `deferred`, and that array's element spans.
struct DeferredParse {
  WireValue value;
  bool deferred = false;
  std::vector<JsonSpan> elements;
};

// canonical_json_parse, with the same errors and verdicts, except that one large
// array is checked in full but not built: the array value of the outermost object's
// member `deferred_key`, or with an empty key the outermost value itself when it is
// an array. Its elements are then built one by one (on any thread) with
// canonical_json_parse_deferred_element; a record reader so never holds the whole
// tree of a record that carries megabytes of recipes.
WireResult<DeferredParse> canonical_json_parse_deferring(base::ByteView bytes, std::string_view deferred_key);

// The value of one element span that canonical_json_parse_deferring accepted, at
// its nesting `depth` in the whole text (1 for the elements of an outermost array,
// 2 inside an outermost object's member).
WireResult<WireValue> canonical_json_parse_deferred_element(base::ByteView bytes, JsonSpan span, int depth);

// Appends the canonical text of the value. Never fails. Strings are written as
// their raw bytes, so a String that is not valid UTF-8 produces text the parser
// refuses: writers of texts from outside (SQL, reasons, messages) check them with
// `wire_text_is_utf8` before building the value.
void canonical_json_write(const WireValue& value, base::Bytes& out);
// The canonical text in a new buffer.
base::Bytes canonical_json_to_vec(const WireValue& value);
// Appends one quoted, canonically escaped JSON string (values and object keys).
// The one escaping routine: the tree writer and the direct record writers share it.
void canonical_json_write_string(std::string_view text, base::Bytes& out);
// Appends the canonical text of one integer (shortest form, "-" for negatives).
void canonical_json_write_integer(std::int64_t number, base::Bytes& out);

// True when the text is valid UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF): exactly the strings the parser accepts back.
bool wire_text_is_utf8(std::string_view text);

}  // namespace quorvel::values
