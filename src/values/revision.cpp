// Revision record, canonical JSON (keys in ascending byte order, no whitespace;
// <d> is a digest, 64 lowercase hexadecimal characters):
//
//   {"client_id":"<text>","encryption_key_id":"<d>"|null,
//    "engine_profile":"rollback-v1"|"wal-exclusive-v1","format":2|3,
//    "hot_pieces":[<n>,...],"manifest_digest":"<d>","parent":"<d>"|null,
//    "recipes":[<recipe object>,...]  or  "recipes_sealed":"<canonical base64>",
//    "root":"<d>","seq":<n>,"transaction_ids":["<text>",...]}
//
// Exactly one of "recipes" and "recipes_sealed". Integers are below 2^63. Sealed
// recipes are the nonce, ciphertext and tag of the recipe list bytes.
//
// Derivations: manifest_digest = SHA-256 of the encoded manifest; root =
// SHA-256 of ["<chunk d>",...]; encryption key identity = hex of
// HMAC-SHA256(key, "quorvel.encryption-key-id.v001").
#include "values/revision.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "values/base64.h"
#include "values/canonical_json.h"
#include "values/crypto.h"
#include "values/field_readers.h"
#include "values/recipe_form_check.h"
#include "values/recipe_json_writer.h"
#include "values/recipe_records.h"
#include "values/record_refusal.h"
#include "values/revision_recipe_texts.h"

namespace quorvel::values {
namespace {

// The largest integer the record can carry, 2^63 - 1, because the wire format holds signed 64-bit
// integers. The in-memory fields are unsigned, so a larger value fits in them but could not be
// written. The content checks refuse it before a Revision exists.
constexpr std::uint64_t kMaxWireInteger =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// One checked recipe is enough to make the whole revision format 3. An empty list has none and
// stays at format 2.
bool any_checked(std::span<const Recipe> recipes) {
  return std::any_of(recipes.begin(), recipes.end(),
                     [](const Recipe& recipe) { return recipe.is_checked(); });
}

// True when the recipes carry exactly these transaction IDs, in this order.
bool recipes_match_ids(std::span<const Recipe> recipes, std::span<const std::string> ids) {
  // Comparing the counts first keeps recipes[i] in range below and refuses a list that is merely a
  // prefix of the other.
  if (recipes.size() != ids.size()) return false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (recipes[i].transaction_id() != ids[i]) return false;
  }
  return true;
}

// The set holds views into the strings of `ids`, so no text is copied. An empty list passes.
bool ids_nonempty_and_unique(std::span<const std::string> ids) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(ids.size());
  for (const std::string& id : ids) {
    if (id.empty() || !seen.insert(id).second) return false;
  }
  return true;
}

// Accepts only strictly rising indexes: {0, 7} passes, while {3, 3} and {5, 2} fail at their
// second element. The empty list passes. Whether an index lies inside the database cannot be told
// here, since that needs the manifest's chunks; verify_revision_objects checks it.
bool hot_pieces_valid(std::span<const std::uint64_t> hot_pieces) {
  for (std::size_t i = 0; i < hot_pieces.size(); ++i) {
    if (hot_pieces[i] > kMaxWireInteger) return false;
    if (i > 0 && hot_pieces[i] <= hot_pieces[i - 1]) return false;
  }
  return true;
}

// The two key sets differ only in the eighth entry. "recipes" and "recipes_sealed" both sort
// between "parent" and "root", so each list stays in ascending byte order. A key added to the
// record belongs in both lists and in write_revision, at its sorted place.
constexpr std::array<std::string_view, 11> kPlainKeys = {
    "client_id", "encryption_key_id", "engine_profile",
    "format",    "hot_pieces",        "manifest_digest",
    "parent",    "recipes",           "root",
    "seq",       "transaction_ids"};
constexpr std::array<std::string_view, 11> kSealedKeys = {
    "client_id", "encryption_key_id", "engine_profile",
    "format",    "hot_pieces",        "manifest_digest",
    "parent",    "recipes_sealed",    "root",
    "seq",       "transaction_ids"};

// What new_revision checks of plain recipes: their transaction IDs in order and
// whether any is checked.
struct PlainRecipeFacts {
  // False for a different count, a different ID or the same IDs in another order.
  bool ids_match = false;
  // Decides between formats 2 and 3 for plain recipes.
  bool any_checked = false;
};

// new_revision's checks, in its order, with the plain recipes' facts given (the
// recipes themselves may not be built); the revision's format.
WireResult<std::uint8_t> check_revision_content(const RevisionContent& content,
                                                const std::optional<PlainRecipeFacts>& plain) {
  // The first broken rule decides the error text, so moving a check changes what callers see for
  // content that breaks several rules at once.
  if (content.client_id.empty()) {
    return wire_fail(invalid("revision client_id must be a non-empty string"));
  }
  if (content.seq > kMaxWireInteger) {
    return wire_fail(invalid("revision seq exceeds the signed 64-bit wire range"));
  }
  if (!ids_nonempty_and_unique(content.transaction_ids)) {
    return wire_fail(invalid("revision transaction IDs must be non-empty and unique"));
  }
  if (!hot_pieces_valid(content.hot_pieces)) {
    return wire_fail(invalid("hot piece indexes must be sorted and unique"));
  }
  // Sealed recipes keep this value, because their content cannot be looked into here.
  // build_revision and decode_revision_record, which know better, set format_ afterwards.
  std::uint8_t format = kRevisionFormat2;
  // Facts are given exactly when the recipes are plain. Plain recipes must come without a key ID,
  // and sealed ones must have one, which check_revision_key_identity later relies on.
  if (plain) {
    if (content.encryption_key_id || !plain->ids_match) {
      return wire_fail(invalid("plaintext recipes and transaction IDs are not aligned"));
    }
    if (plain->any_checked) format = kRevisionFormat3;
  } else if (!content.encryption_key_id) {
    return wire_fail(invalid("sealed recipes require an encryption key ID"));
  }
  return format;
}

}  // namespace

// The record's bytes and the spans of its plain recipes, which its form check
// accepted; the recipes are built from them once, on first use. Until then the texts
// can be handed out (kept_recipe_texts): a holder keeps them alive when the build
// lets them go.
class DeferredRecipes {
 public:
  // The bytes and the spans into them live in one shared object, so whoever holds the texts keeps
  // both, and they cannot come apart.
  DeferredRecipes(base::Bytes record, std::vector<JsonSpan> elements)
      : texts_(std::make_shared<const RecipeTexts>(RecipeTexts{std::move(record), std::move(elements)})) {}

  // The first caller builds the list, and callers on other threads wait in call_once until it is
  // complete. recipes_ is not changed after that, so the returned reference stays good as long as
  // this object lives.
  const std::vector<Recipe>& recipes() {
    std::call_once(built_, [this] {
      // Takes its own reference under a short lock, so the long decode below runs without
      // texts_mutex_ and other threads can still fetch the texts meanwhile. It cannot be null
      // here, since only the end of this one-time block resets texts_.
      const std::shared_ptr<const RecipeTexts> texts = texts_or_null();
      // Elements of the outermost object's "recipes" member sit at depth 2.
      WireResult<std::vector<Recipe>> recipes = decode_recipe_elements(texts->bytes, texts->elements, 2);
      // The form check accepted these elements, and it accepts exactly what the
      // building reader accepts.
      if (!recipes) std::abort();
      // Filled before the texts are dropped, so there is no moment at which neither form is held.
      recipes_ = std::move(*recipes);
      // The recipes hold everything of the record they need.
      std::lock_guard lock(texts_mutex_);
      // Drops only this object's reference. The record's memory is freed once the last holder from
      // texts_or_null has let go as well.
      texts_.reset();
    });
    return recipes_;
  }

  // Null once the recipes are built.
  std::shared_ptr<const RecipeTexts> texts_or_null() const {
    // The lock covers copying the pointer, which could otherwise race with the reset at the end of
    // the build.
    std::lock_guard lock(texts_mutex_);
    return texts_;
  }

 private:
  // Mutable so that the const texts_or_null can lock it. It guards the pointer only; the texts
  // themselves are const, and recipes_ is published through built_.
  mutable std::mutex texts_mutex_;
  std::shared_ptr<const RecipeTexts> texts_;  // guarded by texts_mutex_
  std::once_flag built_;
  std::vector<Recipe> recipes_;
};

// deferred_ must be asked first: a revision that kept its record holds only an empty vector in
// recipes_, which would read as having no recipes. On such a revision the first call pays for
// building them. The result is null when the recipes are sealed.
const std::vector<Recipe>* Revision::plain_recipes() const {
  if (deferred_) return &deferred_->recipes();
  return std::get_if<std::vector<Recipe>>(&recipes_);
}

// Null for sealed recipes, for a revision that did not keep its record, and once plain_recipes has
// built the recipes. Callers therefore need plain_recipes to fall back on.
std::shared_ptr<const RecipeTexts> Revision::kept_recipe_texts() const {
  return deferred_ ? deferred_->texts_or_null() : nullptr;
}

// Sealed recipes are compared as ciphertext, so the same recipes sealed to different bytes compare
// unequal. A sealed and a plain revision are never equal.
bool Revision::operator==(const Revision& other) const {
  if (has_sealed_recipes() != other.has_sealed_recipes()) return false;
  if (has_sealed_recipes()) {
    if (*sealed_recipes() != *other.sealed_recipes()) return false;
  } else if (deferred_ != other.deferred_ || !deferred_) {
    if (*plain_recipes() != *other.plain_recipes()) return false;
  }
  return client_id_ == other.client_id_ && transaction_ids_ == other.transaction_ids_ &&
         hot_pieces_ == other.hot_pieces_ && parent_ == other.parent_ &&
         manifest_digest_ == other.manifest_digest_ && root_ == other.root_ && format_ == other.format_ &&
         encryption_key_id_ == other.encryption_key_id_ && seq_ == other.seq_ &&
         engine_profile_ == other.engine_profile_;
}

WireResult<Revision> new_revision(RevisionContent content) {
  std::optional<PlainRecipeFacts> plain;
  // For sealed content `plain` stays empty, which is how check_revision_content tells the two
  // kinds apart.
  if (const auto* recipes = std::get_if<std::vector<Recipe>>(&content.recipes)) {
    plain = PlainRecipeFacts{recipes_match_ids(*recipes, content.transaction_ids), any_checked(*recipes)};
  }
  QV_ASSIGN_OR_RETURN(std::uint8_t format, check_revision_content(content, plain));
  return Revision(std::move(content), format);
}

// Derives the IDs, the manifest digest and the root from its arguments, so they agree with each
// other by construction, then passes everything through new_revision. With a key the recipe list
// is encoded and sealed; without one the recipes are moved in as they are.
WireResult<Revision> build_revision(std::optional<Digest> parent, const Manifest& manifest,
                                    std::string client_id, EngineProfile engine_profile,
                                    std::uint64_t seq, std::vector<Recipe> recipes,
                                    std::vector<std::uint64_t> hot_pieces,
                                    std::optional<EncryptionKeyView> key) {
  // The IDs and the checked flag have to be taken now, because the plain branch below moves the
  // recipes away.
  std::vector<std::string> transaction_ids;
  transaction_ids.reserve(recipes.size());
  for (const Recipe& recipe : recipes) transaction_ids.push_back(recipe.transaction_id());
  const bool checked = any_checked(recipes);

  RevisionRecipes revision_recipes;
  std::optional<Digest> encryption_key_id;
  if (key) {
    // Fails on duplicate transaction IDs, so with a key that error comes from here, before
    // new_revision runs its own check.
    QV_ASSIGN_OR_RETURN(base::Bytes list, encode_recipe_list(recipes));
    QV_ASSIGN_OR_RETURN(base::Bytes sealed, seal_recipes(*key, list));
    revision_recipes = SealedRecipes{std::move(sealed)};
    // Stored beside the ciphertext so that a reader can tell whether it holds the right key before
    // trying to open the recipes.
    encryption_key_id = encryption_key_identity(*key);
  } else {
    revision_recipes = std::move(recipes);
  }

  QV_ASSIGN_OR_RETURN(Revision revision, new_revision(RevisionContent{
                                             .parent = std::move(parent),
                                             .manifest_digest = manifest_content_digest(manifest),
                                             .root = digest_of_digest_list(manifest.chunk_digests),
                                             .client_id = std::move(client_id),
                                             .engine_profile = engine_profile,
                                             .encryption_key_id = std::move(encryption_key_id),
                                             .seq = seq,
                                             .transaction_ids = std::move(transaction_ids),
                                             .recipes = std::move(revision_recipes),
                                             .hot_pieces = std::move(hot_pieces),
                                         }));
  // new_revision cannot see into sealed recipes and gives them format 2, so checked ones are
  // raised to 3 here. Without this, check_revision_recipes would refuse the revision after opening
  // it. For plain recipes the value is already 3.
  if (checked) revision.format_ = kRevisionFormat3;
  return revision;
}

namespace {

// With `digest` given, it has taken every byte of the answer in order on return.
WireResult<base::Bytes> write_revision(const Revision& revision, Sha256Builder* digest) {
  // Written directly, keys in ascending byte order: the same bytes as the canonical
  // text of the record's value tree, without building the tree (which would copy
  // every recipe). The plain recipes are written on several threads when large.
  for (std::uint64_t index : revision.hot_pieces()) {
    // Done before anything is written, so a failure leaves no partial output and the signed cast
    // of each index further down cannot change its value.
    QV_TRY(check_wire_i64(index, "hot piece"));
  }
  QV_ASSIGN_OR_RETURN(std::int64_t seq, check_wire_i64(revision.seq(), "revision seq"));
  auto raw = [](std::string_view text, base::Bytes& out) { out.insert(out.end(), text.begin(), text.end()); };
  auto optional_digest = [&](const std::optional<Digest>& digest, base::Bytes& out) {
    if (digest) {
      canonical_json_write_string(digest->text(), out);
    } else {
      raw("null", out);
    }
  };

  // One allocation for the whole record (the recipes' size is estimated from above).
  std::size_t hint = 1024 + revision.client_id().size() + revision.hot_pieces().size() * 21;
  // The 8 spare bytes cover the two quotes and the comma, with a little left for escapes. The
  // total is only a reservation; text that outgrows it still comes out right.
  for (const std::string& id : revision.transaction_ids()) hint += id.size() + 8;
  if (const auto* plain = revision.plain_recipes()) {
    for (const Recipe& recipe : *plain) hint += recipe_json_size_hint(recipe) + 1;
  } else {
    // Base64 turns 3 bytes into 4 characters. For 100 bytes this gives 33 * 4 + 8 = 140, enough
    // for the 136 characters and the two quotes.
    hint += revision.sealed_recipes()->bytes.size() / 3 * 4 + 8;
  }
  base::Bytes out;
  out.reserve(hint);
  std::size_t hashed = 0;  // how much of `out` the digest has taken
  raw("{\"client_id\":", out);
  canonical_json_write_string(revision.client_id(), out);
  raw(",\"encryption_key_id\":", out);
  optional_digest(revision.encryption_key_id(), out);
  raw(",\"engine_profile\":", out);
  canonical_json_write_string(engine_profile_text(revision.engine_profile()), out);
  raw(",\"format\":", out);
  canonical_json_write_integer(revision.format(), out);
  raw(",\"hot_pieces\":[", out);
  for (std::size_t i = 0; i < revision.hot_pieces().size(); ++i) {
    if (i != 0) out.push_back(',');
    canonical_json_write_integer(static_cast<std::int64_t>(revision.hot_pieces()[i]), out);
  }
  raw("],\"manifest_digest\":", out);
  canonical_json_write_string(revision.manifest_digest().text(), out);
  raw(",\"parent\":", out);
  optional_digest(revision.parent(), out);
  if (const auto* plain = revision.plain_recipes()) {
    raw(",\"recipes\":", out);
    write_recipe_array_json(*plain, out, digest);
    // write_recipe_array_json has fed the digest all of `out` up to here, the opening keys
    // included, so only what follows remains to be hashed.
    hashed = out.size();
  } else {
    // The base64 alphabet and "=" need no escaping.
    raw(",\"recipes_sealed\":\"", out);
    raw(encode_canonical_base64(revision.sealed_recipes()->bytes), out);
    out.push_back('"');
  }
  raw(",\"root\":", out);
  canonical_json_write_string(revision.root().text(), out);
  raw(",\"seq\":", out);
  canonical_json_write_integer(seq, out);
  raw(",\"transaction_ids\":[", out);
  for (std::size_t i = 0; i < revision.transaction_ids().size(); ++i) {
    if (i != 0) out.push_back(',');
    canonical_json_write_string(revision.transaction_ids()[i], out);
  }
  raw("]}", out);
  // For plain recipes this hashes just the tail after the array. For sealed ones `hashed` is still
  // 0 and the whole record is taken in one go. Starting anywhere else would skip bytes or count
  // them twice.
  if (digest != nullptr) digest->update(base::ByteView(out).subspan(hashed));
  return out;
}

}  // namespace

WireResult<base::Bytes> encode_revision(const Revision& revision) { return write_revision(revision, nullptr); }

// Gives the same bytes as encode_revision together with their SHA-256, which is taken while the
// record is written and not in a second pass over it.
WireResult<EncodedRevision> encode_revision_with_digest(const Revision& revision) {
  Sha256Builder digest;
  QV_ASSIGN_OR_RETURN(base::Bytes bytes, write_revision(revision, &digest));
  return EncodedRevision{std::move(bytes), digest_from_raw(digest.finish())};
}

// decode_revision, and with `keep` decode_revision_keeping_record: `bytes` views
// *keep, whose bytes the revision takes when its plain recipes are deferred.
WireResult<Revision> decode_revision_record(base::ByteView bytes, base::Bytes* keep) {
  // The recipes array is checked with the rest of the text but built afterwards,
  // element by element (on several threads when large), at its place in the order
  // of checks below; when the record is kept, only its form is checked there.
  QV_ASSIGN_OR_RETURN(DeferredParse parsed, canonical_json_parse_deferring(bytes, "recipes"));
  const WireValue& value = parsed.value;
  const WireValue::Object* raw = value.as_object();
  if (raw == nullptr) return wire_fail(invalid("revision must be an object"));
  // Which recipe key is present selects the key set to check against, so this has to be known
  // before the exact check. Both keys or neither is refused.
  const bool has_plain = raw->contains("recipes");
  const bool has_sealed = raw->contains("recipes_sealed");
  if (has_plain == has_sealed) {
    return wire_fail(invalid("revision must carry exactly one recipe representation"));
  }
  QV_ASSIGN_OR_RETURN(const WireValue::Object* object,
                      expect_wire_object(value, has_plain ? kPlainKeys : kSealedKeys, "revision"));

  // The key set has been checked, so at() finds each of the names used from here on.
  const std::int64_t* format = object->at("format").as_integer();
  if (format == nullptr || (*format != kRevisionFormat2 && *format != kRevisionFormat3)) {
    return wire_fail(invalid("unsupported revision format"));
  }
  // The narrowing loses nothing, since only the two known formats get this far.
  const auto wire_format = static_cast<std::uint8_t>(*format);

  QV_ASSIGN_OR_RETURN(std::string profile_text,
                      read_wire_string(object->at("engine_profile"), "engine profile"));
  auto engine_profile = parse_engine_profile(profile_text);
  if (!engine_profile) return wire_fail(invalid("revision engine profile is invalid"));

  QV_ASSIGN_OR_RETURN(const WireValue::Array* id_items,
                      expect_wire_array(object->at("transaction_ids"), "transaction_ids"));
  std::vector<std::string> transaction_ids;
  transaction_ids.reserve(id_items->size());
  for (const WireValue& item : *id_items) {
    // Only the form of each ID is checked here. That they are unique, and match the recipes, is
    // left to check_revision_content.
    QV_ASSIGN_OR_RETURN(std::string id, read_wire_nonempty_string(item, "transaction_id"));
    transaction_ids.push_back(std::move(id));
  }

  QV_ASSIGN_OR_RETURN(const WireValue::Array* hot_items,
                      expect_wire_array(object->at("hot_pieces"), "hot_pieces"));
  std::vector<std::uint64_t> hot_pieces;
  hot_pieces.reserve(hot_items->size());
  for (const WireValue& item : *hot_items) {
    QV_ASSIGN_OR_RETURN(std::uint64_t index, read_wire_u64(item, "hot piece"));
    hot_pieces.push_back(index);
  }

  QV_ASSIGN_OR_RETURN(
      std::optional<Digest> encryption_key_id,
      read_wire_optional_digest(object->at("encryption_key_id"), "encryption key ID"));

  RevisionRecipes recipes;
  std::optional<PlainRecipeFacts> deferred_facts;
  if (has_plain) {
    QV_ASSIGN_OR_RETURN(const WireValue::Array* recipe_items,
                        expect_wire_array(object->at("recipes"), "recipes"));
    std::vector<Recipe> plain;
    // When the record is kept, the recipes are not built. Their form check yields each one's ID
    // and checked flag, which is all the revision's own checks need.
    if (parsed.deferred && keep != nullptr) {
      QV_ASSIGN_OR_RETURN(std::vector<RecipeFormFacts> facts, check_recipe_elements(bytes, parsed.elements, 2));
      deferred_facts = PlainRecipeFacts{
          .ids_match = facts.size() == transaction_ids.size(),
          .any_checked = std::any_of(facts.begin(), facts.end(), [](const RecipeFormFacts& f) { return f.checked; })};
      // Stops at the first difference. With IDs a, b in the recipes and a, c in the list, i = 1
      // sets the flag to false and ends the loop. Unequal counts skip the loop, so neither list is
      // read past its end.
      for (std::size_t i = 0; deferred_facts->ids_match && i < facts.size(); ++i) {
        deferred_facts->ids_match = facts[i].transaction_id == transaction_ids[i];
      }
    } else if (parsed.deferred) {
      // The elements sit at depth 2, inside the outer object and its array, the same depth that
      // the deferred build uses.
      QV_ASSIGN_OR_RETURN(plain, decode_recipe_elements(bytes, parsed.elements, 2));
    } else {
      plain.reserve(recipe_items->size());
      for (const WireValue& item : *recipe_items) {
        QV_ASSIGN_OR_RETURN(Recipe recipe, decode_recipe(item));
        plain.push_back(std::move(recipe));
      }
    }
    // On the deferred path this is an empty vector that only marks the recipes as plain; the real
    // ones come from deferred_ later.
    recipes = std::move(plain);
  } else {
    QV_ASSIGN_OR_RETURN(std::string sealed_text,
                        read_wire_string(object->at("recipes_sealed"), "recipes_sealed"));
    auto sealed = decode_canonical_base64(sealed_text);
    if (!sealed) return wire_fail(invalid("recipes_sealed is not canonical base64"));
    recipes = SealedRecipes{std::move(*sealed)};
  }

  QV_ASSIGN_OR_RETURN(std::optional<Digest> parent,
                      read_wire_optional_digest(object->at("parent"), "parent revision"));
  QV_ASSIGN_OR_RETURN(Digest manifest_digest,
                      read_wire_digest(object->at("manifest_digest"), "manifest digest"));
  QV_ASSIGN_OR_RETURN(Digest root, read_wire_digest(object->at("root"), "revision root"));
  QV_ASSIGN_OR_RETURN(std::string client_id,
                      read_wire_nonempty_string(object->at("client_id"), "client_id"));
  QV_ASSIGN_OR_RETURN(std::uint64_t seq, read_wire_u64(object->at("seq"), "revision seq"));

  RevisionContent content{
      .parent = std::move(parent),
      .manifest_digest = std::move(manifest_digest),
      .root = std::move(root),
      .client_id = std::move(client_id),
      .engine_profile = *engine_profile,
      .encryption_key_id = std::move(encryption_key_id),
      .seq = seq,
      .transaction_ids = std::move(transaction_ids),
      .recipes = std::move(recipes),
      .hot_pieces = std::move(hot_pieces),
  };
  std::optional<Revision> built;
  // Deferred content must not go through new_revision, which would compare the empty placeholder
  // vector with the transaction IDs and refuse any revision that has some. The same checks run on
  // the gathered facts instead.
  if (deferred_facts) {
    QV_ASSIGN_OR_RETURN(std::uint8_t format, check_revision_content(content, deferred_facts));
    built.emplace(Revision(std::move(content), format));
  } else {
    QV_ASSIGN_OR_RETURN(Revision plain_or_sealed, new_revision(std::move(content)));
    built.emplace(std::move(plain_or_sealed));
  }
  Revision& revision = *built;
  // The reverse is accepted: a record marked 3 whose plain recipes are all unchecked. Sealed
  // recipes cannot be judged yet, so check_revision_recipes applies this rule once they are open.
  if (wire_format == kRevisionFormat2 && revision.format() == kRevisionFormat3) {
    // new_revision chose 3 because a plain recipe is checked.
    return wire_fail(invalid("checked recipes require revision format 3"));
  }
  // Keeps the format as the record states it, not as derived, so that encoding the revision again
  // writes the same number. This matters for sealed recipes marked 3, which new_revision sets to
  // 2.
  revision.format_ = wire_format;
  // Accepted: the revision takes the record over, to build its recipes from.
  if (deferred_facts) {
    // This must stay the last step: `bytes` views *keep, so nothing may read it after the move. As
    // every failing return lies above, a refused record is left whole with the caller.
    revision.deferred_ = std::make_shared<DeferredRecipes>(std::move(*keep), std::move(parsed.elements));
  }
  // `revision` is a reference into `built`, so without the move the return would copy it.
  return std::move(revision);
}

WireResult<Revision> decode_revision(base::ByteView bytes) { return decode_revision_record(bytes, nullptr); }

// The caller gives up `record` only when decoding succeeds with deferred plain recipes. After an
// error, or with sealed recipes, it still holds its bytes.
WireResult<Revision> decode_revision_keeping_record(base::Bytes& record) {
  return decode_revision_record(record, &record);
}

// Hashes the canonical JSON array of the digests, so both their order and their number count. An
// empty list hashes the two bytes "[]".
Digest digest_of_digest_list(std::span<const Digest> digests) {
  base::Bytes text;
  // Each digest takes its text, two quotes and at most one comma. Two digests of 64 characters
  // reserve 2 + 2 * 67 = 136 bytes and use 135.
  text.reserve(2 + digests.size() * (Digest::kTextSize + 3));
  text.push_back('[');
  for (std::size_t i = 0; i < digests.size(); ++i) {
    if (i > 0) text.push_back(',');
    canonical_json_write_string(digests[i].text(), text);
  }
  text.push_back(']');
  return digest_of_bytes(text);
}

ChunkedPieces chunk_digest_list(std::span<const Digest> piece_digests) {
  ChunkedPieces out;
  // Rounds up, so a short last run gets a chunk of its own. With 256 pieces to a chunk, 600 pieces
  // give (600 + 255) / 256 = 3 runs, of 256, 256 and 88. No pieces give no chunks.
  const std::size_t runs = (piece_digests.size() + kMaxChunkPieces - 1) / kMaxChunkPieces;
  out.chunk_digests.reserve(runs);
  out.chunks.reserve(runs);
  for (std::size_t start = 0; start < piece_digests.size(); start += kMaxChunkPieces) {
    const std::size_t count = std::min(kMaxChunkPieces, piece_digests.size() - start);
    const auto run = piece_digests.subspan(start, count);
    auto chunk = new_chunk(std::vector<Digest>(run.begin(), run.end()));
    // A run holds 1 to 256 digests, which new_chunk always accepts.
    if (!chunk) std::abort();
    // The digest is taken before the chunk is moved away on the next line. Both vectors grow
    // together, so chunk_digests[i] names chunks[i].
    out.chunk_digests.push_back(chunk_content_digest(*chunk));
    out.chunks.push_back(std::move(*chunk));
  }
  return out;
}

// Joins the chunks' piece digests in manifest order, so a position in the answer is the piece
// index that hot_pieces refers to. A chunk the manifest names twice contributes its pieces twice.
WireResult<std::vector<Digest>> resolve_manifest_chunks(const Manifest& manifest,
                                                        const ChunkMap& chunks) {
  std::vector<Digest> pieces;
  for (const Digest& chunk_digest : manifest.chunk_digests) {
    auto found = chunks.find(chunk_digest);
    if (found == chunks.end()) {
      return wire_fail(invalid("manifest chunk is missing: " + chunk_digest.str()));
    }
    // The map's key is only a claim about the chunk, so the digest is computed again from its
    // content before any of its pieces are used.
    if (chunk_content_digest(found->second) != chunk_digest) {
      return wire_fail(invalid("content-addressed object digest disagrees with its name"));
    }
    const std::vector<Digest>& run = found->second.piece_digests();
    pieces.insert(pieces.end(), run.begin(), run.end());
  }
  return pieces;
}

// Follows the digests downwards: the revision names the manifest, the manifest's chunk list must
// give the root, and each chunk must match its own digest. Only then is the piece count known to
// belong to this revision, so the hot piece indexes are checked last.
WireResult<std::vector<Digest>> verify_revision_objects(const Revision& revision,
                                                        const Manifest& manifest,
                                                        const ChunkMap& chunks) {
  if (manifest_content_digest(manifest) != revision.manifest_digest()) {
    return wire_fail(invalid("content-addressed object digest disagrees with its name"));
  }
  if (digest_of_digest_list(manifest.chunk_digests) != revision.root()) {
    return wire_fail(invalid("revision root disagrees with its manifest"));
  }
  QV_ASSIGN_OR_RETURN(std::vector<Digest> pieces, resolve_manifest_chunks(manifest, chunks));
  for (std::uint64_t index : revision.hot_pieces()) {
    // Valid indexes run from 0 to size - 1, so a database without pieces accepts no hot piece.
    if (index >= pieces.size()) {
      return wire_fail(invalid("revision hot piece index is outside the database"));
    }
  }
  return pieces;
}

// The label is fixed, so one key always gives the same identity, and two sides can compare keys
// without showing them.
Digest encryption_key_identity(EncryptionKeyView key) {
  return digest_from_raw(hmac_sha256(key, base::as_bytes(kEncryptionKeyIdentityLabel)));
}

// Works from the key ID alone, without opening the recipes, and so tells a missing key from one
// that does not fit.
WireResult<void> check_revision_key_identity(const Revision& revision,
                                             std::optional<EncryptionKeyView> key) {
  if (revision.has_sealed_recipes()) {
    if (!key) return wire_fail(WireError::key_required());
    // new_revision guarantees a key ID on sealed recipes.
    if (!revision.encryption_key_id() ||
        encryption_key_identity(*key) != *revision.encryption_key_id()) {
      return wire_fail(
          WireError::wrong_key_or_corrupt("revision encryption key identity disagrees"));
    }
    return {};
  }
  // A key given for a plaintext revision is an error and is not ignored: the caller expected
  // sealed recipes and did not get them.
  if (key) {
    return wire_fail(WireError::wrong_key_or_corrupt(
        "configured encryption key disagrees with plaintext revision"));
  }
  return {};
}

// Returns the recipes of either kind. Plain ones were checked when the revision was made and are
// copied out; sealed ones are opened, decoded and then put through the checks that had to wait for
// the key.
WireResult<std::vector<Recipe>> check_revision_recipes(const Revision& revision,
                                                       std::optional<EncryptionKeyView> key) {
  QV_TRY(check_revision_key_identity(revision, key));
  if (const auto* plain = revision.plain_recipes()) return *plain;
  // A sealed revision without a key has already failed above; this keeps *key from being read
  // while empty.
  if (!key) return wire_fail(WireError::key_required());
  QV_ASSIGN_OR_RETURN(base::Bytes list,
                      open_sealed_recipes(*key, revision.sealed_recipes()->bytes));
  QV_ASSIGN_OR_RETURN(std::vector<Recipe> recipes, decode_recipe_list(list));
  // new_revision could not compare sealed recipes with the ID list, so this is the first point at
  // which the two are held against each other.
  if (!recipes_match_ids(recipes, revision.transaction_ids())) {
    return wire_fail(invalid("transaction IDs are not aligned with recipes"));
  }
  if (revision.format() == kRevisionFormat2 && any_checked(recipes)) {
    return wire_fail(invalid("checked recipes require revision format 3"));
  }
  return recipes;
}

}  // namespace quorvel::values
