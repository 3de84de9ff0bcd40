// Revision: one published step of the bucket's history. It names its parent, the
// database image it produces (through a manifest of chunks of piece digests and
// the manifest's root), a sorted list of hot page indexes, the publishing client
// and engine profile, and the recipes of the transactions it carries, in plaintext
// or sealed under the application's encryption key.
//
// Also here: the derivations that tie a revision to its manifest (manifest digest,
// root via digest_of_digest_list), the split of a database's piece digests into
// chunks, verification of a revision against its manifest and chunks, access to
// its recipes (opening sealed ones), and encryption_key_identity, which names a key
// without revealing it.
//
// A Revision is an immutable value whose invariants hold by construction (only
// new_revision, build_revision and decode_revision make one); any thread may build,
// copy or read it. Every function is pure.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "values/bucket_records.h"
#include "values/domain.h"
#include "values/piece_codec.h"
#include "values/recipe.h"
#include "values/wire_error.h"

namespace quorvel::values {

// Revision formats: 2, and 3 whenever a recipe is a checked recipe.
inline constexpr std::uint8_t kRevisionFormat2 = 2;
inline constexpr std::uint8_t kRevisionFormat3 = 3;

// HMAC domain label of encryption_key_identity: fixed, used for nothing else, and
// the same in every component that derives or compares key identities. Changing it
// makes every stored key identity disagree.
inline constexpr std::string_view kEncryptionKeyIdentityLabel = "quorvel.encryption-key-id.v001";
static_assert(kEncryptionKeyIdentityLabel.size() == 30);

// The sealed recipe list: nonce, AES-256-GCM ciphertext and tag.
struct SealedRecipes {
  base::Bytes bytes;
  bool operator==(const SealedRecipes&) const = default;
};

// Plain recipes in order, or the sealed list.
using RevisionRecipes = std::variant<std::vector<Recipe>, SealedRecipes>;

// Everything new_revision checks and assembles into a Revision.
struct RevisionContent {
  std::optional<Digest> parent;
  Digest manifest_digest;
  Digest root;
  std::string client_id;
  EngineProfile engine_profile = EngineProfile::RollbackV1;
  std::optional<Digest> encryption_key_id;
  std::uint64_t seq = 0;
  std::vector<std::string> transaction_ids;
  RevisionRecipes recipes;
  std::vector<std::uint64_t> hot_pieces;
};

// Plain recipes a revision read with decode_revision_keeping_record holds as the
// record's bytes until they are first asked for (revision.cpp).
class DeferredRecipes;
// The canonical texts of recipe objects (revision_recipe_texts.h).
struct RecipeTexts;

class Revision {
 public:
  bool has_sealed_recipes() const { return std::holds_alternative<SealedRecipes>(recipes_); }
  // The plain recipes, or nullptr when they are sealed. A revision read with
  // decode_revision_keeping_record builds them here on the first call (on several
  // threads when large; concurrent first calls wait for the one build).
  const std::vector<Recipe>* plain_recipes() const;
  // For a revision read with decode_revision_keeping_record whose plain recipes have
  // not been built: the record and the spans of its recipe objects, which the form
  // check accepted. Null otherwise (built, sealed, or read by decode_revision). Builds
  // nothing; the texts stay valid while held, even if the recipes are built meanwhile.
  std::shared_ptr<const RecipeTexts> kept_recipe_texts() const;
  // The sealed bytes, or nullptr when the recipes are plain.
  const SealedRecipes* sealed_recipes() const { return std::get_if<SealedRecipes>(&recipes_); }
  // Non-empty: the publishing client's identity.
  const std::string& client_id() const { return client_id_; }
  // Non-empty texts, no two equal; equal to the plain recipes' IDs in order.
  const std::vector<std::string>& transaction_ids() const { return transaction_ids_; }
  // Strictly increasing page indexes, each below 2^63.
  const std::vector<std::uint64_t>& hot_pieces() const { return hot_pieces_; }
  const std::optional<Digest>& parent() const { return parent_; }
  // SHA-256 of the manifest's encoded bytes.
  const Digest& manifest_digest() const { return manifest_digest_; }
  // digest_of_digest_list of the manifest's chunk digests.
  const Digest& root() const { return root_; }
  // 2 or 3.
  std::uint8_t format() const { return format_; }
  // Present exactly when the recipes are sealed.
  const std::optional<Digest>& encryption_key_id() const { return encryption_key_id_; }
  // Below 2^63.
  std::uint64_t seq() const { return seq_; }
  EngineProfile engine_profile() const { return engine_profile_; }

  // Equal fields and equal recipes (deferred recipes are built to compare them).
  bool operator==(const Revision& other) const;

 private:
  Revision(RevisionContent content, std::uint8_t format)
      : recipes_(std::move(content.recipes)),
        client_id_(std::move(content.client_id)),
        transaction_ids_(std::move(content.transaction_ids)),
        hot_pieces_(std::move(content.hot_pieces)),
        parent_(std::move(content.parent)),
        manifest_digest_(std::move(content.manifest_digest)),
        root_(std::move(content.root)),
        format_(format),
        encryption_key_id_(std::move(content.encryption_key_id)),
        seq_(content.seq),
        engine_profile_(content.engine_profile) {}
  friend WireResult<Revision> new_revision(RevisionContent content);
  friend WireResult<Revision> build_revision(std::optional<Digest> parent, const Manifest& manifest,
                                             std::string client_id, EngineProfile engine_profile,
                                             std::uint64_t seq, std::vector<Recipe> recipes,
                                             std::vector<std::uint64_t> hot_pieces,
                                             std::optional<EncryptionKeyView> key);
  friend WireResult<Revision> decode_revision(base::ByteView bytes);
// decode_revision's verdict on the record (the same value, or the same error, first
// fault first), reached without building plain recipes: their form is checked in
// place (recipe_form_check.h) and the revision takes the record's bytes over (leaving
// `record` empty), from which plain_recipes() builds them when first asked (then lets
// the bytes go). A failed read and a revision without plain recipes leave `record`
// as it was. A reader that never asks for recipes (a read-only Snapshot) so holds
// the record once.
WireResult<Revision> decode_revision_keeping_record(base::Bytes& record);
  friend WireResult<Revision> decode_revision_keeping_record(base::Bytes& record);
  friend WireResult<Revision> decode_revision_record(base::ByteView bytes, base::Bytes* keep);

  // With deferred_ set, recipes_ holds an empty list and deferred_ the plain recipes.
  RevisionRecipes recipes_;
  std::shared_ptr<DeferredRecipes> deferred_;
  std::string client_id_;
  std::vector<std::string> transaction_ids_;
  std::vector<std::uint64_t> hot_pieces_;
  std::optional<Digest> parent_;
  Digest manifest_digest_;
  Digest root_;
  std::uint8_t format_;
  std::optional<Digest> encryption_key_id_;
  std::uint64_t seq_;
  EngineProfile engine_profile_;
};

// Checks, in order: client_id non-empty ("revision client_id must be a non-empty
// string"); seq below 2^63; transaction IDs non-empty and unique; hot pieces
// strictly increasing and below 2^63; sealed recipes need a key ID; plain recipes
// forbid one and carry exactly the transaction IDs in order ("plaintext recipes and
// transaction IDs are not aligned"). Sets the format: 3 when a plain recipe is
// checked, else 2.
WireResult<Revision> new_revision(RevisionContent content);

// A revision from a manifest and recipes: the transaction IDs are the recipes',
// manifest digest and root derive from the manifest, and with a key the recipe list
// is sealed (deterministically, so the same inputs give the same bytes) and the key
// identity recorded. Format 3 when any recipe is checked, sealed or not.
WireResult<Revision> build_revision(std::optional<Digest> parent, const Manifest& manifest,
                                    std::string client_id, EngineProfile engine_profile,
                                    std::uint64_t seq, std::vector<Recipe> recipes,
                                    std::vector<std::uint64_t> hot_pieces,
                                    std::optional<EncryptionKeyView> key);

// The canonical JSON record: "client_id", "encryption_key_id", "engine_profile",
// "format", "hot_pieces", "manifest_digest", "parent", "recipes" (array of recipe
// objects) or "recipes_sealed" (canonical base64), "root", "seq", "transaction_ids".
WireResult<base::Bytes> encode_revision(const Revision& revision);
// The same record with its SHA-256, hashed while the recipes are still written.
struct EncodedRevision {
  base::Bytes bytes;
  Digest digest;
};
WireResult<EncodedRevision> encode_revision_with_digest(const Revision& revision);
// Reads a record, reporting the first fault in a fixed order; the revision keeps
// its wire format (a format-3 revision without checked recipes stays format 3).
WireResult<Revision> decode_revision(base::ByteView bytes);
// decode_revision's verdict on the record (the same value, or the same error, first
// fault first), reached without building plain recipes: their form is checked in
// place (recipe_form_check.h) and the revision takes the record's bytes over (leaving
// `record` empty), from which plain_recipes() builds them when first asked (then lets
// the bytes go). A failed read and a revision without plain recipes leave `record`
// as it was. A reader that never asks for recipes (a read-only Snapshot) so holds
// the record once.
WireResult<Revision> decode_revision_keeping_record(base::Bytes& record);

// SHA-256 of the canonical JSON array of the digests as strings; "[]" for none.
Digest digest_of_digest_list(std::span<const Digest> digests);

// A database's piece digests cut, from the start, into runs of 256 (the last may be
// shorter), each run a Chunk, with the chunks' content digests. None give none.
struct ChunkedPieces {
  std::vector<Digest> chunk_digests;
  std::vector<Chunk> chunks;
};
ChunkedPieces chunk_digest_list(std::span<const Digest> piece_digests);

// Chunks by their content digest, as fetched for one manifest.
using ChunkMap = std::map<Digest, Chunk>;

// The piece digests of the manifest's chunks, in order. Each chunk must be in the
// map ("manifest chunk is missing: <digest>") and digest to its name
// ("content-addressed object digest disagrees with its name").
WireResult<std::vector<Digest>> resolve_manifest_chunks(const Manifest& manifest,
                                                        const ChunkMap& chunks);

// Checks a revision against its manifest and chunks (manifest digest, root, chunks,
// hot pieces inside the database) and returns the database image's piece digests;
// position i names page i.
WireResult<std::vector<Digest>> verify_revision_objects(const Revision& revision,
                                                        const Manifest& manifest,
                                                        const ChunkMap& chunks);

// The lowercase hexadecimal HMAC-SHA256 of kEncryptionKeyIdentityLabel under the key.
Digest encryption_key_identity(EncryptionKeyView key);

// Sealed recipes need the key they were sealed with (KeyRequired without one,
// WrongKeyOrCorrupt "revision encryption key identity disagrees" with another);
// plain recipes refuse a configured key (WrongKeyOrCorrupt "configured encryption
// key disagrees with plaintext revision").
WireResult<void> check_revision_key_identity(const Revision& revision,
                                             std::optional<EncryptionKeyView> key);

// The revision's recipes, opening sealed ones with the key and checking them against
// the revision's transaction IDs and format.
WireResult<std::vector<Recipe>> check_revision_recipes(const Revision& revision,
                                                       std::optional<EncryptionKeyView> key);

}  // namespace quorvel::values
