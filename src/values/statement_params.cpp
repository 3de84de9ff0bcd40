// StatementParams: encoded bindings held as bytes or as checked canonical base64.
#include "values/statement_params.h"

#include "values/base64.h"

namespace quorvel::values {

// The check runs before the text is stored, and a failure returns without building an object;
// size(), base64() and operator== rely on the stored text being canonical.
WireResult<StatementParams> StatementParams::from_canonical_base64(std::string text) {
  QV_TRY(check_canonical_base64(text));
  StatementParams params;
  params.value_ = Base64Text{std::move(text)};
  return params;
}

base::Bytes StatementParams::bytes() const {
  if (const auto* bytes = std::get_if<base::Bytes>(&value_)) return *bytes;
  // Checked when it was taken, so it decodes.
  auto decoded = decode_canonical_base64(std::get<Base64Text>(value_).text);
  return decoded ? std::move(*decoded) : base::Bytes{};
}

// Works out the decoded length from the text alone, without decoding.
std::size_t StatementParams::size() const {
  if (const auto* bytes = std::get_if<base::Bytes>(&value_)) return bytes->size();
  const std::string& text = std::get<Base64Text>(value_).text;
  if (text.empty()) return 0;
  // Each four characters stand for three bytes, less one per trailing "=": "TWE=" gives 4 / 4 * 3
  // - 1 = 2, "TQ==" gives 1. Indexing size() - 2 needs the empty case handled above.
  const std::size_t padding = text.back() != '=' ? 0 : text[text.size() - 2] != '=' ? 1 : 2;
  return text.size() / 4 * 3 - padding;
}

void StatementParams::append_base64(base::Bytes& out) const {
  if (const auto* bytes = std::get_if<base::Bytes>(&value_)) {
    append_canonical_base64(*bytes, out);
    return;
  }
  // Held text is already in the output form, so it is appended unchanged behind whatever `out`
  // contains.
  const std::string& text = std::get<Base64Text>(value_).text;
  out.insert(out.end(), text.begin(), text.end());
}

std::string StatementParams::base64() const {
  if (const auto* bytes = std::get_if<base::Bytes>(&value_)) return encode_canonical_base64(*bytes);
  return std::get<Base64Text>(value_).text;
}

// Equality ignores which form is held: the single byte 0x4D equals the text "TQ==". Only a mixed
// pair pays for encoding.
bool StatementParams::operator==(const StatementParams& other) const {
  const auto* mine = std::get_if<base::Bytes>(&value_);
  const auto* theirs = std::get_if<base::Bytes>(&other.value_);
  if (mine && theirs) return *mine == *theirs;
  if (!mine && !theirs) return std::get<Base64Text>(value_).text == std::get<Base64Text>(other.value_).text;
  // One of each: canonical text is a function of the bytes, so texts compare.
  return base64() == other.base64();
}

}  // namespace quorvel::values
