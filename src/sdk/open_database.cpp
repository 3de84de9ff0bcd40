// The Database's open: options, Remote borrow, durable identity, runtime session.
#include "sdk/open_database.h"

#include <utility>

#include "base/sync_point.h"
#include "sdk/client_identity.h"
#include "sdk/error_mapping.h"
#include "sdk/remote_ops.h"
#include "sdk/session_calls.h"

namespace quorvel::sdk {
namespace {

// Runtime failures that another user of the directory or the storage may cause:
// storage unavailable (4), unavailable (7), sync deferred (14), SQLite busy or
// locked (20 with primary code 5 or 6).
bool contended(const RuntimeCallError& error) {
  if (error.code == 4 || error.code == 7 || error.code == 14) return true;
  return error.code == 20 && (error.sqlite_primary == 5 || error.sqlite_primary == 6);
}

}  // namespace

SdkResult<std::shared_ptr<Database>> open_database(std::string_view path, const Remote* remote, OpenOptions options) {
  if (path.empty()) {
    return std::unexpected(sdk_error(error_code::kInvalidArgument, "database path is empty",
                                     "Pass a nonempty local path and retry.", ErrorCategory::Caller));
  }
  QV_TRY(check_open_option_bounds(options));
  std::shared_ptr<ExchangeHolder> exchange;
  if (remote != nullptr) {
    QV_ASSIGN_OR_RETURN(exchange, remote->borrow_exchange());
  }
  IdentityWrite wrote;
  QV_ASSIGN_OR_RETURN(const std::string identity, resolve_client_identity(path, options.client_id, &wrote));
  QV_SYNC_POINT("open_database:identity-resolved");

  const OpenSettings settings = build_session_options(options, exchange != nullptr);
  RuntimeCallResult<std::shared_ptr<SessionHolder>> session =
      exchange ? open_sparse_session(path, identity, std::nullopt, settings, *exchange)
               : open_configured_session(path, identity, settings);
  if (!session) {
    // An identity this open wrote must not outlive it: a directory whose branch
    // records another identity would refuse its real one for ever after. Not after
    // a failure of contention, though: another open of the same directory may be
    // using the identity this one wrote.
    if (!contended(session.error())) undo_identity_write(wrote);
    return std::unexpected(map_runtime_error(std::move(session).error()));
  }
  QV_SYNC_POINT("open_database:session-opened");

  std::shared_ptr<const AnalyticalEnginePath> analytical_engine;
  if (options.analytical_engine) {
    analytical_engine =
        std::make_shared<const AnalyticalEnginePath>(resolve_analytical_engine_path(*options.analytical_engine));
  }
  note_remote_engine_profile(exchange, options.engine_profile);
  return std::make_shared<Database>(std::move(*session), std::move(exchange), std::move(analytical_engine),
                                    options.connection);
}

}  // namespace quorvel::sdk
