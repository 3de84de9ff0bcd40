// The Database's open: options, Remote borrow, durable identity, runtime session.
#include "sdk/open_database.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync_point.h"
#include "sdk/client_identity.h"
#include "sdk/directory_claim.h"
#include "sdk/error_mapping.h"
#include "sdk/remote_ops.h"
#include "sdk/session_calls.h"

namespace quorvel::sdk {
namespace {

// Takes back what a failed open left under its claim. On a first open (no identity
// before) the library files it added go, so that nothing binds the directory to this
// open's identity or key; then a directory it created and found empty goes with the
// ancestors it made, unless something else was put there meanwhile. Names that are
// not the library's always stay. A directory whose identity existed before keeps
// everything. A local store that a runtime session holds is never touched.
void undo_failed_open(const DirectoryClaim& claim, const std::vector<std::string>& created) {
  const bool made_here = claim.found_empty() && directory_was_created(claim.path(), created);
  if (!made_here && claim.holds(kClientIdentityFileName)) return;
  claim.remove_added_library_files();
  if (made_here && claim.remove_directory_if_empty()) remove_created_ancestors(created);
}

// A new Database that meets the bucket's head in a collection's cleaning tenure
// waits for it rather than failing at once. The runtime refuses such a head with
// sync_deferred "remote head is in a cleaning tenure; a collection is running, or
// its collector stopped: it is taken over after N s", and takes the head over
// itself once the tenure is N s older: the open is retried until then and a little
// after, and the refusal comes back only if the tenure is still there.
constexpr std::string_view kCleaningTenure = "remote head is in a cleaning tenure";
constexpr std::string_view kTakenOverAfter = "taken over after ";
constexpr std::uint32_t kSyncDeferredCode = 14;
// The longest wait a message may ask for, and the wait when it names none.
constexpr std::uint64_t kMaxTenureWaitSeconds = 600;
constexpr std::uint64_t kDefaultTenureWaitSeconds = 60;

bool meets_cleaning_tenure(const RuntimeCallError& error) {
  return error.code == kSyncDeferredCode && error.message.starts_with(kCleaningTenure);
}

// The N of "... taken over after N s", or the default.
std::uint64_t tenure_wait_seconds(std::string_view message) {
  const std::size_t at = message.find(kTakenOverAfter);
  if (at == std::string_view::npos) return kDefaultTenureWaitSeconds;
  std::uint64_t seconds = 0;
  bool digits = false;
  for (char c : message.substr(at + kTakenOverAfter.size())) {
    if (c < '0' || c > '9') break;
    digits = true;
    seconds = std::min<std::uint64_t>(seconds * 10 + static_cast<std::uint64_t>(c - '0'), kMaxTenureWaitSeconds);
  }
  return digits ? seconds : kDefaultTenureWaitSeconds;
}

template <class Open>
RuntimeCallResult<std::shared_ptr<SessionHolder>> open_waiting_for_collection(const Open& open) {
  using std::chrono::milliseconds;
  RuntimeCallResult<std::shared_ptr<SessionHolder>> session = open();
  if (session || !meets_cleaning_tenure(session.error())) return session;
  const std::uint64_t seconds = tenure_wait_seconds(session.error().message);
  // A poll an eighth of the wait apart (50 ms to 1 s); the deadline a few polls
  // past the takeover, which the open after it makes.
  const milliseconds poll(std::clamp<std::uint64_t>(seconds * 1000 / 8, 50, 1000));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds) + 3 * poll;
  while (!session && meets_cleaning_tenure(session.error())) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
    session = open();
  }
  return session;
}

}  // namespace

SdkResult<std::shared_ptr<Database>> open_database(std::string_view path, const Remote* remote, OpenOptions options) {
  if (path.empty()) {
    return std::unexpected(sdk_error(error_code::kInvalidArgument, "database path is empty",
                                     "Pass a nonempty local path and retry.", ErrorCategory::Caller));
  }
  QV_TRY(check_open_option_bounds(options));
  QV_TRY(check_open_encryption_key(options));
  std::shared_ptr<ExchangeHolder> exchange;
  if (remote != nullptr) {
    QV_ASSIGN_OR_RETURN(exchange, remote->borrow_exchange());
  }
  QV_TRY(check_client_id(options.client_id));
  // Everything from here to the open session happens under the directory's claim,
  // and so does the clean-up of a failure.
  const std::string directory(path);
  std::vector<std::string> created;
  QV_ASSIGN_OR_RETURN(DirectoryClaim claim, claim_database_directory(directory, created));
  // The clean-up runs on every way out but success, an exception included, and
  // before the claim is given up.
  FailedOpenCleanup cleanup([&] { undo_failed_open(claim, created); });
  const auto fail = [&](SdkError error) -> std::unexpected<SdkError> {
    cleanup.run();
    return std::unexpected(std::move(error));
  };
  if (SdkResult<void> kind = check_database_directory(claim); !kind) return fail(std::move(kind).error());
  SdkResult<std::string> identity = resolve_client_identity(path, options.client_id);
  if (!identity) return fail(std::move(identity).error());
  QV_SYNC_POINT("open_database:identity-resolved");

  const OpenSettings settings = build_session_options(options, exchange != nullptr);
  RuntimeCallResult<std::shared_ptr<SessionHolder>> session =
      exchange ? open_waiting_for_collection(
                     [&] { return open_sparse_session(path, *identity, std::nullopt, settings, *exchange); })
               : open_configured_session(path, *identity, settings);
  if (!session) return fail(map_runtime_error(std::move(session).error()));
  QV_SYNC_POINT("open_database:session-opened");

  std::shared_ptr<const AnalyticalEnginePath> analytical_engine;
  if (options.analytical_engine) {
    analytical_engine =
        std::make_shared<const AnalyticalEnginePath>(resolve_analytical_engine_path(*options.analytical_engine));
  }
  note_remote_engine_profile(exchange, options.engine_profile);
  auto database = std::make_shared<Database>(std::move(*session), std::move(exchange), std::move(analytical_engine),
                                             options.connection);
  cleanup.dismiss();
  return database;
}

}  // namespace quorvel::sdk
