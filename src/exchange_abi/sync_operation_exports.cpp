// The sync-operation exports: exchange (with or without upload options), poll,
// complete and release of an operation that quorvel_runtime_session_start_sync_v1
// created.
//
// Each export checks its output record, refuses a caller inside a host storage
// callback (the thread holding the lock it would wait for may be waiting for that
// callback), looks the operation up and runs one step of its state machine
// (sync_operation.h). The operation's lock is held only to begin and to finish a
// step: the exchange with the bucket runs under the exchange's lifecycle lock and
// the apply under the session's engine lifecycle lock, never under both locks, so
// poll and release answer while they run.
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <variant>

#include "base/mutex.h"
#include "base/result.h"
#include "base/sync_point.h"
#include "branch/publication_outcome.h"
#include "exchange/exchange_context.h"
#include "exchange_abi/contract_error.h"
#include "exchange_abi/sync_operation.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/registered_exchange.h"
#include "runtime_abi/session_engine.h"
#include "runtime_abi/session_lease.h"
#include "runtime_abi/status_records.h"
#include "runtime_abi/sync_records.h"
#include "runtime_abi/token_registries.h"
#include "session/session_sync.h"
#include "transfer/upload_policy.h"

namespace {

namespace rt = quorvel::runtime_abi;
namespace xa = quorvel::exchange_abi;
namespace base = quorvel::base;
namespace branch = quorvel::branch;

using quorvel::exchange_abi::contract;

// The outcome record's checks and reset; a failed check leaves it untouched.
base::Result<> prepare_outcome_output(SyncOutcomeV1* out, std::uint32_t out_size) {
  if (out == nullptr) return contract("sync-operation outcome output is null");
  if (out_size != rt::OutputRecord<SyncOutcomeV1>::kSize) {
    return contract("sync-operation outcome output has the wrong structure size");
  }
  rt::reset_output_record(out);
  return {};
}

// The outcome in the record: the init state for none.
base::Result<> write_outcome(const xa::OutcomeRef& outcome, std::uint64_t token, SyncOutcomeV1& out) {
  if (!outcome) return {};
  return rt::build_sync_outcome(token, *outcome, out);
}

// Takes `token` out of a token registry. A token the host already gave back is
// fine; only a poisoned registry lock is reported.
template <class Entry>
base::Result<> remove_token(rt::HandleRegistry<Entry>& registry, std::uint64_t token) {
  if (token == 0) return {};
  base::Result<Entry> taken = registry.take(token);
  if (!taken && taken.error().kind == base::ErrorKind::InternalFailure) return base::fail(std::move(taken).error());
  return {};
}

// The operation and a proof that its session is still open.
base::Result<std::pair<xa::SyncOperationRef, std::uint64_t>> lookup_live_operation(std::uint64_t handle) {
  QV_ASSIGN_OR_RETURN(xa::SyncOperationRef operation, xa::sync_operation_registry().lookup(handle));
  QV_ASSIGN_OR_RETURN(const std::uint64_t session, operation->session());
  QV_TRY(rt::lock_session_for_sync_operation(session));
  return std::pair(std::move(operation), session);
}

// The failure of a step that an exception ended, built once the exception is gone:
// a failed allocation is this call running out of memory (the Runtime ABI's
// out-of-memory error; the locks it poisoned on the way out work again), any other
// exception the step's panic.
std::unexpected<base::RuntimeError> step_exception(bool out_of_memory, const char* panic_message) {
  if (out_of_memory) {
    base::forgive_out_of_memory_poisoning();
    return base::fail(base::ErrorKind::InternalFailure, rt::kOutOfMemoryMessage);
  }
  return base::fail(base::ErrorKind::InternalFailure, panic_message);
}

// One exchange step under the exchange's lifecycle lock: with a prepared sync the
// publication, without one the pending maintenance and head check (no outcome).
base::Result<xa::OutcomeRef> run_exchange_step(std::uint64_t exchange_handle, const xa::ExchangeWork& work,
                                               const std::shared_ptr<quorvel::transfer::ImmutableWriteExecutor>& uploads) {
  bool out_of_memory = false;
  try {
    QV_SYNC_POINT("sync-operation:exchange-step");
    QV_ASSIGN_OR_RETURN(rt::OpenExchangeHold hold, rt::lock_open_exchange(exchange_handle));
    if (!work.prepared) {
      QV_TRY(hold.context().ensure_current());
      return xa::OutcomeRef{};
    }
    QV_ASSIGN_OR_RETURN(branch::PublicationOutcome outcome, hold.context().exchange(*work.prepared, uploads));
    return std::make_shared<const branch::PublicationOutcome>(std::move(outcome));
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  } catch (...) {
  }
  return step_exception(out_of_memory, "sync-operation exchange panicked");
}

base::Result<> exchange_operation(std::uint64_t handle, std::uint64_t exchange_handle, bool with_uploads,
                                  const UploadOptionsV1* upload_options, SyncOutcomeV1* out, std::uint32_t out_size) {
  QV_TRY(prepare_outcome_output(out, out_size));
  QV_TRY(rt::refuse_exchange_call_in_storage_callback());
  std::shared_ptr<quorvel::transfer::ImmutableWriteExecutor> uploads;
  if (with_uploads) {
    QV_ASSIGN_OR_RETURN(uploads, quorvel::transfer::upload_policy_from_record(upload_options));
  }
  QV_ASSIGN_OR_RETURN(auto found, lookup_live_operation(handle));
  auto& [operation, session] = found;
  QV_ASSIGN_OR_RETURN(const xa::ExchangeWork work, operation->begin_exchange(operation->request()));
  QV_SYNC_POINT("sync-operation:exchange-begun");
  base::Result<xa::OutcomeRef> result = run_exchange_step(exchange_handle, work, uploads);

  std::uint64_t token = 0;
  if (result && *result) {
    base::Result<std::uint64_t> registered =
        rt::sync_outcome_registry().register_entry(rt::SyncOutcomeEntry{*result, session});
    if (registered) {
      token = *registered;
    } else {
      result = base::fail(std::move(registered).error());
    }
  }
  const xa::OutcomeRef outcome = result ? *result : nullptr;
  base::Result<> finished = operation->finish_exchange(work, std::move(result), token);
  if (!finished) {
    QV_TRY(remove_token(rt::sync_outcome_registry(), token));
    return finished;
  }
  return write_outcome(outcome, token, *out);
}

// Applies a completed exchange's outcome to the operation's own session: a Published
// outcome is acknowledged in its branch; a NotPublished one and none change nothing.
base::Result<> apply_to_session(std::uint64_t session, const xa::OutcomeRef& outcome) {
  bool out_of_memory = false;
  try {
    QV_SYNC_POINT("sync-operation:completion-step");
    base::Result<bool> applied = quorvel::session::run_on_session_runtime(
        session,
        [&](quorvel::session::SessionRuntime& runtime) -> base::Result<bool> {
          const auto* published = outcome ? std::get_if<branch::Published>(outcome.get()) : nullptr;
          if (published == nullptr) return false;
          return quorvel::session::session_apply_sync_outcome(
              runtime, std::shared_ptr<const branch::Published>(outcome, published));
        },
        // An acknowledged publication stands: a failure to report the pending
        // local change afterwards must not leave the operation awaiting a
        // completion that its branch has already taken.
        /*keep_on_success=*/true);
    if (!applied) return base::fail(std::move(applied).error());
    return {};
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  } catch (...) {
  }
  return step_exception(out_of_memory, "sync-operation completion panicked");
}

base::Result<> complete_operation(std::uint64_t handle, SyncOutcomeV1* out, std::uint32_t out_size) {
  QV_TRY(prepare_outcome_output(out, out_size));
  QV_TRY(rt::refuse_exchange_call_in_storage_callback());
  QV_ASSIGN_OR_RETURN(auto found, lookup_live_operation(handle));
  auto& [operation, session] = found;
  QV_ASSIGN_OR_RETURN(xa::CompletionStart start, operation->begin_completion(operation->request()));
  if (const auto* complete = std::get_if<xa::AlreadyComplete>(&start)) {
    return write_outcome(complete->outcome, complete->outcome_token, *out);
  }
  const xa::CompletionWork& work = std::get<xa::CompletionWork>(start);
  QV_TRY(operation->finish_completion(work, apply_to_session(session, work.outcome)));
  QV_ASSIGN_OR_RETURN(const xa::SyncOperationView view, operation->view());
  QV_TRY(write_outcome(view.outcome, view.outcome_token, *out));
  if (view.outcome && std::holds_alternative<branch::Published>(*view.outcome)) {
    QV_ASSIGN_OR_RETURN(rt::SessionEngineRef engine, rt::lookup_session_handle(session));
    QV_TRY(engine->auto_sync.reset_after_failure());
  }
  return {};
}

}  // namespace

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_sync_operation_exchange_v1(uint64_t operation, uint64_t exchange,
                                                                              SyncOutcomeV1* out, uint32_t out_size,
                                                                              ErrorV1* error) {
  return rt::export_shell(error, [&] { return exchange_operation(operation, exchange, false, nullptr, out, out_size); });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_sync_operation_exchange_with_uploads_v1(
    uint64_t operation, uint64_t exchange, const UploadOptionsV1* uploads, SyncOutcomeV1* out, uint32_t out_size,
    ErrorV1* error) {
  return rt::export_shell(error, [&] { return exchange_operation(operation, exchange, true, uploads, out, out_size); });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_sync_operation_poll_v1(uint64_t operation,
                                                                          SyncOperationStatusV1* out,
                                                                          uint32_t out_size, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(rt::prepare_output_record(out, out_size));
    QV_TRY(rt::refuse_exchange_call_in_storage_callback());
    QV_ASSIGN_OR_RETURN(const xa::SyncOperationRef found, xa::sync_operation_registry().lookup(operation));
    QV_ASSIGN_OR_RETURN(const xa::SyncOperationView view, found->view());
    rt::write_sync_operation_status(
        rt::SyncOperationStatus{static_cast<std::uint32_t>(view.phase), view.prepared_sync_token, view.outcome_token},
        *out);
    return {};
  });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_sync_operation_complete_v1(uint64_t operation, SyncOutcomeV1* out,
                                                                              uint32_t out_size, ErrorV1* error) {
  return rt::export_shell(error, [&] { return complete_operation(operation, out, out_size); });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_sync_operation_release_v1(uint64_t operation, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(rt::refuse_exchange_call_in_storage_callback());
    QV_ASSIGN_OR_RETURN(const xa::SyncOperationRef found, xa::sync_operation_registry().lookup(operation));
    QV_ASSIGN_OR_RETURN(const xa::ReleasedTokens tokens, found->release());
    base::Result<xa::SyncOperationRef> taken = xa::sync_operation_registry().take(operation);
    if (!taken) {
      if (taken.error().kind == base::ErrorKind::InternalFailure) return base::fail(std::move(taken).error());
      return base::fail(base::ErrorKind::InternalFailure, "sync-operation registry lost a live handle");
    }
    QV_TRY(remove_token(rt::prepared_sync_registry(), tokens.prepared_sync_token));
    QV_TRY(remove_token(rt::sync_outcome_registry(), tokens.outcome_token));
    return {};
  });
}
