// Loading, migrating, trimming and discarding quarantine records and tombstones.
#include "branch/quarantine.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "branch/branch_mutation.h"
#include "branch/branch_names.h"
#include "branch/branch_records.h"
#include "branch/branch_store_support.h"

namespace quorvel::branch {

namespace {

using base::ErrorKind;

// The transaction ID of a record the branch holds (checked when it was loaded).
base::Result<values::TransactionId> record_transaction_id(const QuarantineRecord& record) {
  // Loading already matched this text against a parsed record name, so a failure here points at
  // the in-memory state; hence InternalFailure and not the Integrity used for stored data.
  auto id = values::parse_transaction_id(record.transaction_id());
  if (!id) return base::fail(ErrorKind::InternalFailure, "quarantine transaction ID is invalid");
  return std::move(*id);
}

}  // namespace

// Builds the list in a local vector and assigns it only once every record has passed, so a failure
// keeps the branch's previous list. It has to run before branch_load_quarantine_tombstones, which
// reads quarantine_records both to migrate and to find the next sequence.
base::Result<> branch_load_quarantine_list(LocalBranch& branch) {
  QV_ASSIGN_OR_RETURN(auto prefix, listing_prefix(kQuarantinePrefix));
  QV_ASSIGN_OR_RETURN(auto names, branch.storage->list(prefix));
  std::vector<QuarantineRecord> records;
  std::set<std::uint64_t> sequences;
  for (const auto& name : names) {
    auto parsed = parse_sequenced_record_name(name.text(), kQuarantinePrefix, kQuarantineKind);
    if (!parsed) return base::fail(stored_record_error(parsed.error()));
    QV_ASSIGN_OR_RETURN(auto bytes, branch.storage->read(name));
    auto record = parse_quarantine_record(bytes);
    if (!record) return base::fail(stored_record_error(record.error()));
    if (record->sequence != parsed->sequence ||
        record->transaction_id() != parsed->transaction_id.text()) {
      return base::fail(ErrorKind::Integrity, "quarantine record name disagrees with its contents");
    }
    // Two names can carry the same sequence with different transaction IDs, and each would pass
    // the name check above, so repeats need this separate test.
    if (!sequences.insert(record->sequence).second) {
      return base::fail(ErrorKind::Integrity, "quarantine repeats a sequence");
    }
    records.push_back(std::move(*record));
  }
  // branch_trim_quarantine takes records from the front as the oldest, so the order must be by
  // numeric sequence whatever order the listing had.
  std::sort(
      records.begin(), records.end(),
      [](const QuarantineRecord& a, const QuarantineRecord& b) { return a.sequence < b.sequence; });
  branch.quarantine_records = std::move(records);
  return {};
}

// Works on a local map in stages: read the stored tombstones, use the marker to decide whether to
// migrate, settle the next sequence, write the migration if needed, and only then update the
// branch. An error at any stage leaves the branch's tombstones and next sequence as they were.
base::Result<> branch_load_quarantine_tombstones(LocalBranch& branch) {
  QV_ASSIGN_OR_RETURN(auto prefix, listing_prefix(kQuarantineTombstonePrefix));
  QV_ASSIGN_OR_RETURN(auto names, branch.storage->list(prefix));
  std::map<values::TransactionId, QuarantineTombstone> tombstones;
  for (const auto& name : names) {
    auto id = parse_quarantine_tombstone_name(name.text());
    if (!id) return base::fail(stored_record_error(id.error()));
    QV_ASSIGN_OR_RETURN(auto bytes, branch.storage->read(name));
    auto tombstone = quarantine_tombstone_decode(bytes);
    if (!tombstone) return base::fail(stored_record_error(tombstone.error()));
    if (tombstone->transaction_id != *id) {
      return base::fail(ErrorKind::Integrity,
                        "quarantine tombstone name disagrees with its contents");
    }
    tombstones.insert_or_assign(std::move(*id), std::move(*tombstone));
  }

  QV_ASSIGN_OR_RETURN(auto marker_name, branch_fixed_name(kQuarantineTombstonesMarkerName));
  auto marker = branch.storage->read(marker_name);
  bool migrate = false;
  // The marker tells a finished migration from one still to be done. Only a Missing error starts
  // the migration; any other read error is returned, because it does not show that the marker is
  // absent.
  if (marker) {
    if (base::as_text(*marker) != kQuarantineTombstonesMarkerValue) {
      return base::fail(ErrorKind::Integrity, "quarantine tombstone marker is invalid");
    }
  } else if (marker.error().kind == ErrorKind::Missing) {
    migrate = true;
  } else {
    return base::fail(std::move(marker).error());
  }

  if (migrate) {
    // A migrated tombstone takes the base revision as its horizon, so records without a base
    // cannot be migrated. With no records a missing base is fine, and the commit then writes any
    // tombstones already stored plus the marker.
    if (!branch.quarantine_records.empty() && !branch.base_revision) {
      return base::fail(ErrorKind::Integrity, "quarantine history has no remote base");
    }
    for (const auto& record : branch.quarantine_records) {
      auto id = values::parse_transaction_id(record.transaction_id());
      if (!id) return base::fail(ErrorKind::Integrity, "quarantine transaction ID is invalid");
      // A stored tombstone wins over one derived from a record and keeps its own sequence and
      // horizon.
      if (tombstones.contains(*id)) continue;
      // The ID is copied into the tombstone first because the next line moves it away as the map
      // key.
      QuarantineTombstone tombstone{record.sequence, *id, *branch.base_revision};
      tombstones.emplace(std::move(*id), std::move(tombstone));
    }
  }

  // The next sequence follows every record and tombstone; it is settled before the
  // migration writes, so a branch whose sequences are exhausted is refused unchanged.
  std::optional<std::uint64_t> highest;
  for (const auto& record : branch.quarantine_records) {
    highest = std::max(highest.value_or(0), record.sequence);
  }
  for (const auto& entry : tombstones) {
    highest = std::max(highest.value_or(0), entry.second.sequence);
  }
  // Adding 1 to the largest value would wrap to 0 and hand out used sequences again.
  if (highest && *highest == kMaxU64) {
    return base::fail(ErrorKind::Integrity, "quarantine sequence overflowed");
  }
  // Records 3 and 7 with a tombstone 9 give 10. The optional separates an empty history, which
  // starts at 0, from one whose highest sequence is 0, which continues at 1.
  const std::uint64_t next_sequence = highest ? *highest + 1 : 0;

  if (migrate) {
    std::vector<storage::LocalOperation> operations;
    for (const auto& [id, tombstone] : tombstones) {
      auto encoded = quarantine_tombstone_encode(tombstone);
      if (!encoded) return base::fail(branch_record_error(encoded.error()));
      QV_ASSIGN_OR_RETURN(auto name, branch_owned_name_from_hex(id));
      operations.push_back(storage::LocalOperation::put(std::move(name), std::move(*encoded)));
    }
    // The marker goes into the same commit as the tombstones, so it is not written by a separate
    // step that could succeed without them.
    operations.push_back(storage::LocalOperation::put(
        marker_name, base::to_bytes(kQuarantineTombstonesMarkerValue)));
    QV_TRY(branch_commit_operation(branch, std::move(operations),
                                   "quarantine tombstone migration has no visible state"));
  }
  // Memory follows storage: this is reached only after any migration commit has succeeded.
  branch.tombstones = std::move(tombstones);
  branch.next_quarantine_sequence = next_sequence;
  return {};
}

// Drops the lowest sequences until the limit holds: with a limit of 100 and 103 records, the first
// three go. The early return also keeps the unsigned subtraction from wrapping. Tombstones are not
// touched.
base::Result<> branch_trim_quarantine(LocalBranch& branch) {
  if (branch.quarantine_records.size() <= branch.quarantine_limit) return {};
  const std::size_t excess =
      branch.quarantine_records.size() - static_cast<std::size_t>(branch.quarantine_limit);
  std::vector<QuarantineRecord> oldest(
      branch.quarantine_records.begin(),
      branch.quarantine_records.begin() + static_cast<std::ptrdiff_t>(excess));
  QV_TRY(branch_discard_quarantine(branch, oldest));
  return {};
}

// Prepares every erase before committing, so a bad ID or name fails with nothing removed. The
// result is the number of records passed in. The argument must not be branch.quarantine_records
// itself, since that vector is modified while the argument is still being read.
base::Result<std::uint64_t> branch_discard_quarantine(
    LocalBranch& branch, const std::vector<QuarantineRecord>& records) {
  if (records.empty()) return 0;
  std::vector<storage::LocalOperation> operations;
  operations.reserve(records.size() + 1);
  for (const auto& record : records) {
    QV_ASSIGN_OR_RETURN(auto id, record_transaction_id(record));
    QV_ASSIGN_OR_RETURN(auto name, sequenced_record_name(kQuarantinePrefix, record.sequence, id));
    operations.push_back(storage::LocalOperation::erase(std::move(name)));
  }
  QV_TRY(branch_commit_operation(branch, std::move(operations),
                                 "quarantine discard receipt has no visible state"));
  // Runs only after the commit succeeded, so a failed commit leaves the records listed. Sequence
  // and transaction ID must both match for a record to go.
  std::erase_if(branch.quarantine_records, [&](const QuarantineRecord& held) {
    return std::any_of(records.begin(), records.end(), [&](const QuarantineRecord& gone) {
      return gone.sequence == held.sequence && gone.transaction_id() == held.transaction_id();
    });
  });
  return records.size();
}

base::Result<std::uint64_t> branch_discard_quarantine_job(LocalBranch& branch) {
  QV_TRY(branch_check_open(branch));
  // This copy is needed because the call erases from branch.quarantine_records while reading its
  // argument.
  const std::vector<QuarantineRecord> all = branch.quarantine_records;
  return branch_discard_quarantine(branch, all);
}

// Removes the tombstones whose horizon revision is not in the given set and returns how many were
// selected. With horizons {A} and tombstones at A and B, only B's goes and the result is 1; an
// empty set retires them all.
base::Result<std::uint64_t> branch_retire_tombstones(LocalBranch& branch,
                                                     const std::set<values::Digest>& horizons) {
  QV_TRY(branch_check_open(branch));
  // Holds copies, not iterators, so the map can be changed later without invalidating the
  // selection.
  std::vector<QuarantineTombstone> selected;
  for (const auto& entry : branch.tombstones) {
    if (!horizons.contains(entry.second.horizon_revision)) selected.push_back(entry.second);
  }
  if (selected.empty()) return 0;
  std::vector<storage::LocalOperation> operations;
  operations.reserve(selected.size() + 1);
  for (const auto& tombstone : selected) {
    QV_ASSIGN_OR_RETURN(auto name, branch_owned_name_from_hex(tombstone.transaction_id));
    operations.push_back(storage::LocalOperation::erase(std::move(name)));
  }
  QV_TRY(branch_commit_operation(branch, std::move(operations),
                                 "quarantine retirement receipt has no visible state"));
  for (const auto& tombstone : selected) {
    auto held = branch.tombstones.find(tombstone.transaction_id);
    // An entry is dropped only if it still equals the selected copy; one that now has another
    // sequence or horizon under the same ID stays.
    if (held != branch.tombstones.end() && held->second.sequence == tombstone.sequence &&
        held->second.horizon_revision == tombstone.horizon_revision) {
      branch.tombstones.erase(held);
    }
  }
  return selected.size();
}

}  // namespace quorvel::branch
