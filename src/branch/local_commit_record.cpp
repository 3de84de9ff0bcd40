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

#include "values/field_readers.h"
#include "values/recipe_records.h"

namespace quorvel::branch {
namespace {

using values::WireError;
using values::WireResult;
using values::WireValue;

constexpr std::array<std::string_view, 8> kCommitKeys = {
    "after_images", "format", "piece_count", "previous_piece_count",
    "profile",      "recipe", "sequence",    "transaction_id"};
constexpr std::array<std::string_view, 2> kAfterImageKeys = {"digest", "index"};

constexpr std::int64_t kPlainFormat = 1;
constexpr std::int64_t kCheckedFormat = 2;

std::unexpected<WireError> refuse(std::string message) {
  return values::wire_fail(WireError::invalid_record(std::move(message)));
}

const WireValue& field(const WireValue::Object& object, std::string_view key) {
  return object.find(key)->second;
}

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

std::string_view commit_profile_text(values::CommitProfile profile) {
  return profile == values::CommitProfile::Wal ? "wal" : "rollback";
}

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

WireResult<values::CommitProfile> read_commit_profile(const WireValue& value) {
  const std::string* text = value.as_string();
  if (text == nullptr) return refuse("commit profile must be a string");
  if (*text == "wal") return values::CommitProfile::Wal;
  if (*text == "rollback") return values::CommitProfile::Rollback;
  return refuse("commit profile must be rollback or wal");
}

WireResult<values::LocalCommit> local_commit_revalidate(const values::LocalCommit& commit) {
  return values::validation_to_wire(values::new_local_commit(
      commit.sequence(), commit.transaction_id(), commit.profile(), commit.previous_piece_count(),
      commit.piece_count(), commit.recipe(), commit.after_images()));
}

WireResult<base::Bytes> local_commit_encode(const values::LocalCommit& commit) {
  QV_ASSIGN_OR_RETURN(values::LocalCommit checked, local_commit_revalidate(commit));
  WireValue::Array images;
  images.reserve(checked.after_images().size());
  for (const values::AfterImage& image : checked.after_images()) {
    QV_ASSIGN_OR_RETURN(std::int64_t index,
                        values::check_wire_i64(image.index, "after-image index"));
    WireValue::Object object;
    object.emplace("digest", values::digest_to_wire(image.digest));
    object.emplace("index", index);
    images.emplace_back(std::move(object));
  }
  QV_ASSIGN_OR_RETURN(std::int64_t piece_count,
                      values::check_wire_i64(checked.piece_count(), "piece count"));
  QV_ASSIGN_OR_RETURN(
      std::int64_t previous_piece_count,
      values::check_wire_i64(checked.previous_piece_count(), "previous piece count"));
  QV_ASSIGN_OR_RETURN(std::int64_t sequence,
                      values::check_wire_i64(checked.sequence(), "commit sequence"));
  WireValue::Object object;
  object.emplace("after_images", std::move(images));
  object.emplace("format", checked.recipe().is_checked() ? kCheckedFormat : kPlainFormat);
  object.emplace("piece_count", piece_count);
  object.emplace("previous_piece_count", previous_piece_count);
  object.emplace("profile", commit_profile_text(checked.profile()));
  object.emplace("recipe", values::encode_recipe(checked.recipe()));
  object.emplace("sequence", sequence);
  object.emplace("transaction_id", checked.transaction_id().text());
  return values::canonical_json_to_vec(WireValue(std::move(object)));
}

WireResult<values::LocalCommit> local_commit_decode(base::ByteView bytes) {
  QV_ASSIGN_OR_RETURN(WireValue root, values::canonical_json_parse(bytes));
  QV_ASSIGN_OR_RETURN(const WireValue::Object* object,
                      values::expect_wire_object(root, kCommitKeys, "local commit"));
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
  QV_ASSIGN_OR_RETURN(values::Recipe recipe, values::decode_recipe(field(*object, "recipe")));
  const bool checked = recipe.is_checked();
  auto commit =
      values::new_local_commit(sequence, std::move(transaction_id), profile, previous_piece_count,
                               piece_count, std::move(recipe), std::move(after_images));
  if (!commit) {
    std::string message = "local commit is invalid: ";
    message += commit.error().message;
    return refuse(std::move(message));
  }
  if (*format != (checked ? kCheckedFormat : kPlainFormat)) {
    return refuse("local commit version disagrees with recipe");
  }
  return std::move(*commit);
}

}  // namespace quorvel::branch
