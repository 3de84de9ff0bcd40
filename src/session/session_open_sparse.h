// Session open in its sparse forms: a session bound to an exchange. It keeps a local
// branch like any other session, but reads the pages that branch lacks from the
// exchange's bucket at the remote revision the branch is based on; with an exact
// revision it pins one retained revision read-only for its whole life.
//
// The open checks every record before anything starts (open and attachment options,
// sparse options, prefetch options when given, the host adapter record of the host
// form), then attaches the session to the exchange (one count of the exchange's
// attachment count, held by the registered session until it is closed), takes a
// host adapter over, and starts the database owner with a remote binding: on the
// owner thread `session_install_remote_base` installs the remote base and reports
// the remote-reader template from which every connection of the session reads.
//
// Failure leaves nothing behind: a failure before the attach changed nothing (the
// caller keeps its adapter); every failure after it lowers the attachment count
// again, and a taken-over adapter is destroyed exactly once.
//
// Threads: any thread; the open blocks its caller until the database owner has
// reported, which may include reads of the remote head and retained history.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.h"
#include "branch/local_branch.h"
#include "owner/database_owner.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/registered_exchange.h"
#include "storage/bucket_storage.h"
#include "values/domain.h"

namespace quorvel::session {

// One sparse open. `prefetch` is null for the forms without prefetch options;
// `local_adapter` is read only when `host_adapter`. The export has checked the
// record pointers for null already.
struct SparseOpenRequest {
  const OpenOptionsV1* options = nullptr;
  const AttachmentOptionsV1* attachment = nullptr;
  const SparseOptionsV1* sparse = nullptr;
  const PrefetchOptionsV1* prefetch = nullptr;
  LocalAdapterV1* local_adapter = nullptr;
  bool host_adapter = false;
  std::uint64_t exchange = 0;
};

// The open up to and including registration; returns the new session handle.
base::Result<std::uint64_t> open_sparse_session(const SparseOpenRequest& request);

// What an attached session reads the remote through, and the attachment it holds.
struct SessionExchange {
  std::shared_ptr<storage::BucketStorageAdapter> bucket;
  std::uint64_t read_concurrency = 0;  // 1 to 256
  runtime_abi::ExchangeAttachment attachment;
};

// contract_violation "recursive exchange call from a storage callback is refused"
// on a thread inside a host storage callback; attach_exchange; then the exchange's
// read concurrency must lie in 1 to 256
// (contract_violation "immutable read concurrency must be between 1 and 256"; the
// attachment is given back).
base::Result<SessionExchange> attach_session_exchange(std::uint64_t exchange);

// What the database owner binds a sparse session's branch to.
struct RemoteBaseRequest {
  std::shared_ptr<storage::BucketStorageAdapter> bucket;
  std::uint64_t read_concurrency = 0;
  std::optional<values::Digest> exact_revision;
};

// On the database-owner thread, after the branch is open and its profile checked:
// storage_unavailable "local branch is closed"; a remote reader over the bucket with
// the branch's engine profile and key. With an exact revision: it must be retained
// (history_retired "revision is outside retained history: <digest>"), and becomes
// the branch's read-only base. Without one, a fresh branch (no base, no pending
// local state of any kind) takes the remote head as its base when the bucket has
// one; a branch that is not fresh keeps its base and the remote is not read.
// Returns the remote-reader template and the exact-revision flag.
base::Result<owner::SessionBinding> session_install_remote_base(branch::LocalBranch& branch,
                                                                const RemoteBaseRequest& request);

}  // namespace quorvel::session
