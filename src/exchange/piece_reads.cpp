// Piece reads of pinned retained revisions; see piece_reads.h.
#include "exchange/piece_reads.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/out_of_memory.h"
#include "values/parallel_runs.h"
#include "values/piece_codec.h"
#include "values/wire_error.h"

namespace quorvel::exchange {
namespace {

// Single and batch reads both open their envelopes here, so a page passes the same checks
// whichever way it was fetched.
base::Result<base::Bytes> open_piece_bytes(const PreparedPieceRequest& request,
                                           base::ByteView envelope,
                                           const std::optional<EncryptionKey>& key) {
  return open_stored_piece(request.digest, envelope, key);
}

// The shared steps of both batch forms: one revision per batch, one read, the
// classification of a missing piece, the count check, then every page opened.
base::Result<std::vector<base::Bytes>> read_pieces_of_one_revision(
    RemoteReader& reader, std::span<const PreparedPieceRequest> requests,
    const std::function<base::Result<std::vector<base::Bytes>>()>& read,
    std::string_view omitted_message) {
  // Returns before the first use of front(), which needs at least one request, and without calling
  // the reader.
  if (requests.empty()) return std::vector<base::Bytes>();
  // A missing piece is classified through the first request alone. With mixed revisions, the
  // retention check could run against a revision the missing piece does not belong to.
  for (const PreparedPieceRequest& request : requests) {
    if (request.revision != requests.front().revision) {
      return base::fail(base::ErrorKind::ContractViolation,
                        "one immutable batch must use one pinned revision");
    }
  }
  base::Result<std::vector<base::Bytes>> envelopes = read();
  if (!envelopes) {
    // Only Missing has a second meaning worth a further check; other read errors pass unchanged.
    if (envelopes.error().kind != base::ErrorKind::Missing) {
      return base::fail(std::move(envelopes).error());
    }
    // The first request can stand for whichever piece was missing, since they all share its
    // revision.
    return base::fail(classify_missing_piece(reader, requests.front(), envelopes.error()));
  }
  // Envelopes are matched to requests by position, and the tasks below index them without a bounds
  // check.
  if (envelopes->size() != requests.size()) {
    return base::fail(base::ErrorKind::InternalFailure, std::string(omitted_message));
  }
  // Each page is decompressed (and opened) and checked against its digest; a batch
  // of several is spread over threads. The first failure in request order wins.
  std::vector<std::optional<base::Result<base::Bytes>>> opened(requests.size());
  // Three requests are opened by one worker; from four on, the count comes from
  // record_worker_count().
  const std::size_t workers = requests.size() < 4 ? 1 : values::record_worker_count();
  // Task i touches only slot i of both vectors, and neither is resized meanwhile, so the tasks
  // need no lock.
  values::run_parallel(requests.size(), workers, [&](std::size_t i) {
    opened[i].emplace(open_piece_bytes(requests[i], (*envelopes)[i], reader.key()));
    // Gives up the envelope's buffer as soon as its page is open, so a large batch does not hold
    // all envelopes and all pages until the end.
    base::Bytes().swap((*envelopes)[i]);
  });
  std::vector<base::Bytes> pages;
  pages.reserve(requests.size());
  // If requests 2 and 5 both fail, the error of 2 is returned, whichever finished first. Each slot
  // must have been filled by its task, because an empty optional is dereferenced unchecked.
  for (std::optional<base::Result<base::Bytes>>& page : opened) {
    if (!*page) return base::fail(std::move(*page).error());
    pages.push_back(std::move(**page));
  }
  return pages;
}

}  // namespace

base::Result<base::Bytes> open_stored_piece(const values::Digest& digest, base::ByteView envelope,
                                           const std::optional<EncryptionKey>& key) {
  // Without memory for the page, zstd's context or the cipher, the piece is not
  // opened: out of memory, never a verdict on the stored bytes.
  std::optional<values::WireResult<base::Bytes>> attempt;
  // The result leaves the lambda through the optional. If the lambda does not run to its end,
  // QV_TRY returns first, so the dereference below finds a value.
  QV_TRY(base::out_of_memory_as_error([&]() -> base::Result<> {
    attempt.emplace(values::open_piece(digest.text(), envelope, key_view(key)));
    return {};
  }));
  values::WireResult<base::Bytes>& opened = *attempt;
  if (opened) return std::move(*opened);
  if (opened.error().kind() == values::WireErrorKind::UnsupportedFormat) {
    // Every piece reached here is listed by a chunk record of format 2 that was
    // checked against its digest, and that format's pieces are envelopes of
    // version 2: another version byte is damage, not a newer format.
    return base::fail(base::ErrorKind::WrongKeyOrCorrupt,
                      "piece " + std::string(digest.text()) + " is damaged: its envelope version byte is " +
                          std::to_string(opened.error().format_version()) +
                          " where its format-2 chunk requires 2");
  }
  // Other wire errors take the usual conversion; only the version error is reworded above.
  return base::fail(values::wire_error_to_runtime(opened.error()));
}

// Resolves the index and digest pairs against the snapshot's pinned page list, then ties each
// result to the snapshot's revision. No bucket is involved, so a request can be prepared well
// before its piece is read.
base::Result<std::vector<PreparedPieceRequest>> prepare_piece_requests(
    const RetainedRevisionSnapshot& snapshot, std::span<const values::PieceRequest> pairs) {
  QV_ASSIGN_OR_RETURN(std::vector<values::ResolvedPieceRequest> resolved,
                      values::resolve_pinned_piece_requests(snapshot.piece_digests, pairs));
  std::vector<PreparedPieceRequest> requests;
  requests.reserve(resolved.size());
  for (values::ResolvedPieceRequest& one : resolved) {
    // The revision is copied into each request, so requests from one call pass the one-revision
    // check of the batch reads.
    requests.push_back(PreparedPieceRequest{std::move(one.key), snapshot.revision,
                                            std::move(one.pinned), std::move(one.digest),
                                            one.index});
  }
  return requests;
}

// Wraps the pair as a batch of one, so a single read is resolved by the same rules as many. The
// span points at a local and is valid only during the call.
base::Result<PreparedPieceRequest> prepare_single_piece_request(
    const RetainedRevisionSnapshot& snapshot, std::uint64_t index, const values::Digest& digest) {
  const values::PieceRequest pair{index, digest};
  QV_ASSIGN_OR_RETURN(std::vector<PreparedPieceRequest> requests,
                      prepare_piece_requests(snapshot, std::span(&pair, 1)));
  // Guards front() below, which must not be called on an empty vector.
  if (requests.empty()) {
    return base::fail(base::ErrorKind::InternalFailure, "single prepared piece request was omitted");
  }
  return std::move(requests.front());
}

// Needs only a bucket and a key, so a Missing error comes back as it is; read_retained_piece,
// which has the reader, classifies it.
base::Result<base::Bytes> read_and_open_piece(storage::BucketStorageAdapter& bucket,
                                              const std::optional<EncryptionKey>& key,
                                              const PreparedPieceRequest& request) {
  QV_ASSIGN_OR_RETURN(base::Bytes envelope, bucket.get(request.key));
  return open_piece_bytes(request, envelope, key);
}

// Decides what an absent piece means by checking retention after the failed read. If that check
// fails, its error is returned; if the revision is still retained, its piece should be there and
// the absence is an integrity error. Each path returns an error, so callers can pass the result
// straight to fail.
base::RuntimeError classify_missing_piece(RemoteReader& reader, const PreparedPieceRequest& request,
                                          const base::RuntimeError& error) {
  // Another kind of error says nothing about absence, so it is refused before the retention check
  // can turn it into an integrity error.
  if (error.kind != base::ErrorKind::Missing) {
    return base::make_error(base::ErrorKind::ContractViolation,
                            "missing-piece classification requires a Missing error");
  }
  base::Result<RetainedRevisionRef> retained = check_revision_retained(reader, request.revision);
  if (!retained) return std::move(retained).error();
  return base::make_error(base::ErrorKind::Integrity, "retained revision piece is missing");
}

// Runs the whole path for one page: snapshot, request, read, and classification if the piece is
// missing. The snapshot is asked for on each call, so callers with many pages can prepare them
// from one snapshot and use a batch form.
base::Result<base::Bytes> read_retained_piece(RemoteReader& reader, const values::Digest& revision,
                                              std::uint64_t index, const values::Digest& digest) {
  QV_ASSIGN_OR_RETURN(RetainedRevisionSnapshot snapshot,
                      read_retained_revision_snapshot(reader, revision));
  QV_ASSIGN_OR_RETURN(PreparedPieceRequest request,
                      prepare_single_piece_request(snapshot, index, digest));
  base::Result<base::Bytes> page = read_and_open_piece(reader.bucket(), reader.key(), request);
  if (!page && page.error().kind == base::ErrorKind::Missing) {
    return base::fail(classify_missing_piece(reader, request, page.error()));
  }
  return page;
}

// Supplies only the fetch, through the given executor; the shared helper does the checks and the
// opening. The lambda captures by reference, which holds because the helper calls it before
// returning.
base::Result<std::vector<base::Bytes>> read_pinned_revision_pieces(
    RemoteReader& reader, std::span<const PreparedPieceRequest> requests,
    transfer::ImmutableReadExecutor& executor) {
  return read_pieces_of_one_revision(
      reader, requests,
      [&]() {
        std::vector<values::BucketKey> keys;
        keys.reserve(requests.size());
        // Keys keep the request order, since each result is paired with its request by position.
        for (const PreparedPieceRequest& request : requests) keys.push_back(request.key);
        return executor.read_batch(keys);
      },
      "immutable read service omitted a prepared result");
}

// Differs from the executor form only in the fetch: the reader's own batch reader is used, and it
// takes the bucket and the keys as strings.
base::Result<std::vector<base::Bytes>> read_pinned_revision_pieces_with_reader(
    RemoteReader& reader, std::span<const PreparedPieceRequest> requests) {
  return read_pieces_of_one_revision(
      reader, requests,
      [&]() {
        std::vector<std::string> names;
        names.reserve(requests.size());
        for (const PreparedPieceRequest& request : requests) names.push_back(request.key.str());
        return reader.batch_reader().read_batch(reader.bucket(), names);
      },
      "immutable batch reader omitted a prepared result");
}

}  // namespace quorvel::exchange
