// RemoteFixture publishes a real remote history into a filesystem bucket in a
// temporary directory, with the same record writers publication uses: every
// revision has its pages (65,536-byte pieces, plain or sealed under a 32-byte key),
// its chunks and manifest, its recipes (plain or sealed), a parent link, unique
// transaction IDs, and, when it becomes the head, an ancestry proof from the floor
// (or genesis) to itself. The head cell names the newest revision; an optional floor
// cell names a chosen one.
//
// Besides the well-formed history it builds the damaged and foreign shapes the
// remote readers must refuse (a repeated transaction ID, a floor off the head's
// ancestry, a proof that omits the floor, a manifest listing a chunk twice, a pair
// of revision records whose parents name each other), edits objects and cells in
// place (flip or set a byte, delete an object, rewrite a cell) and tells where each
// object lives on disk.
//
// The fixture is test code: it owns its directory and its bucket store, keeps a
// record of everything it published, and is used from one thread at a time (a
// cell-moving hook may call it from inside a bucket read of the same thread). It
// does not depend on GoogleTest, so benchmarks use it too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "storage/filesystem_bucket_storage.h"
#include "support/temp_dir.h"
#include "values/ancestry_proof.h"
#include "values/bucket_keys.h"
#include "values/bucket_records.h"
#include "values/domain.h"
#include "values/piece_codec.h"
#include "values/revision.h"

namespace quorvel::testing {

using FixtureKey = std::array<std::uint8_t, values::kEncryptionKeySize>;

// A deterministic 32-byte key: every byte derives from `seed`, so two seeds give two
// different keys.
FixtureKey fixture_key(std::uint8_t seed);

// Which ancestry proof a new head gets.
enum class FixtureProof {
  Retained,   // the floor (or genesis) to the head, as publication writes it
  None,       // the head names no proof
  OmitFloor,  // starts just after the floor (after genesis without a floor)
};

struct RemoteFixtureOptions {
  std::size_t revisions = 3;
  std::size_t pages = 3;          // pages of every revision's database
  std::size_t changed_pages = 1;  // pages each revision after the first rewrites
  std::size_t pieces_per_chunk = 2;  // 1 to 256
  std::size_t transactions = 1;      // recipes per revision
  std::optional<FixtureKey> key;     // pieces and recipes sealed under it when set
  values::EngineProfile engine_profile = values::EngineProfile::WalExclusiveV1;
  FixtureProof proof = FixtureProof::Retained;
  std::optional<std::size_t> floor;  // index of the revision the floor cell names
  values::HeadState state = values::HeadState::Open;
  std::uint64_t epoch = 0;
  // Every revision gets the proof it had as the head when it was published (false:
  // only the final head has one, which keeps long histories small).
  bool proof_per_revision = true;
  // false: revisions keep no plaintext pages (`pages` stays empty), which long
  // histories of large databases need to fit in memory.
  bool keep_pages = true;
  // false: the bucket's file system skips fsync, which tests and benchmarks do not
  // need and which dominates the time of publishing many objects.
  bool durable = false;
};

// How publish() builds one more revision; every field defaults to the fixture's way.
struct RevisionShape {
  std::optional<std::size_t> parent;      // unset: the current head revision
  bool genesis = false;                   // no parent at all (overrides `parent`)
  std::vector<std::size_t> changed_pages;  // unset: the fixture's rotation
  std::vector<std::string> transaction_ids;  // unset: fresh unique IDs
  std::optional<values::EngineProfile> engine_profile;
  std::optional<FixtureKey> key;  // seal under this key instead of the fixture's
  bool plaintext = false;         // plain pieces and recipes whatever the fixture's key
  bool repeat_first_chunk = false;  // the manifest lists its first chunk again at its end
  bool move_head = true;            // swap the head cell to the new revision
  std::optional<FixtureProof> proof;  // unset: the fixture's choice
};

// Everything the fixture published for one revision.
struct PublishedRevision {
  std::size_t index = 0;
  std::optional<std::size_t> parent_index;
  values::Digest digest;
  values::Revision record;
  base::Bytes bytes;  // the stored revision record
  values::Manifest manifest;
  values::Digest manifest_digest;
  std::vector<values::Digest> chunk_digests;  // distinct, in manifest order
  std::vector<values::Digest> piece_digests;  // entry i names page i
  std::vector<base::Bytes> pages;             // the plaintext pages in order (see keep_pages)
  std::optional<values::Digest> proof_digest;  // when it was published as a head
  std::optional<values::AncestryProof> proof;
  std::optional<FixtureKey> key;  // the key its pieces and recipes are sealed under
};

// A revision record under a digest it does not hash to, for states that cannot be
// stored honestly (a parent cycle needs each record to name the other's digest).
struct FabricatedRevision {
  values::Digest digest;
  values::Revision record;
};

class RemoteFixture {
 public:
  // Publishes options.revisions revisions (at least 1) into a new filesystem bucket,
  // then writes the head cell (and the floor cell when options.floor is set).
  static base::Result<std::unique_ptr<RemoteFixture>> create(RemoteFixtureOptions options);

  RemoteFixture(const RemoteFixture&) = delete;
  RemoteFixture& operator=(const RemoteFixture&) = delete;
  ~RemoteFixture();

  // Publishes one more revision; returns its index. With shape.move_head the head
  // cell names it afterwards (epoch unchanged), with its ancestry proof.
  base::Result<std::size_t> publish(const RevisionShape& shape = {});

  // --- the bucket -----------------------------------------------------------
  const std::shared_ptr<storage::FilesystemBucketStorage>& store() const { return store_; }
  // The same store as a plain adapter handle, for readers and wrappers.
  std::shared_ptr<storage::BucketStorageAdapter> bucket() const { return store_; }
  const std::string& root() const { return dir_->path(); }
  const RemoteFixtureOptions& options() const { return options_; }
  std::optional<values::EncryptionKeyView> key_view() const;

  // --- what was published --------------------------------------------------
  std::size_t revision_count() const { return revisions_.size(); }
  const PublishedRevision& revision(std::size_t index) const { return revisions_.at(index); }
  const std::vector<PublishedRevision>& revisions() const { return revisions_; }
  // Index of the revision the head cell names (as the fixture last wrote it).
  std::size_t head_index() const { return head_index_; }
  const PublishedRevision& head_revision() const { return revisions_.at(head_index_); }
  // The head the fixture last wrote.
  const values::Head& head() const { return *head_; }
  std::optional<std::size_t> floor_index() const { return floor_index_; }
  // The retained chain as the readers must resolve it: head first, then parent by
  // parent down to the floor revision or to a revision without parent.
  std::vector<std::size_t> retained_indexes() const;

  // Keys of one revision's objects.
  values::BucketKey revision_key(std::size_t index) const;
  values::BucketKey manifest_key(std::size_t index) const;
  std::vector<values::BucketKey> chunk_keys(std::size_t index) const;
  std::vector<values::BucketKey> piece_keys(std::size_t index) const;  // distinct
  std::optional<values::BucketKey> proof_key(std::size_t index) const;
  // Every object the fixture stored, each once, in key order, with its kind.
  std::map<std::string, values::BucketObjectKind> objects() const { return objects_; }

  // Paths in the bucket directory.
  std::string object_path(const values::BucketKey& key) const;
  std::string head_cell_path() const;
  std::string floor_cell_path() const;

  // --- damage ---------------------------------------------------------------
  base::Result<base::Bytes> read_object(const values::BucketKey& key) const;
  // Rewrites the object file in place, bypassing the store's immutability.
  base::Result<> write_object(const values::BucketKey& key, base::ByteView bytes) const;
  // XORs the byte at `offset` with `mask`; an offset past the end is an error.
  base::Result<> flip_byte(const values::BucketKey& key, std::size_t offset,
                           std::uint8_t mask = 0x01) const;
  base::Result<> set_byte(const values::BucketKey& key, std::size_t offset,
                          std::uint8_t value) const;
  base::Result<> delete_object(const values::BucketKey& key) const;

  // Cells. set_head and set_floor swap through the store; the raw forms overwrite
  // the cell file, so they can hold bytes no record writer would produce.
  base::Result<> set_head(const values::Head& head);
  base::Result<> set_head_to(std::size_t index);  // keeps epoch and state, its proof
  base::Result<> set_head_bytes(base::ByteView bytes);
  base::Result<> remove_head();
  base::Result<> set_floor(std::size_t index);
  base::Result<> set_floor_digest(const values::Digest& digest);
  base::Result<> set_floor_bytes(base::ByteView bytes);
  base::Result<> remove_floor();
  // The same head with its epoch raised by one: new cell bytes, same history.
  base::Result<> bump_head_epoch();

  // Two revision records, each naming the other's (made-up) digest as its parent,
  // over revision `index`'s manifest and sealed like it.
  base::Result<std::pair<FabricatedRevision, FabricatedRevision>> cyclic_pair(
      std::size_t index) const;

 private:
  RemoteFixture(RemoteFixtureOptions options, std::unique_ptr<TempDir> dir,
                std::shared_ptr<storage::FilesystemBucketStorage> store);

  base::Result<std::size_t> publish_revision(const RevisionShape& shape, bool write_cells);
  base::Result<> put_object(values::BucketObjectKind kind, const values::Digest& digest,
                            base::ByteView bytes);
  base::Result<values::Digest> put_proof(std::size_t index, FixtureProof mode);
  base::Result<> write_cell_file(const std::string& path, base::ByteView bytes) const;
  std::vector<std::size_t> ancestry_to(std::size_t index, std::optional<std::size_t> stop) const;

  RemoteFixtureOptions options_;
  std::unique_ptr<TempDir> dir_;
  std::shared_ptr<storage::FilesystemBucketStorage> store_;
  std::vector<PublishedRevision> revisions_;
  std::map<std::string, values::BucketObjectKind> objects_;
  std::size_t head_index_ = 0;
  std::optional<values::Head> head_;
  std::optional<std::size_t> floor_index_;
  std::size_t next_transaction_ = 0;
};

// The plaintext of page `page` as last written by revision `revision`: a header
// naming both, then a pattern that compresses well.
base::Bytes fixture_page(std::size_t revision, std::size_t page);

// Throws std::runtime_error carrying the error; fixture_must throws it when the
// result failed. For setup code where a failure means the fixture itself is broken.
[[noreturn]] void throw_fixture_error(const base::RuntimeError& error);
template <class T>
T fixture_must(base::Result<T> result) {
  if (!result) throw_fixture_error(result.error());
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return std::move(*result);
  }
}

}  // namespace quorvel::testing
