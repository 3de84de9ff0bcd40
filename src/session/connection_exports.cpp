// The lifecycle exports of a runtime connection (close, release) and its three
// small calls: the owned busy timeout, the transaction state and the last insert.
// The calls run the connection call path of connection_call.h.
//
// Close marks the connection closed and takes its owner out under the connection
// lifecycle lock, then closes the owner without that lock, so the owner's final
// job can never wait on it. Release removes a closed connection's handle; it
// waits for a call in progress on that connection only, never while holding the
// connection registry lock, and is refused at once inside a host storage callback,
// where the call in progress may be the one waiting for the callback.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "owner/connection_owner.h"
#include "owner/owner_session_jobs.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/call_guards.h"
#include "runtime_abi/error_record.h"
#include "session/connection_call.h"
#include "session/session_connections.h"
#include "session/session_inspection.h"
#include "session/session_runtime.h"

namespace rt = quorvel::runtime_abi;
namespace base = quorvel::base;
namespace owner = quorvel::owner;
namespace session = quorvel::session;

namespace {

base::Result<> close_connection(uint64_t connection) {
  QV_TRY(rt::refuse_close_in_storage_callback());
  QV_ASSIGN_OR_RETURN(session::ConnectionRecordRef record, session::connection_registry().lookup(connection));
  {
    QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, record->lifecycle_mutex.lock());
    if (record->closed) return {};
  }
  // A closed session gives no admission: its close already closed the owner, and
  // this close only settles the record.
  QV_ASSIGN_OR_RETURN(std::optional<rt::ConnectionCallAdmission> admission,
                      rt::ConnectionCallAdmission::enter(record->session, rt::AdmissionForm::closed_accepting));
  std::optional<session::ConnectionRuntime> taken;
  {
    QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, record->lifecycle_mutex.lock());
    if (record->closed) return {};  // another thread closed it meanwhile
    if (!record->runtime) {
      return base::fail(base::ErrorKind::InternalFailure, std::string(session::kConnectionWithoutRuntime));
    }
    taken = std::move(record->runtime);
    record->runtime.reset();
    record->closed = true;
  }
  // The connection stays closed whatever the owner's close reports.
  base::Result<> closed = session::close_connection_runtime(*taken);
  taken.reset();
  return closed;
}

}  // namespace

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_connection_close_v1(uint64_t connection, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> { return close_connection(connection); });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_connection_release_v1(uint64_t connection, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(rt::refuse_connection_call_in_storage_callback());
    // The record is dropped after the registry lock; a call still running on
    // another thread keeps its own reference.
    QV_ASSIGN_OR_RETURN(session::ConnectionRecordRef released,
                        session::connection_registry().take_closed(connection));
    return {};
  });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_connection_initialize_busy_timeout_v1(uint64_t connection,
                                                                                       uint64_t timeout_ms,
                                                                                       ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_ASSIGN_OR_RETURN(const uint32_t milliseconds, owner::busy_timeout_exceeds_one_day_error(timeout_ms));
    return session::run_on_connection(connection, rt::AdmissionForm::waiting,
                                      [&](owner::ConnectionOwner& target) {
                                        return owner::owner_initialize_busy_timeout(target, milliseconds);
                                      });
  });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_connection_transaction_state_v1(uint64_t connection,
                                                                                 uint32_t* in_transaction_out,
                                                                                 ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(session::clear_outputs("transaction-state output is null", in_transaction_out));
    QV_ASSIGN_OR_RETURN(const bool open,
                        session::run_on_connection(connection, rt::AdmissionForm::refusing,
                                                   [](owner::ConnectionOwner& target) {
                                                     return owner::owner_transaction_state(target);
                                                   }));
    *in_transaction_out = open ? 1 : 0;
    return {};
  });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_connection_last_insert_v1(uint64_t connection,
                                                                           uint32_t* has_rowid_out,
                                                                           int64_t* rowid_out, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    if (has_rowid_out == nullptr || rowid_out == nullptr) {
      return base::fail(base::ErrorKind::ContractViolation, "last-insert output is null");
    }
    *has_rowid_out = 0;
    *rowid_out = 0;
    QV_ASSIGN_OR_RETURN(const owner::LastInsert last,
                        session::run_on_connection(connection, rt::AdmissionForm::refusing,
                                                   [](owner::ConnectionOwner& target) {
                                                     return owner::owner_last_insert(target);
                                                   }));
    if (last.present) {
      *has_rowid_out = 1;
      *rowid_out = last.rowid;
    }
    return {};
  });
}
