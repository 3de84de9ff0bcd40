#include "session/session_open_sparse.h"

#include <memory>
#include <optional>
#include <utility>

#include "branch/sync_prefix.h"
#include "exchange/remote_reader.h"
#include "exchange/retained_reads.h"
#include "owner/database_owner.h"
#include "runtime_abi/open_records.h"
#include "session/remote_reader_template.h"
#include "session/session_open.h"
#include "storage/host_local_adapter.h"

namespace quorvel::session {
namespace {

// A fresh branch has taken nothing from any remote and holds nothing of its own
// that a remote base could contradict.
bool branch_is_fresh(const branch::LocalBranch& branch) {
  return !branch.base_revision && branch.base_piece_digests.empty() && branch.outbox.empty() &&
         !branch.prepared && !branch.frozen_prefix && !branch.rebase_state && branch.replay_queue.empty();
}

// The connection settings of a sparse session: a checkpoint policy only for a WAL
// session that follows the remote head (a pinned revision never writes its main
// database, and the rollback profile has no WAL to checkpoint).
DefaultConnectionOptions sparse_default_options(const runtime_abi::OpenConfiguration& configuration,
                                                const owner::CapturedSession& captured,
                                                const PrefetchOptionsV1* prefetch) {
  DefaultConnectionOptions defaults;
  if (captured.engine_profile == values::EngineProfile::WalExclusiveV1 && !captured.binding.exact_revision) {
    defaults.checkpoint_policy = configuration.connection_settings.checkpoint_policy;
  }
  if (prefetch != nullptr) defaults.prefetch_options = *prefetch;
  defaults.wal_validation = configuration.connection_settings.wal_validation;
  return defaults;
}

}  // namespace

base::Result<SessionExchange> attach_session_exchange(std::uint64_t exchange) {
  // The thread running a storage callback may be the one that holds the exchange's
  // lifecycle lock (an exchange call waiting for that callback): waiting for the
  // lock here would never end.
  QV_TRY(runtime_abi::refuse_exchange_call_in_storage_callback());
  QV_ASSIGN_OR_RETURN(runtime_abi::ExchangeAttachment attachment, runtime_abi::attach_exchange(exchange));
  const runtime_abi::RegisteredExchange& attached = *attachment.exchange();
  // A failed check drops the attachment, which lowers the count again.
  QV_ASSIGN_OR_RETURN(const std::uint64_t concurrency, exchange::check_read_concurrency(attached.read_concurrency()));
  return SessionExchange{attached.bucket(), concurrency, std::move(attachment)};
}

base::Result<owner::SessionBinding> session_install_remote_base(branch::LocalBranch& branch,
                                                                const RemoteBaseRequest& request) {
  if (branch.closed) return base::fail(base::ErrorKind::StorageUnavailable, "local branch is closed");
  QV_ASSIGN_OR_RETURN(exchange::RemoteReader reader,
                      exchange::RemoteReader::create(request.bucket, branch.engine_profile, branch.encryption_key,
                                                     request.read_concurrency));
  if (request.exact_revision) {
    // A pinned revision is read-only: it never replays the recipes of the
    // revisions it authenticates, so they are only checked, not built.
    reader.set_recipe_reading(exchange::RecipeReading::OnDemand);
    const values::Digest& revision = *request.exact_revision;
    QV_TRY(exchange::check_revision_retained(reader, revision));
    QV_ASSIGN_OR_RETURN(exchange::RevisionSnapshotRef snapshot, exchange::resolve_retained_revision(reader, revision));
    QV_TRY(branch::branch_select_read_only_base(branch, revision, *snapshot->piece_digests));
    // The pinned revision's snapshot stays the base for the session's whole life:
    // its connections start from it instead of reading the manifest and chunks again.
    std::shared_ptr<RemoteReaderTemplate> reader_template = remote_reader_template_new(reader);
    reader_template->resolved_snapshots = reader.recent_snapshots();
    return owner::SessionBinding{std::move(reader_template), true};
  }
  // A branch that is not fresh keeps its base: catching up with the remote head is
  // the business of synchronisation.
  if (branch_is_fresh(branch)) {
    QV_ASSIGN_OR_RETURN(std::optional<exchange::HeadSnapshot> head, exchange::resolve_remote_head_snapshot(reader));
    if (head) QV_TRY(branch::branch_install_base(branch, head->head.revision, *head->snapshot->piece_digests));
  }
  return owner::SessionBinding{remote_reader_template_new(reader), false};
}

base::Result<std::uint64_t> open_sparse_session(const SparseOpenRequest& request) {
  QV_ASSIGN_OR_RETURN(runtime_abi::OpenConfiguration configuration,
                      runtime_abi::validate_configured_open(request.options, request.attachment));
  QV_ASSIGN_OR_RETURN(std::optional<values::Digest> exact_revision,
                      runtime_abi::validate_sparse_options(request.sparse));
  // Only the verdict counts here: the record itself travels to the connections.
  if (request.prefetch != nullptr) QV_TRY(runtime_abi::validate_prefetch_options(request.prefetch));
  if (request.host_adapter) QV_TRY(storage::host_local_adapter_validate(request.local_adapter));

  // From here on every failure gives the attachment back (its destructor).
  QV_ASSIGN_OR_RETURN(SessionExchange attached, attach_session_exchange(request.exchange));

  owner::LocalStorageSpec storage =
      local_storage_spec(configuration, request.host_adapter ? request.local_adapter : nullptr);
  owner::RemoteBinding binding;
  binding.install_remote_base = [remote = RemoteBaseRequest{attached.bucket, attached.read_concurrency,
                                                            exact_revision}](branch::LocalBranch& branch) {
    return session_install_remote_base(branch, remote);
  };
  QV_ASSIGN_OR_RETURN(owner::CapturedSession captured,
                      owner::open_captured_session(std::move(storage),
                                                   owner::SqliteTarget{configuration.database_path, std::nullopt},
                                                   configuration.engine_profile, std::move(binding)));
  DefaultConnectionOptions defaults = sparse_default_options(configuration, captured, request.prefetch);
  return register_session(std::make_shared<SessionRuntime>(std::move(captured), std::move(defaults)),
                          std::move(attached.attachment));
}

}  // namespace quorvel::session
