// Garbage collection of a bucket under the retention policy.
//
// The bucket only grows: every publication adds immutable objects and moves the head.
// A collection shortens the retained history to the newest keep_last revisions,
// moves the floor cell to the oldest kept revision and deletes every object under
// "chunks/", "manifests/", "pieces/", "proofs/" and "revisions/" that the kept
// revisions no longer reach.
//
// It runs under a cleaning tenure held in the head cell: the collector first swaps
// the head to the same head in state cleaning (publishers and readers stand off such
// a head), and at the end swaps it back to open with the epoch raised by one. Every
// exclusion comes from compare-and-swaps on the two cells and from re-reading the
// head before the floor swap and before each batch of deletions, so collectors and
// publishers in other processes are safe against each other.
//
// The tenure is bounded in time (cleaning_tenure.h): a collector past its bound
// deletes nothing more, hands the head back and reports deferred; a client that has
// seen the same cleaning head for the longer takeover time reopens it. A head left in
// state cleaning by a collector that died is so taken over by the next client that
// meets it long enough, collect_bucket included; collect_bucket with
// recover_abandoned reopens it at once, which must only be asked for when the
// collector is known to be dead (a live collector could still be deleting).
//
// Threads: a collection runs on the calling thread; only its batch reads fan out to
// the reader's transfer threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/result.h"
#include "exchange/remote_reader.h"
#include "storage/bucket_storage.h"
#include "values/bucket_records.h"
#include "values/domain.h"

namespace quorvel::exchange {

// The retention policy of an exchange: keep_last is the exchange options' retention
// target, collect_at its retention high watermark.
struct RetentionPolicy {
  std::uint64_t keep_last = 0;
  std::uint64_t collect_at = 0;
};

// What a retention decision asks for.
struct NoCollection {};
struct CollectKeepLast {
  std::uint64_t keep_last = 0;
};
using RetentionDecision = std::variant<NoCollection, CollectKeepLast>;

// A count below collect_at: NoCollection. Otherwise CollectKeepLast, unless keep_last
// is 0: contract_violation "collection keep_last must be positive".
base::Result<RetentionDecision> decide(const RetentionPolicy& policy,
                                       std::uint64_t retained_revision_count);

// The result of one collection.
struct CollectionReport {
  std::optional<values::Digest> floor_before;  // the floor read at the start
  std::optional<values::Digest> floor_after;   // the new floor once chosen, else floor_before
  std::uint64_t head_epoch = 0;                // the head epoch when the collection stopped
  std::uint64_t retained_objects = 0;          // keys in the kept set; 0 without one
  std::uint64_t deleted_objects = 0;           // objects this collection deleted
  bool deferred = false;                       // did not run to its end; run again
  bool operator==(const CollectionReport&) const = default;
};

// Collects the reader's bucket keeping the newest keep_last revisions (see the file
// comment). With recover_abandoned it collects nothing: a head in a cleaning tenure
// is reopened with its epoch raised and the report is deferred. A collection that
// stops early (cells that do not settle in five reads, a lost claim, a head or floor
// moved by someone else, a tenure its head reads could not confirm) reports
// deferred; it never returns a report while its own tenure is left on the head: after
// a lost floor swap it hands the head back (reopened), and a tenure it cannot confirm
// it ends by a swap from its cleaning bytes, which only succeeds while the head is
// still its own. Failures: contract_violation "keep_last must be positive";
// integrity_error "head epoch is exhausted" for a head at kMaxHeadEpoch, before the
// claim (it could never be reopened); integrity_error for damaged or inconsistent
// history; unavailable "collection could not confirm its cleaning tenure: ..." when
// neither a read nor that swap settles the tenure; the bucket's and batch reader's
// errors unchanged. An error after the cleaning claim first tries once more to
// reopen the head, and when that fails too its message ends with
// kTenureMayRemainNote.
//
// Without recover_abandoned, a head in a cleaning tenure goes to meet_cleaning_head:
// while the tenure is younger than the takeover time the report is deferred and
// `tenure_refusal` (when given) receives the refusal's message; once it is older the
// head is reopened and the collection runs on the reopened head (a second cleaning
// head met after that is reported deferred). A collector that reaches its tenure's
// bound stops, hands the head back and reports deferred with what it did.
inline constexpr std::string_view kTenureMayRemainNote =
    "; the head may still be in this collection's cleaning tenure";
base::Result<CollectionReport> collect_bucket(RemoteReader& reader, std::uint64_t keep_last,
                                              bool recover_abandoned,
                                              std::string* tenure_refusal = nullptr);

// The head epoch after which no reopen can follow: the head record holds at most
// 2^63 - 1.
inline constexpr std::uint64_t kMaxHeadEpoch = (std::uint64_t{1} << 63) - 1;

// The same head with state open and epoch + 1, swapped in from `expected` by
// compare-and-swap. Returns whether the swap took place and the new epoch (also when
// it did not). An epoch of kMaxHeadEpoch fails with integrity_error "head epoch is
// exhausted" before anything is written.
struct ReopenResult {
  bool swapped = false;
  std::uint64_t new_epoch = 0;
  bool operator==(const ReopenResult&) const = default;
};
base::Result<ReopenResult> reopen_head(storage::BucketStorageAdapter& bucket,
                                       const base::Bytes& expected, const values::Head& head);

}  // namespace quorvel::exchange
