// Reads of the pages (pieces) of a pinned retained revision, one at a time for sparse
// reads and prefetch workers, or in batches for the rebase stage and key rotation.
// A piece object "pieces/<digest>" holds the piece envelope of the page whose
// plaintext hashes to <digest>; every page is opened with the piece codec against
// that digest and the reader's key. An absent piece is classified: integrity_error
// "retained revision piece is missing" while its revision is retained, the retained
// check's error (typically history_retired) once it is not.
//
// Runs on the caller's thread; batch reads fan out to worker threads and return when
// they are done. Requests are plain values any thread may hold.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "exchange/remote_reader.h"
#include "exchange/retained_reads.h"
#include "storage/bucket_storage.h"
#include "transfer/immutable_read_service.h"
#include "values/bucket_keys.h"
#include "values/domain.h"

namespace quorvel::exchange {

// One page to fetch from a pinned revision.
struct PreparedPieceRequest {
  values::BucketKey key;                 // "pieces/<digest>"
  values::Digest revision;               // the pinned revision the request belongs to
  values::PinnedPieceList pinned;        // that revision's page list, kept alive
  values::Digest digest;                 // the page's expected plaintext digest
  std::uint64_t index = 0;               // the page index
};

// One request per (index, expected digest) pair, in order, checked against the
// pinned page list; the first bad pair fails the call with contract_violation "piece
// index is outside the pinned revision" or "piece digest disagrees with the pinned
// revision".
base::Result<std::vector<PreparedPieceRequest>> prepare_piece_requests(
    const RetainedRevisionSnapshot& snapshot, std::span<const values::PieceRequest> pairs);

// prepare_piece_requests for one pair; internal_failure "single prepared piece
// request was omitted" should it produce nothing.
base::Result<PreparedPieceRequest> prepare_single_piece_request(
    const RetainedRevisionSnapshot& snapshot, std::uint64_t index, const values::Digest& digest);

// Opens a piece envelope fetched from the bucket (values::open_piece, errors
// converted). A version byte other than 2 is reported as damage naming the piece,
// wrong_key_or_corrupt "piece <digest> is damaged: its envelope version byte is N
// where its format-2 chunk requires 2": the piece was reached through a format-2
// chunk, whose pieces are all version-2 envelopes.
base::Result<base::Bytes> open_stored_piece(const values::Digest& digest, base::ByteView envelope,
                                           const std::optional<EncryptionKey>& key);

// The page's 65,536 plaintext bytes: the object fetched (bucket errors, missing
// included, unchanged) and opened against the request's digest and the key.
base::Result<base::Bytes> read_and_open_piece(storage::BucketStorageAdapter& bucket,
                                              const std::optional<EncryptionKey>& key,
                                              const PreparedPieceRequest& request);

// The error that a missing piece of the request stands for (see above). An error of
// another kind is refused with contract_violation "missing-piece classification
// requires a Missing error".
base::RuntimeError classify_missing_piece(RemoteReader& reader, const PreparedPieceRequest& request,
                                          const base::RuntimeError& error);

// The page of a retained revision in one call: its page view, the request, the read,
// and the classification of a missing piece.
base::Result<base::Bytes> read_retained_piece(RemoteReader& reader, const values::Digest& revision,
                                              std::uint64_t index, const values::Digest& digest);

// The pages of requests that all belong to one pinned revision (else
// contract_violation "one immutable batch must use one pinned revision", before any
// read), read with one read_batch of the caller's executor, in request order. No
// requests read nothing. internal_failure "immutable read service omitted a prepared
// result" when the executor answers a different count.
base::Result<std::vector<base::Bytes>> read_pinned_revision_pieces(
    RemoteReader& reader, std::span<const PreparedPieceRequest> requests,
    transfer::ImmutableReadExecutor& executor);

// The same with the reader's own batch reader on the reader's bucket; a different
// count fails with internal_failure "immutable batch reader omitted a prepared result".
base::Result<std::vector<base::Bytes>> read_pinned_revision_pieces_with_reader(
    RemoteReader& reader, std::span<const PreparedPieceRequest> requests);

}  // namespace quorvel::exchange
