// Byte layout of a local commit record (canonical JSON, keys in byte order, no
// whitespace; <d> a digest, n an integer 0 <= n < 2^63):
//
//   {"after_images":[{"digest":"<d>","index":n},...],   ascending index
//    "format":1|2,                                       1 plain recipe, 2 checked
//    "piece_count":n,"previous_piece_count":n,
//    "profile":"rollback"|"wal",
//    "recipe":{...recipe object...},                     same transaction ID
//    "sequence":n,
//    "transaction_id":"<portable transaction ID>"}
#include "branch/local_commit_record.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "branch/branch_record_support.h"
#include "values/field_readers.h"
#include "values/recipe_json_writer.h"
#include "values/recipe_records.h"

namespace quorvel::branch {
namespace {

using values::WireError;
using values::WireResult;
using values::WireValue;

// The order here is the order in which local_commit_encode writes the keys, and
// local_commit_decode hands the same list to its object check. A key added or renamed must change
// in all three places, at its sorted position.
constexpr std::array<std::string_view, 8> kCommitKeys = {
    "after_images", "format", "piece_count", "previous_piece_count",
    "profile",      "recipe", "sequence",    "transaction_id"};
constexpr std::array<std::string_view, 2> kAfterImageKeys = {"digest", "index"};

// Output reserve: one after image ({"digest":"<64>","index":n}) and the rest of the
// record around the recipe.
constexpr std::size_t kAfterImageTextSize = 100;
// Used only to size the output buffer in local_commit_encode, so a low value costs a reallocation
// and not a wrong record.
constexpr std::size_t kFixedTextSize = 256;

// Appends fixed record text (keys and punctuation, nothing to escape).
void append_raw(std::string_view text, base::Bytes& out) {
  out.insert(out.end(), text.begin(), text.end());
}

// Turns the parsed array into after-images in the order it was stored. It neither sorts nor looks
// for repeated indexes; local_commit_decode passes the list on to new_local_commit as read. The
// first bad element ends the read with its error and no partial list is returned.
WireResult<std::vector<values::AfterImage>> read_after_images(const WireValue& value) {
  QV_ASSIGN_OR_RETURN(const WireValue::Array* elements,
                      values::expect_wire_array(value, "local commit after_images"));
  std::vector<values::AfterImage> images;
  images.reserve(elements->size());  // already parsed: bounded by the input
  for (const WireValue& element : *elements) {
    QV_ASSIGN_OR_RETURN(const WireValue::Object* object,
                        values::expect_wire_object(element, kAfterImageKeys, "local after image"));
    QV_ASSIGN_OR_RETURN(std::uint64_t index,
                        values::read_wire_u64(field(*object, "index"), "after-image index"));
    QV_ASSIGN_OR_RETURN(values::Digest digest,
                        values::read_wire_digest(field(*object, "digest"), "after-image digest"));
    images.push_back(values::AfterImage{index, std::move(digest)});
  }
  return images;
}

}  // namespace

// Everything but Wal is written as "rollback". A new profile therefore needs its own text here and
// a matching case in read_commit_profile, or it would read back as Rollback.
std::string_view commit_profile_text(values::CommitProfile profile) {
  return profile == values::CommitProfile::Wal ? "wal" : "rollback";
}

// The label opens both refusal messages, so a number stored under "transaction_id" gives
// "transaction_id must be a string".
WireResult<values::TransactionId> read_wire_transaction_id(const WireValue& value,
                                                           std::string_view label) {
  const std::string* text = value.as_string();
  if (text == nullptr) {
    std::string message(label);
    message += " must be a string";
    return refuse(std::move(message));
  }
  auto id = values::parse_transaction_id(*text);
  if (!id) {
    std::string message(label);
    message += " is not a portable transaction ID";
    return refuse(std::move(message));
  }
  return std::move(*id);
}

// The match is exact: "WAL" or an empty string is refused, with no default profile.
WireResult<values::CommitProfile> read_commit_profile(const WireValue& value) {
  const std::string* text = value.as_string();
  if (text == nullptr) return refuse("commit profile must be a string");
  if (*text == "wal") return values::CommitProfile::Wal;
  if (*text == "rollback") return values::CommitProfile::Rollback;
  return refuse("commit profile must be rollback or wal");
}

// Passes the commit's own fields through new_local_commit again and returns the commit built from
// them, leaving the argument as it was. Where only the verdict matters, local_commit_check gives
// it without building a second commit here.
WireResult<values::LocalCommit> local_commit_revalidate(const values::LocalCommit& commit) {
  return values::validation_to_wire(values::new_local_commit(
      commit.sequence(), commit.transaction_id(), commit.profile(), commit.previous_piece_count(),
      commit.piece_count(), commit.recipe(), commit.after_images()));
}

WireResult<void> local_commit_check(const values::LocalCommit& commit) {
  return values::validation_to_wire(values::check_local_commit(commit));
}

WireResult<base::Bytes> local_commit_encode(const values::LocalCommit& commit) {
  // Runs before any text is produced, so an invalid commit yields an error and no bytes. Later
  // failures return early too, and the partial text in the local buffer is dropped.
  QV_TRY(local_commit_check(commit));
  base::Bytes out;
  // An estimate, not a limit. An after-image with its comma takes 87 bytes plus the digits of its
  // index, so the 100 reserved for each cover indexes of up to 13 digits.
  out.reserve(values::recipe_json_size_hint(commit.recipe()) +
              commit.after_images().size() * kAfterImageTextSize + kFixedTextSize);
  append_raw("{\"after_images\":[", out);
  bool first = true;
  for (const values::AfterImage& image : commit.after_images()) {
    // Indexes are unsigned in memory but record integers stay below 2^63, so a larger one fails
    // the encode here instead of being written as a negative number.
    QV_ASSIGN_OR_RETURN(std::int64_t index,
                        values::check_wire_i64(image.index, "after-image index"));
    // The comma goes before every element but the first, so an empty list becomes [] and no comma
    // trails.
    if (!first) out.push_back(',');
    first = false;
    append_raw("{\"digest\":", out);
    values::canonical_json_write_string(image.digest.text(), out);
    append_raw(",\"index\":", out);
    values::canonical_json_write_integer(index, out);
    out.push_back('}');
  }
  QV_ASSIGN_OR_RETURN(std::int64_t piece_count,
                      values::check_wire_i64(commit.piece_count(), "piece count"));
  QV_ASSIGN_OR_RETURN(
      std::int64_t previous_piece_count,
      values::check_wire_i64(commit.previous_piece_count(), "previous piece count"));
  QV_ASSIGN_OR_RETURN(std::int64_t sequence,
                      values::check_wire_i64(commit.sequence(), "commit sequence"));
  // Closes the array opened above. From here each literal carries its own leading comma, so the
  // order of these statements is the key order of the record; swapping two of them breaks the
  // canonical form.
  append_raw("],\"format\":", out);
  // The format number is derived from the recipe at each encode, which is what lets
  // local_commit_decode hold the two against each other.
  values::canonical_json_write_integer(commit.recipe().is_checked() ? kCheckedFormat : kPlainFormat,
                                       out);
  append_raw(",\"piece_count\":", out);
  values::canonical_json_write_integer(piece_count, out);
  append_raw(",\"previous_piece_count\":", out);
  values::canonical_json_write_integer(previous_piece_count, out);
  append_raw(",\"profile\":", out);
  values::canonical_json_write_string(commit_profile_text(commit.profile()), out);
  append_raw(",\"recipe\":", out);
  values::write_recipe_json(commit.recipe(), out);
  append_raw(",\"sequence\":", out);
  values::canonical_json_write_integer(sequence, out);
  append_raw(",\"transaction_id\":", out);
  values::canonical_json_write_string(commit.transaction_id().text(), out);
  out.push_back('}');
  return out;
}

WireResult<values::LocalCommit> local_commit_decode(base::ByteView bytes) {
  QV_ASSIGN_OR_RETURN(WireValue root, values::canonical_json_parse(bytes));
  // The object pointer looks into root, so root must outlive it. The later lookup of "recipe"
  // dereferences its find result without an end test and so depends on this check to refuse a
  // record lacking that key.
  QV_ASSIGN_OR_RETURN(const WireValue::Object* object,
                      values::expect_wire_object(root, kCommitKeys, "local commit"));
  // Tested before the other fields are read: 1 and 2 go on, while 3 or the string "1" is refused
  // at once.
  const std::int64_t* format = field(*object, "format").as_integer();
  if (format == nullptr || (*format != kPlainFormat && *format != kCheckedFormat)) {
    return refuse("local commit format is unsupported");
  }
  QV_ASSIGN_OR_RETURN(std::vector<values::AfterImage> after_images,
                      read_after_images(field(*object, "after_images")));
  QV_ASSIGN_OR_RETURN(values::TransactionId transaction_id,
                      read_wire_transaction_id(field(*object, "transaction_id"), "transaction_id"));
  QV_ASSIGN_OR_RETURN(std::uint64_t sequence,
                      values::read_wire_u64(field(*object, "sequence"), "commit sequence"));
  QV_ASSIGN_OR_RETURN(values::CommitProfile profile,
                      read_commit_profile(field(*object, "profile")));
  QV_ASSIGN_OR_RETURN(
      std::uint64_t previous_piece_count,
      values::read_wire_u64(field(*object, "previous_piece_count"), "previous piece count"));
  QV_ASSIGN_OR_RETURN(std::uint64_t piece_count,
                      values::read_wire_u64(field(*object, "piece_count"), "piece count"));
  // The root is given up to the recipe: its params texts move out rather than copy.
  WireValue& recipe_value = root.as_object()->find("recipe")->second;
  QV_ASSIGN_OR_RETURN(values::Recipe recipe, values::decode_recipe(std::move(recipe_value)));
  // Taken now because the recipe is moved into new_local_commit next and must not be asked
  // afterwards.
  const bool checked = recipe.is_checked();
  // The previous count comes before the new one. Both are plain 64-bit integers, so the compiler
  // would not notice a swap.
  auto commit =
      values::new_local_commit(sequence, std::move(transaction_id), profile, previous_piece_count,
                               piece_count, std::move(recipe), std::move(after_images));
  if (!commit) {
    std::string message = "local commit is invalid: ";
    message += commit.error().message;
    return refuse(std::move(message));
  }
  // A record marked 1 with a checked recipe, or 2 with a plain one, is refused even though its
  // commit was built. Encoding that commit would write the other number, so the stored bytes could
  // not be reproduced.
  if (*format != (checked ? kCheckedFormat : kPlainFormat)) {
    return refuse("local commit version disagrees with recipe");
  }
  return std::move(*commit);
}

}  // namespace quorvel::branch
