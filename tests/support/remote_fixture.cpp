/*
 * Builds a chain of database revisions in a temporary filesystem bucket and keeps a record in
 * memory of what it stored, so that tests can compare, move and damage it. create opens the bucket
 * and runs publish_revision once per revision with the cells untouched, then writes the head and,
 * if asked, the floor. publish_revision stores pieces, chunks, manifest, revision record and proof
 * in that order, so a head cell is swapped only after the objects it leads to exist. Proofs and
 * the retained chain both come from ancestry_to, which follows the parent indexes in revisions_
 * and stops at floor_index_. The damage methods come in two forms: set_head and set_floor swap
 * through the store and update the fixture's record, while the raw ones edit files behind the
 * store.
 */
#include "support/remote_fixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string_view>

#include "storage/filesystem_bucket_naming.h"
#include "support/no_sync_fs.h"
#include "values/recipe.h"

namespace quorvel::testing {

namespace {

// Written into published and fabricated revisions alike, so the two cannot be told apart by their
// client.
constexpr std::string_view kClientId = "fixture-client";

base::RuntimeError fixture_error(std::string message) {
  return base::make_error(base::ErrorKind::InternalFailure, "remote fixture: " + std::move(message));
}


// A file that cannot be opened for whatever reason is reported as Missing, not as a fixture error.
base::Result<base::Bytes> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail(base::ErrorKind::Missing, "remote fixture: cannot read " + path);
  return base::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

base::Result<> write_file(const std::string& path, base::ByteView bytes) {
  // Written beside the target and renamed over it, so a concurrent reader sees the
  // old or the new content, never a torn file.
  const std::string staging = path + ".fixture-tmp";
  {
    std::ofstream out(staging, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) return base::fail(fixture_error("cannot write " + staging));
  }
  // Leaving the block above closed the stream, which writes out its buffer before the file takes
  // the target's name.
  std::error_code error;
  std::filesystem::rename(staging, path, error);
  if (error) return base::fail(fixture_error("cannot rename onto " + path));
  return {};
}

base::Result<> remove_file(const std::string& path) {
  std::error_code error;
  // The standard remove sets no error for a file that does not exist, so removing the same object
  // or cell twice succeeds.
  std::filesystem::remove(path, error);
  if (error) return base::fail(fixture_error("cannot remove " + path));
  return {};
}

// A cell read through the store: its bytes, or nothing when the cell is absent.
base::Result<std::optional<base::Bytes>> current_cell(base::Result<base::Bytes> read) {
  if (read) return std::optional<base::Bytes>(std::move(*read));
  // Absence is an expected answer here: the callers turn it into a swap that expects an empty
  // cell. Other errors are passed on.
  if (read.error().kind == base::ErrorKind::Missing) return std::optional<base::Bytes>();
  return base::fail(std::move(read).error());
}

// The statement depends only on the revision's index, so the recipes of one revision differ by
// transaction ID alone. Index 4 gives INSERT INTO t VALUES(4).
base::Result<values::Recipe> fixture_recipe(std::string transaction_id, std::size_t index) {
  std::vector<values::RecipeStatement> statements;
  statements.push_back({"INSERT INTO t VALUES(" + std::to_string(index) + ")", {}});
  return values::validation_to_runtime(
      values::new_recipe(std::move(transaction_id), std::move(statements)),
      base::ErrorKind::InternalFailure);
}

// An empty result selects plain pieces and recipes wherever the view is passed on.
std::optional<values::EncryptionKeyView> view_of(const std::optional<FixtureKey>& key) {
  if (!key) return std::nullopt;
  return values::EncryptionKeyView(*key);
}

}  // namespace

void throw_fixture_error(const base::RuntimeError& error) {
  throw std::runtime_error(base::to_string(error));
}

// The sum is cut to one byte, so for seed 1 the key starts 42, 53, 64 and wraps from 251 at i = 19
// to 6 at i = 20. Because 37 is odd, two different seeds differ in every byte.
FixtureKey fixture_key(std::uint8_t seed) {
  FixtureKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(seed * 37 + i * 11 + 5);
  }
  return key;
}

// The pattern alone is not unique: revision 13 page 0 and revision 0 page 7 both add 91 to it. The
// header copied over its start is what gives each revision and page its own content, and so its
// own piece digest.
base::Bytes fixture_page(std::size_t revision, std::size_t page) {
  base::Bytes bytes(values::kPieceSize);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>((i * 31 + revision * 7 + page * 13) & 0xff);
  }
  const std::string header =
      "quorvel fixture page r=" + std::to_string(revision) + " p=" + std::to_string(page) + ";";
  std::copy(header.begin(), header.end(), bytes.begin());
  return bytes;
}

RemoteFixture::RemoteFixture(RemoteFixtureOptions options, std::unique_ptr<TempDir> dir,
                             std::shared_ptr<storage::FilesystemBucketStorage> store)
    : options_(std::move(options)), dir_(std::move(dir)), store_(std::move(store)) {}

// Members are destroyed in reverse order of declaration, so the fixture lets go of store_ before
// dir_.
RemoteFixture::~RemoteFixture() = default;

// Publishes with an in-memory head only and writes the cells at the end, so the head cell goes
// straight from absent to the last revision. A failed step returns its error and drops the fixture
// built so far.
base::Result<std::unique_ptr<RemoteFixture>> RemoteFixture::create(RemoteFixtureOptions options) {
  // Later code relies on these bounds: the rotation takes a remainder by pages, the chunk loop
  // advances by pieces_per_chunk, and the final head needs at least one revision.
  if (options.revisions == 0 || options.pages == 0 || options.pieces_per_chunk == 0 ||
      options.pieces_per_chunk > values::kMaxChunkPieces) {
    return base::fail(fixture_error("options are out of range"));
  }
  // The floor is a zero-based index: with 3 revisions, 2 is accepted and 3 is refused.
  if (options.floor && *options.floor >= options.revisions) {
    return base::fail(fixture_error("floor index is past the history"));
  }
  auto dir = std::make_unique<TempDir>();
  std::shared_ptr<platform::FileSystem> fs = platform::posix_file_system();
  if (!options.durable) fs = std::make_shared<NoSyncFileSystem>(std::move(fs));
  QV_ASSIGN_OR_RETURN(auto opened, storage::filesystem_bucket_open(dir->path() + "/bucket", fs));
  std::shared_ptr<storage::FilesystemBucketStorage> store(std::move(opened));
  std::unique_ptr<RemoteFixture> fixture(
      new RemoteFixture(std::move(options), std::move(dir), std::move(store)));
  // The options parameter was moved into the fixture just above, so from here on they must be read
  // from the fixture's copy.
  const RemoteFixtureOptions& opts = fixture->options_;

  for (std::size_t i = 0; i < opts.revisions; ++i) {
    // Each revision is the head for a while, with the proof publication gave it,
    // reaching down to the floor once the floor is at or below it.
    const bool last = i + 1 == opts.revisions;
    // Set before the revision is published, because put_proof reads floor_index_. With 5 revisions
    // and floor 2, the proofs cover 0, then 0 to 1, then 2, 2 to 3 and 2 to 4.
    if (opts.floor && *opts.floor == i) fixture->floor_index_ = i;
    RevisionShape shape;
    shape.move_head = true;
    // OmitFloor together with proof_per_revision ends in put_proof's error at index 0, whose chain
    // has one entry. It needs proof_per_revision off and a last revision above the floor.
    shape.proof = (last || opts.proof_per_revision) ? opts.proof : FixtureProof::None;
    QV_ASSIGN_OR_RETURN(std::size_t index, fixture->publish_revision(shape, /*write_cells=*/false));
    (void)index;
  }
  // The loop always publishes at least one revision that moves the head, so head_ holds a value
  // here.
  QV_TRY(fixture->set_head(*fixture->head_));
  if (fixture->floor_index_) QV_TRY(fixture->set_floor(*fixture->floor_index_));
  return fixture;
}

std::optional<values::EncryptionKeyView> RemoteFixture::key_view() const {
  return view_of(options_.key);
}

base::Result<std::size_t> RemoteFixture::publish(const RevisionShape& shape) {
  return publish_revision(shape, /*write_cells=*/true);
}

// Does the work for create and publish; write_cells decides whether a moved head reaches the store
// or only head_. A failure before the record is added to revisions_ leaves the objects already
// stored in the bucket, but the index stays free for the next call.
base::Result<std::size_t> RemoteFixture::publish_revision(const RevisionShape& shape,
                                                          bool write_cells) {
  const std::size_t index = revisions_.size();
  std::optional<std::size_t> parent_index;
  if (!shape.genesis) {
    if (shape.parent) {
      // A parent must already be published, so a parent index is always lower than its child's.
      // That is what makes the walk in ancestry_to end.
      if (*shape.parent >= index) return base::fail(fixture_error("parent index is unknown"));
      parent_index = shape.parent;
    } else if (!revisions_.empty()) {
      // The default parent is the head, not the newest revision. If the head is 2 and revision 3
      // is published without moving it, revision 4 also descends from 2, which makes a fork.
      parent_index = head_index_;
    }
  }
  std::optional<FixtureKey> sealing_key;
  // plaintext wins over both keys, and the shape's key wins over the fixture's.
  if (!shape.plaintext) sealing_key = shape.key ? shape.key : options_.key;
  const std::optional<values::EncryptionKeyView> key = view_of(sealing_key);

  // Pages: the parent's, with some rewritten; every page is new for a genesis
  // revision and for one sealed differently from its parent (a piece's name is its
  // plaintext digest, so one name cannot hold two envelopes).
  const PublishedRevision* parent = parent_index ? &revisions_[*parent_index] : nullptr;
  std::vector<std::size_t> changed;
  std::vector<base::Bytes> pages;
  std::vector<values::Digest> piece_digests;
  // Keys are compared as optionals, so going from plain to sealed or back counts as a change too.
  // In this branch shape.changed_pages is not consulted, since every page is rewritten.
  if (parent == nullptr || parent->key != sealing_key) {
    for (std::size_t p = 0; p < options_.pages; ++p) changed.push_back(p);
    if (options_.keep_pages) pages.resize(options_.pages);
    piece_digests.resize(options_.pages, values::digest_of_bytes({}));  // all replaced below
  } else {
    // The parent's own page list, without a repeated first chunk.
    if (options_.keep_pages) {
      pages.assign(parent->pages.begin(), parent->pages.begin() + options_.pages);
    }
    piece_digests.assign(parent->piece_digests.begin(),
                         parent->piece_digests.begin() + options_.pages);
    if (!shape.changed_pages.empty()) {
      changed = shape.changed_pages;
    } else {
      const std::size_t count = std::min(options_.changed_pages, options_.pages);
      for (std::size_t j = 0; j < count; ++j) {
        // The window moves on by count pages per revision and wraps. With 5 pages and 2 changed,
        // revision 1 rewrites pages 2 and 3, and revision 2 rewrites 4 and 0.
        changed.push_back((index * count + j) % options_.pages);
      }
    }
  }
  // A page that the shape names twice must be stored and listed once. The order also carries over
  // to the hot list below, so a wrapped 4, 0 becomes 0, 4.
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  for (std::size_t page : changed) {
    if (page >= options_.pages) return base::fail(fixture_error("changed page is past the end"));
    base::Bytes plaintext = fixture_page(index, page);
    // The name is taken from the plaintext before sealing, so it is the same for a plain and a
    // sealed envelope of one page.
    values::Digest digest = values::digest_of_bytes(plaintext);
    auto envelope = key ? values::seal_piece(*key, plaintext) : values::encode_plain_piece(plaintext);
    QV_ASSIGN_OR_RETURN(base::Bytes bytes, values::wire_to_runtime(std::move(envelope)));
    QV_TRY(put_object(values::BucketObjectKind::Piece, digest, bytes));
    if (options_.keep_pages) pages[page] = std::move(plaintext);
    piece_digests[page] = std::move(digest);
  }

  // Chunks of pieces_per_chunk digests, the manifest over them.
  values::Manifest manifest;
  std::vector<values::Digest> chunk_digests;
  // The last chunk may be short: 5 pieces at 2 per chunk give 0 to 1, 2 to 3 and 4 alone. As pages
  // is at least 1, there is always a first chunk for the repeat below.
  for (std::size_t start = 0; start < piece_digests.size(); start += options_.pieces_per_chunk) {
    const std::size_t end = std::min(piece_digests.size(), start + options_.pieces_per_chunk);
    std::vector<values::Digest> run(piece_digests.begin() + start, piece_digests.begin() + end);
    QV_ASSIGN_OR_RETURN(values::Chunk chunk,
                        values::wire_to_runtime(values::new_chunk(std::move(run))));
    values::Digest chunk_digest = values::chunk_content_digest(chunk);
    QV_TRY(put_object(values::BucketObjectKind::Chunk, chunk_digest, values::encode_chunk(chunk)));
    manifest.chunk_digests.push_back(chunk_digest);
    chunk_digests.push_back(std::move(chunk_digest));
  }
  // Only the manifest, the pages and the piece digests grow; no object is stored again and
  // chunk_digests stays distinct. With 3 pages and 2 per chunk, the manifest lists chunks 0, 1, 0
  // and the pages read 0, 1, 2, 0, 1, so entry i still names page i. This must precede the
  // manifest digest.
  if (shape.repeat_first_chunk) {
    manifest.chunk_digests.push_back(chunk_digests.front());
    const std::size_t first = std::min(piece_digests.size(), options_.pieces_per_chunk);
    for (std::size_t i = 0; i < first; ++i) {
      if (options_.keep_pages) pages.push_back(pages[i]);
      piece_digests.push_back(piece_digests[i]);
    }
  }
  values::Digest manifest_digest = values::manifest_content_digest(manifest);
  QV_TRY(put_object(values::BucketObjectKind::Manifest, manifest_digest,
                    values::encode_manifest(manifest)));

  // Recipes and the revision record.
  std::vector<std::string> transaction_ids = shape.transaction_ids;
  // IDs given by the caller are not compared with earlier ones, which is how a test gets a
  // repeated transaction ID into the history.
  if (transaction_ids.empty()) {
    for (std::size_t j = 0; j < options_.transactions; ++j) {
      // The counter runs across the whole fixture, not per revision. With 2 transactions, revision
      // 0 gets tx-0-0 and tx-0-1, and revision 1 gets tx-1-2 and tx-1-3.
      transaction_ids.push_back("tx-" + std::to_string(index) + "-" +
                                std::to_string(next_transaction_++));
    }
  }
  std::vector<values::Recipe> recipes;
  for (std::string& id : transaction_ids) {
    QV_ASSIGN_OR_RETURN(values::Recipe recipe, fixture_recipe(std::move(id), index));
    recipes.push_back(std::move(recipe));
  }
  // The pages rewritten by this revision become its hot pieces; for a genesis or rekeyed revision
  // that is every page.
  std::vector<std::uint64_t> hot(changed.begin(), changed.end());
  std::optional<values::Digest> parent_digest;
  // parent points into revisions_, so its digest is copied out now, before the push_back below may
  // move the elements.
  if (parent != nullptr) parent_digest = parent->digest;
  // The sequence number follows publication order, not the depth of the chain: a revision with
  // index 3 gets 4 even when its parent is revision 0.
  QV_ASSIGN_OR_RETURN(
      values::Revision record,
      values::wire_to_runtime(values::build_revision(
          parent_digest, manifest, std::string(kClientId),
          shape.engine_profile.value_or(options_.engine_profile), index + 1, std::move(recipes),
          std::move(hot), key)));
  QV_ASSIGN_OR_RETURN(base::Bytes bytes, values::wire_to_runtime(values::encode_revision(record)));
  values::Digest digest = values::digest_of_bytes(bytes);
  QV_TRY(put_object(values::BucketObjectKind::Revision, digest, bytes));
  // Must come before the proof: put_proof finds this revision by its index here and writes the
  // proof back into it.
  revisions_.push_back(PublishedRevision{
      .index = index,
      .parent_index = parent_index,
      .digest = digest,
      .record = std::move(record),
      .bytes = std::move(bytes),
      .manifest = std::move(manifest),
      .manifest_digest = std::move(manifest_digest),
      .chunk_digests = std::move(chunk_digests),
      .piece_digests = std::move(piece_digests),
      .pages = std::move(pages),
      .proof_digest = std::nullopt,
      .proof = std::nullopt,
      .key = sealing_key,
  });

  if (shape.move_head) {
    head_index_ = index;
    const FixtureProof mode = shape.proof.value_or(options_.proof);
    std::optional<values::Digest> proof;
    if (mode != FixtureProof::None) {
      QV_ASSIGN_OR_RETURN(proof, put_proof(index, mode));
    }
    // Epoch and state come from the previous head, and from the options only for the first one.
    // After bump_head_epoch raises 0 to 1, the next published head therefore carries 1.
    values::Head head{.revision = digest,
                      .epoch = head_ ? head_->epoch : options_.epoch,
                      .ancestry_proof = std::move(proof),
                      .state = head_ ? head_->state : options_.state};
    if (write_cells) {
      QV_TRY(set_head(head));
    } else {
      head_ = std::move(head);
    }
  }
  return index;
}

// Goes from index to its parents and includes the stop revision. On a straight history, 3 with
// stop 1 gives 3, 2, 1. A stop that is not among the ancestors is never met, so the walk runs on
// to the genesis revision.
std::vector<std::size_t> RemoteFixture::ancestry_to(std::size_t index,
                                                    std::optional<std::size_t> stop) const {
  std::vector<std::size_t> chain;  // newest first
  std::optional<std::size_t> current = index;
  while (current) {
    chain.push_back(*current);
    if (stop && *current == *stop) break;
    current = revisions_[*current].parent_index;
  }
  return chain;
}

// Follows the fixture's own record, so raw edits of the cell files do not change the answer.
std::vector<std::size_t> RemoteFixture::retained_indexes() const {
  return ancestry_to(head_index_, floor_index_);
}

// Stores a proof for a revision already in revisions_ and notes it there, replacing the one noted
// before. It depends on the floor at the time of the call; moving the floor later does not rewrite
// proofs.
base::Result<values::Digest> RemoteFixture::put_proof(std::size_t index, FixtureProof mode) {
  // As publication writes it: the retained revisions oldest first, from the floor
  // (or genesis) to this revision, after the parent of the oldest.
  std::vector<std::size_t> chain = ancestry_to(index, floor_index_);
  std::reverse(chain.begin(), chain.end());
  if (mode == FixtureProof::OmitFloor) {
    // Dropping the oldest of a single entry would leave an empty chain, and front() below needs at
    // least one.
    if (chain.size() < 2) return base::fail(fixture_error("no proof can omit the only revision"));
    chain.erase(chain.begin());
  }
  std::optional<values::Digest> predecessor;
  // Looked up after the possible erase, so it belongs to the oldest revision still listed. For
  // revisions 0 to 4 with floor 2, Retained lists 2, 3, 4 after 1, while OmitFloor lists 3, 4
  // after 2. A chain that starts at genesis has no predecessor.
  if (auto parent = revisions_[chain.front()].parent_index) {
    predecessor = revisions_[*parent].digest;
  }
  std::vector<values::Digest> digests;
  for (std::size_t i : chain) digests.push_back(revisions_[i].digest);
  QV_ASSIGN_OR_RETURN(values::AncestryProof proof,
                      values::wire_to_runtime(values::new_ancestry_proof(predecessor, digests)));
  base::Bytes bytes = values::encode_ancestry_proof(proof);
  values::Digest digest = values::digest_of_bytes(bytes);
  QV_TRY(put_object(values::BucketObjectKind::AncestryProof, digest, bytes));
  revisions_[index].proof_digest = digest;
  revisions_[index].proof = std::move(proof);
  return digest;
}

base::Result<> RemoteFixture::put_object(values::BucketObjectKind kind,
                                         const values::Digest& digest, base::ByteView bytes) {
  values::BucketKey key = values::bucket_object_key(kind, digest);
  QV_TRY(store_->put(key, bytes));
  // Recorded only once the store has accepted the object. emplace keeps an existing entry, so
  // content that comes up again is listed once.
  objects_.emplace(key.str(), kind);
  return {};
}

// --- keys and paths ----------------------------------------------------------

values::BucketKey RemoteFixture::revision_key(std::size_t index) const {
  // revision() uses at(), so an unknown index throws std::out_of_range here and in the key methods
  // below instead of returning an error.
  return values::bucket_object_key(values::BucketObjectKind::Revision, revision(index).digest);
}

values::BucketKey RemoteFixture::manifest_key(std::size_t index) const {
  return values::bucket_object_key(values::BucketObjectKind::Manifest,
                                   revision(index).manifest_digest);
}

std::vector<values::BucketKey> RemoteFixture::chunk_keys(std::size_t index) const {
  return values::bucket_object_keys(values::BucketObjectKind::Chunk,
                                    revision(index).chunk_digests);
}

std::vector<values::BucketKey> RemoteFixture::piece_keys(std::size_t index) const {
  // A repeated first chunk names its pieces twice, and the set reduces them to one key each. The
  // keys follow digest order, not page order.
  std::set<values::Digest> distinct(revision(index).piece_digests.begin(),
                                    revision(index).piece_digests.end());
  return values::bucket_object_keys(values::BucketObjectKind::Piece, distinct,
                                    [](const values::Digest& d) -> const values::Digest& {
                                      return d;
                                    });
}

std::optional<values::BucketKey> RemoteFixture::proof_key(std::size_t index) const {
  const auto& digest = revision(index).proof_digest;
  if (!digest) return std::nullopt;
  return values::bucket_object_key(values::BucketObjectKind::AncestryProof, *digest);
}

// An object name without a shard lies directly in the objects directory; otherwise the shard is a
// subdirectory. The layout comes from the store's own naming function, so the damage methods reach
// the file the store uses.
std::string RemoteFixture::object_path(const values::BucketKey& key) const {
  storage::BucketObjectName name = storage::filesystem_bucket_object_name(key.text());
  std::string path = store_->objects_path() + "/";
  if (!name.shard.empty()) path += name.shard + "/";
  return path + name.file;
}

std::string RemoteFixture::head_cell_path() const { return store_->cells_path() + "/head"; }
std::string RemoteFixture::floor_cell_path() const { return store_->cells_path() + "/floor"; }

// --- damage ------------------------------------------------------------------

base::Result<base::Bytes> RemoteFixture::read_object(const values::BucketKey& key) const {
  return read_file(object_path(key));
}

base::Result<> RemoteFixture::write_object(const values::BucketKey& key,
                                           base::ByteView bytes) const {
  return write_file(object_path(key), bytes);
}

// Reads the whole object, changes one byte and writes it all back. Flipping again with the same
// mask restores it (0x41 with mask 0x01 becomes 0x40, then 0x41), and a mask of 0 changes nothing.
base::Result<> RemoteFixture::flip_byte(const values::BucketKey& key, std::size_t offset,
                                        std::uint8_t mask) const {
  QV_ASSIGN_OR_RETURN(base::Bytes bytes, read_object(key));
  if (offset >= bytes.size()) return base::fail(fixture_error("offset is past the object"));
  bytes[offset] ^= mask;
  return write_object(key, bytes);
}

// Writing the value the byte already has leaves the object intact, so a test that needs damage
// must pick another value or use flip_byte.
base::Result<> RemoteFixture::set_byte(const values::BucketKey& key, std::size_t offset,
                                       std::uint8_t value) const {
  QV_ASSIGN_OR_RETURN(base::Bytes bytes, read_object(key));
  if (offset >= bytes.size()) return base::fail(fixture_error("offset is past the object"));
  bytes[offset] = value;
  return write_object(key, bytes);
}

// objects_ is left as it is, so objects() goes on listing the deleted key.
base::Result<> RemoteFixture::delete_object(const values::BucketKey& key) const {
  return remove_file(object_path(key));
}

// Swaps against whatever the cell holds now, not against head_, so it also works after
// set_head_bytes or remove_head. The swap is refused only if the cell changes between the read and
// the swap.
base::Result<> RemoteFixture::set_head(const values::Head& head) {
  QV_ASSIGN_OR_RETURN(base::Bytes bytes, values::wire_to_runtime(values::encode_head(head)));
  QV_ASSIGN_OR_RETURN(std::optional<base::Bytes> current, current_cell(store_->head_get()));
  std::optional<base::ByteView> expected;
  if (current) expected = base::ByteView(*current);
  QV_ASSIGN_OR_RETURN(bool swapped, store_->head_swap(expected, bytes));
  if (!swapped) return base::fail(fixture_error("head cell moved under the fixture"));
  head_ = head;
  for (const PublishedRevision& revision : revisions_) {
    if (revision.digest == head.revision) head_index_ = revision.index;
  }
  return {};
}

base::Result<> RemoteFixture::set_head_to(std::size_t index) {
  if (index >= revisions_.size()) return base::fail(fixture_error("head index is unknown"));
  // A revision published without a proof, as with proof_per_revision off, gets one now, reaching
  // to the present floor. A proof noted earlier is reused unchanged, even if the floor has moved
  // since.
  if (!revisions_[index].proof_digest && options_.proof != FixtureProof::None) {
    QV_TRY(put_proof(index, options_.proof));
  }
  // The local variable hides the method of the same name inside its own initializer, hence this->.
  values::Head head = this->head();
  head.revision = revisions_[index].digest;
  head.ancestry_proof = revisions_[index].proof_digest;
  return set_head(head);
}

// head(), head_index() and later publications keep using the last head written through set_head.
base::Result<> RemoteFixture::set_head_bytes(base::ByteView bytes) {
  return write_file(head_cell_path(), bytes);
}

base::Result<> RemoteFixture::remove_head() { return remove_file(head_cell_path()); }

// The revision need not be an ancestor of the head, which is how a floor off the head's ancestry
// is made.
base::Result<> RemoteFixture::set_floor(std::size_t index) {
  if (index >= revisions_.size()) return base::fail(fixture_error("floor index is unknown"));
  QV_TRY(set_floor_digest(revisions_[index].digest));
  floor_index_ = index;
  return {};
}

base::Result<> RemoteFixture::set_floor_digest(const values::Digest& digest) {
  base::Bytes bytes = values::encode_floor(digest);
  QV_ASSIGN_OR_RETURN(std::optional<base::Bytes> current, current_cell(store_->floor_get()));
  std::optional<base::ByteView> expected;
  if (current) expected = base::ByteView(*current);
  QV_ASSIGN_OR_RETURN(bool swapped, store_->floor_swap(expected, bytes));
  if (!swapped) return base::fail(fixture_error("floor cell moved under the fixture"));
  // A digest that matches no published revision leaves the index unset, and the retained chain
  // then reaches down to genesis.
  floor_index_.reset();
  for (const PublishedRevision& revision : revisions_) {
    if (revision.digest == digest) floor_index_ = revision.index;
  }
  return {};
}

// floor_index_ is not touched, so retained_indexes and new proofs still stop at the earlier floor.
base::Result<> RemoteFixture::set_floor_bytes(base::ByteView bytes) {
  return write_file(floor_cell_path(), bytes);
}

base::Result<> RemoteFixture::remove_floor() {
  // Without the index, proofs made from now on start at genesis again.
  floor_index_.reset();
  return remove_file(floor_cell_path());
}

base::Result<> RemoteFixture::bump_head_epoch() {
  values::Head head = this->head();
  head.epoch += 1;
  return set_head(head);
}

// Builds the records in memory and stores nothing. Apart from the parent and the single recipe,
// they take their contents from the base revision, including its sequence number and hot pieces.
base::Result<std::pair<FabricatedRevision, FabricatedRevision>> RemoteFixture::cyclic_pair(
    std::size_t index) const {
  const PublishedRevision& base = revision(index);
  // Fixed texts are hashed to get the two names, so each call yields the same pair of digests.
  const values::Digest a = values::digest_of_bytes(base::as_bytes("fixture cycle a"));
  const values::Digest b = values::digest_of_bytes(base::as_bytes("fixture cycle b"));
  auto make = [&](const values::Digest& parent,
                  std::string transaction_id) -> base::Result<values::Revision> {
    QV_ASSIGN_OR_RETURN(values::Recipe recipe, fixture_recipe(std::move(transaction_id), index));
    std::vector<values::Recipe> recipes;
    recipes.push_back(std::move(recipe));
    return values::wire_to_runtime(values::build_revision(
        parent, base.manifest, std::string(kClientId), base.record.engine_profile(),
        base.record.seq(), std::move(recipes), base.record.hot_pieces(), view_of(base.key)));
  };
  // The parents are crossed: the record returned under a names b, and the one returned under b
  // names a.
  QV_ASSIGN_OR_RETURN(values::Revision first, make(b, "cycle-a"));
  QV_ASSIGN_OR_RETURN(values::Revision second, make(a, "cycle-b"));
  return std::pair{FabricatedRevision{a, std::move(first)}, FabricatedRevision{b, std::move(second)}};
}

}  // namespace quorvel::testing
