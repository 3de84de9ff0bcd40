/*
 * Checks the inputs of a conflict rebase, fetches the session's key and runs a rebase preparation
 * under the locks it needs. lookup_conflict_inputs and session_encryption_key gather what a
 * preparation may start from, and run_session_rebase_preparation calls the supplied function with
 * a reader, a host and the leased runtime. A failure at any step returns early, and a token exists
 * only once the finished result is registered.
 */
#include "rebase/session_rebase_preparation.h"

#include <string>
#include <utility>
#include <variant>

#include "owner/owner_branch_operations.h"
#include "rebase/contract_error.h"
#include "runtime_abi/registered_exchange.h"
#include "runtime_abi/session_lease.h"
#include "runtime_abi/token_registries.h"

namespace quorvel::rebase {
namespace {

}  // namespace

base::Result<ConflictInputs> lookup_conflict_inputs(std::uint64_t session, std::uint64_t prepared_token,
                                                    std::uint64_t outcome_token) {
  QV_ASSIGN_OR_RETURN(runtime_abi::PreparedSyncEntry prepared,
                      runtime_abi::prepared_sync_registry().lookup(prepared_token));
  if (prepared.session != session) return contract("prepared sync belongs to another session handle");
  QV_ASSIGN_OR_RETURN(runtime_abi::SyncOutcomeEntry outcome, runtime_abi::sync_outcome_registry().lookup(outcome_token));
  if (outcome.session != session) return contract("sync outcome belongs to another session handle");
  // A missing outcome object and one holding another alternative both give null here, so they
  // share one refusal.
  const auto* conflict = outcome.outcome ? std::get_if<branch::NotPublished>(outcome.outcome.get()) : nullptr;
  if (conflict == nullptr) return contract("rebase preparation requires a conflict outcome");
  // The conflict is copied because the pointer leads into an object that the local registry entry
  // refers to.
  return ConflictInputs{std::move(prepared.prepared), *conflict};
}

base::Result<std::optional<values::EncryptionKey>> session_encryption_key(session::SessionRuntime& runtime) {
  return owner::run_on_open_branch(
      runtime.database_owner(),
      [](branch::LocalBranch& branch) -> base::Result<std::optional<values::EncryptionKey>> {
        return branch.encryption_key;
      });
}

base::Result<std::uint64_t> run_session_rebase_preparation(std::uint64_t session, std::uint64_t exchange,
                                                           const Preparation& prepare) {
  // Declared in lock order, released in reverse: the loan goes back first, then the
  // reader is dropped, then the exchange unlocked.
  QV_ASSIGN_OR_RETURN(const runtime_abi::OpenExchangeHold hold, runtime_abi::lock_open_exchange(exchange));
  QV_ASSIGN_OR_RETURN(RebaseRemoteReader reader,
                      rebase_remote_reader_new(hold.exchange().bucket(), hold.exchange().read_concurrency()));
  QV_ASSIGN_OR_RETURN(const runtime_abi::SessionRuntimeLease lease, runtime_abi::lease_session_runtime(session));
  QV_ASSIGN_OR_RETURN(session::SessionRuntime * runtime, runtime_abi::session_runtime_lease_empty_error(lease));
  // Declared after the lease, so the host is destroyed before the loan of its runtime ends.
  session::SessionSyncRebaseHost host(*runtime);
  // The reader is moved into the preparation; a failure here returns before anything is
  // registered.
  QV_ASSIGN_OR_RETURN(PreparedRebase prepared, prepare(std::move(reader), host, *runtime));
  return runtime_abi::prepared_rebase_registry().register_entry(runtime_abi::PreparedRebaseEntry{
      std::make_shared<runtime_abi::PreparedRebase>(std::move(prepared)), session});
}

}  // namespace quorvel::rebase
