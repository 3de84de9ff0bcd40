// Key-rotation test support; see remote_rotation_support.h.
#include "support/remote_rotation_support.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "support/no_sync_fs.h"
#include "support/remote_object_put.h"
#include "values/ancestry_proof.h"
#include "values/bucket_keys.h"
#include "values/bucket_records.h"
#include "values/revision.h"
#include "values/wire_error.h"

namespace quorvel::testing {
namespace {

using values::BucketObjectKind;

}  // namespace

// A failed open returns its error, and the half-built scratch object is destroyed with its
// unique_ptr.
base::Result<std::unique_ptr<ScratchBucket>> ScratchBucket::create() {
  std::unique_ptr<ScratchBucket> scratch(new ScratchBucket());
  auto fs = std::make_shared<NoSyncFileSystem>(platform::posix_file_system());
  QV_ASSIGN_OR_RETURN(auto opened, storage::filesystem_bucket_open(scratch->root(), fs));
  scratch->store_ = std::move(opened);
  return scratch;
}

// Builds a one-revision history by hand, bottom up: pieces, chunks, manifest, revision, ancestry
// proof, then the head. Each record names the digests of those before it, and the head goes last
// so that it never points at an object not yet stored. The first failure returns at once and
// leaves the objects already put in the bucket. Returns the revision's digest.
base::Result<values::Digest> publish_source_image(storage::BucketStorageAdapter& bucket,
                                                  const std::vector<base::Bytes>& pages,
                                                  std::optional<values::EncryptionKey> key,
                                                  values::EngineProfile engine_profile,
                                                  std::vector<std::uint64_t> hot_pieces) {
  std::optional<values::EncryptionKeyView> view;
  // The view is made from the by-value parameter, which lives until the function returns.
  if (key) view = values::EncryptionKeyView(*key);
  std::vector<values::Digest> digests;
  for (const base::Bytes& page : pages) {
    // The digest is taken over the plain page, not the envelope, so a page gets the same key
    // whether it is sealed or stored plain.
    values::Digest digest = values::digest_of_bytes(page);
    QV_ASSIGN_OR_RETURN(base::Bytes envelope,
                        values::wire_to_runtime(view ? values::seal_piece(*view, page)
                                                     : values::encode_plain_piece(page)));
    QV_TRY(put_object(bucket, BucketObjectKind::Piece, digest, envelope));
    digests.push_back(std::move(digest));
  }
  values::ChunkedPieces chunked = values::chunk_digest_list(digests);
  // chunks and chunk_digests run in parallel: entry i of one is the key digest of entry i of the
  // other.
  for (std::size_t i = 0; i < chunked.chunks.size(); ++i) {
    QV_TRY(put_object(bucket, BucketObjectKind::Chunk, chunked.chunk_digests[i],
               values::encode_chunk(chunked.chunks[i])));
  }
  values::Manifest manifest{chunked.chunk_digests};
  base::Bytes manifest_bytes = values::encode_manifest(manifest);
  QV_TRY(put_object(bucket, BucketObjectKind::Manifest, values::digest_of_bytes(manifest_bytes),
             manifest_bytes));
  QV_ASSIGN_OR_RETURN(values::Revision revision,
                      values::wire_to_runtime(values::build_revision(
                          std::nullopt, manifest, "image-client", engine_profile, 1, {},
                          std::move(hot_pieces), view)));
  QV_ASSIGN_OR_RETURN(base::Bytes revision_bytes,
                      values::wire_to_runtime(values::encode_revision(revision)));
  // Hashes the encoded bytes, so this one value is the object's key, the proof's entry, the head's
  // target and the result.
  values::Digest digest = values::digest_of_bytes(revision_bytes);
  QV_TRY(put_object(bucket, BucketObjectKind::Revision, digest, revision_bytes));
  QV_ASSIGN_OR_RETURN(values::AncestryProof proof,
                      values::wire_to_runtime(values::new_ancestry_proof(
                          std::nullopt, std::vector<values::Digest>{digest})));
  base::Bytes proof_bytes = values::encode_ancestry_proof(proof);
  values::Digest proof_digest = values::digest_of_bytes(proof_bytes);
  QV_TRY(put_object(bucket, BucketObjectKind::AncestryProof, proof_digest, proof_bytes));
  QV_ASSIGN_OR_RETURN(base::Bytes head, values::wire_to_runtime(values::encode_head(
                                            values::Head{.revision = digest,
                                                         .epoch = 0,
                                                         .ancestry_proof = proof_digest,
                                                         .state = values::HeadState::Open})));
  // Expecting no head makes this work only on a bucket without one, so an existing history isn't
  // replaced.
  QV_ASSIGN_OR_RETURN(bool swapped, bucket.head_swap(std::nullopt, head));
  if (!swapped) {
    return base::fail(base::ErrorKind::InternalFailure, "source image bucket already has a head");
  }
  return digest;
}

base::Result<> HookBucket::put(const values::BucketKey& key, base::ByteView bytes) {
  // Runs before the bytes are stored, so the hook sees the bucket without this put.
  if (before_put) before_put(key);
  return ForwardingBucket::put(key, bytes);
}

base::Result<bool> HookBucket::head_swap(std::optional<base::ByteView> expected,
                                         base::ByteView new_bytes) {
  // Runs before the compare, so a head moved by this hook can make the expected bytes stale and
  // the swap lose.
  if (before_head_swap) before_head_swap();
  base::Result<bool> swapped = ForwardingBucket::head_swap(expected, new_bytes);
  // Called for a lost swap as well, with false; a swap that ended in an error skips it.
  if (after_head_swap && swapped) after_head_swap(*swapped);
  return swapped;
}

// Checks that every listed piece opens under key and answers how many there were. The first piece
// that can't be read or opened ends the check with its error, so a count means all of them passed;
// a bucket without pieces gives 0.
base::Result<std::uint64_t> open_target_pieces(storage::BucketStorageAdapter& bucket,
                                               const values::EncryptionKey& key) {
  QV_ASSIGN_OR_RETURN(values::BucketKeyPrefix prefix,
                      values::validation_to_runtime(values::parse_bucket_key_prefix("pieces/"),
                                                    base::ErrorKind::InternalFailure));
  QV_ASSIGN_OR_RETURN(std::vector<values::BucketKey> keys, bucket.list(prefix));
  for (const values::BucketKey& name : keys) {
    QV_ASSIGN_OR_RETURN(base::Bytes envelope, bucket.get(name));
    // Cuts the prefix off to get the digest the piece is opened against: "pieces/ab12" becomes
    // "ab12".
    const std::string digest = name.str().substr(std::string("pieces/").size());
    QV_TRY(values::wire_to_runtime(
        values::open_piece(digest, envelope, values::EncryptionKeyView(key))));
  }
  return keys.size();
}

// Maps each regular file's path relative to root to the SHA-256 of its contents, so two maps
// compare equal when the same files hold the same bytes, whatever the walk order. Directories get
// no entry, so an added empty one doesn't show. A root that doesn't exist makes the iterator
// throw.
std::map<std::string, std::string> hash_tree(const std::string& root) {
  std::map<std::string, std::string> hashes;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    base::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    hashes[std::filesystem::relative(entry.path(), root).string()] = values::sha256_hex(bytes);
  }
  return hashes;
}

}  // namespace quorvel::testing
