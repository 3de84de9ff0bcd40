// The Remote's operations over its runtime exchange.
#include "sdk/remote_ops.h"

#include <mutex>
#include <utility>
#include <vector>

#include "sdk/error_mapping.h"

namespace quorvel::sdk {

namespace {

// Opens, inspects, collects and closes a Remote by checking the request locally, calling the
// exchange functions and mapping their failures to SDK errors. Both openers end in remote_of, and
// both kinds of collection end in run_collection, which refuses a closed Remote. Closing depends
// on the reference count of the shared exchange holder. Beside this, a process-wide list under one
// mutex remembers an engine profile for each noted exchange without keeping that exchange alive.
std::unexpected<SdkError> remote_caller_failure(std::string_view code, std::string message,
                                                std::string_view remediation) {
  return std::unexpected(sdk_error(code, std::move(message), remediation, ErrorCategory::Caller));
}

SdkResult<void> check_remote_concurrency(const RemoteOptions& options) {
  // Both ends are inclusive: read 256 with write 128 passes, while 0 for either, read 257 or write
  // 129 is refused.
  if (options.read_concurrency < 1 || options.read_concurrency > 256 || options.write_concurrency < 1 ||
      options.write_concurrency > 128) {
    return remote_caller_failure(error_code::kInvalidArgument, "remote concurrency is outside the supported bounds",
                                 "Use read concurrency 1..=256 and write concurrency 1..=128.");
  }
  return {};
}

// Takes the opener's result by value so that either its error or its holder can be moved out. On
// success the opener's reference passes to the new Remote, whose own reference is the one
// remote_close expects to find alone.
SdkResult<std::shared_ptr<Remote>> remote_of(RuntimeCallResult<std::shared_ptr<ExchangeHolder>> exchange,
                                             const RemoteOptions& options) {
  if (!exchange) return std::unexpected(map_runtime_error(std::move(exchange).error()));
  return std::make_shared<Remote>(std::move(*exchange), options);
}

SdkResult<CollectionReport> run_collection(const Remote& remote, std::uint64_t keep_last, bool recover_abandoned) {
  if (remote.closed()) return std::unexpected(remote_closed_error());
  RuntimeCallResult<CollectionReport> report = collect_exchange(*remote.exchange(), keep_last, recover_abandoned);
  if (!report) return std::unexpected(map_runtime_error(std::move(report).error()));
  return std::move(*report);
}

// The engine profiles noted per exchange, for as long as each exchange lives.
struct ProfileNote {
  // Weak, so that a note neither prolongs the exchange's life nor adds to the use_count that
  // remote_close tests.
  std::weak_ptr<ExchangeHolder> exchange;
  // Compared but never dereferenced. It lets remote_engine_profile search with a plain reference,
  // without a shared_ptr.
  const ExchangeHolder* address = nullptr;
  std::uint8_t engine_profile = 1;
};

struct ProfileNotes {
  std::mutex mutex;
  std::vector<ProfileNote> notes;  // guarded by mutex
};

ProfileNotes& profile_notes() {
  static ProfileNotes* notes = new ProfileNotes();  // never destroyed: used until exit
  return *notes;
}

}  // namespace

SdkResult<std::shared_ptr<Remote>> remote_from_directory(std::string_view directory, const RemoteOptions& options) {
  if (directory.empty()) {
    return remote_caller_failure(error_code::kInvalidArgument, "remote directory path is empty",
                                 "Pass a nonempty directory path and retry.");
  }
  // Runs before the exchange is opened, so bad bounds leave nothing to close again.
  QV_TRY(check_remote_concurrency(options));
  return remote_of(open_directory_exchange(directory, options), options);
}

SdkResult<std::shared_ptr<Remote>> remote_from_storage(const BucketAdapterV1& adapter, const RemoteOptions& options) {
  QV_TRY(check_remote_concurrency(options));
  return remote_of(open_adapter_exchange(adapter, options), options);
}

SdkResult<RemoteStatus> remote_status(const Remote& remote) {
  if (remote.closed()) return RemoteStatus{.closed = true};
  RuntimeCallResult<ExchangeStatus> status = read_exchange_status(*remote.exchange());
  if (!status) return std::unexpected(map_runtime_error(std::move(status).error()));
  // The flag tells a cached history of length 0 from no cached history, since both give a count of
  // 0.
  return RemoteStatus{.retained_count_present = status->retained_count.has_value(),
                      .retained_count = status->retained_count.value_or(0),
                      .maintenance_failures = status->maintenance_failures,
                      .maintenance_pending = status->maintenance_pending,
                      .closed = false};
}

SdkResult<CollectionReport> remote_collect(const Remote& remote, const RetentionPolicy& policy) {
  // Comes before the closed check in run_collection, so a closed Remote with an unbounded policy
  // reports the invalid argument.
  if (!policy) {
    return remote_caller_failure(error_code::kInvalidArgument, "collect needs a bounded retention policy",
                                 "Pass RetentionPolicy::bounded(keep_last, collect_at).");
  }
  // Only keep_last matters for an explicit collection; collect_at is not consulted.
  return run_collection(remote, policy->keep_last, false);
}

SdkResult<CollectionReport> remote_recover_abandoned_collection(const Remote& remote) {
  const RetentionPolicy& own = remote.options().retention;
  // A Remote whose policy keeps 3 recovers with 3; one without a policy uses the default of 10.
  return run_collection(remote, own ? own->keep_last : kDefaultRecoveryKeepLast, true);
}

// The use_count test is a momentary reading, not a lock: no other thread may be taking a new
// reference to this exchange through the Remote during the call. The callers' serialisation of
// operations on one Remote has to provide that.
SdkResult<void> remote_close(Remote& remote) {
  if (remote.closed()) return {};
  // The Remote's own reference must be the only one: every Database and Snapshot
  // opened on it holds another until it closes.
  if (remote.exchange().use_count() > 1) {
    return remote_caller_failure(error_code::kInvalidState, "remote still has open databases or snapshots",
                                 "Close those owners before closing the Remote.");
  }
  RuntimeCallResult<void> closed = close_exchange(*remote.exchange());
  if (!closed) return std::unexpected(map_runtime_error(std::move(closed).error()));
  // Set last, so that after a failed close the next call does not return early but tries the
  // exchange again.
  remote.mark_closed();
  return {};
}

void note_remote_engine_profile(const std::shared_ptr<ExchangeHolder>& exchange, std::uint8_t engine_profile) {
  if (!exchange) return;
  ProfileNotes& notes = profile_notes();
  std::lock_guard lock(notes.mutex);
  // Expired notes must go before the search below. A new exchange can reuse a dead one's address;
  // matching the old note would update an entry whose weak pointer stays expired, and the lookup
  // would then skip it.
  std::erase_if(notes.notes, [](const ProfileNote& note) { return note.exchange.expired(); });
  for (ProfileNote& note : notes.notes) {
    if (note.address == exchange.get()) {
      // A live exchange has one note, and the latest profile replaces the earlier one.
      note.engine_profile = engine_profile;
      return;
    }
  }
  notes.notes.push_back(ProfileNote{exchange, exchange.get(), engine_profile});
}

// Empty means that no profile was noted for this exchange, and reencrypt_remote then picks its own
// first try. Expired notes are skipped here and erased by the next call that notes a profile.
std::optional<std::uint8_t> remote_engine_profile(const ExchangeHolder& exchange) {
  ProfileNotes& notes = profile_notes();
  std::lock_guard lock(notes.mutex);
  for (const ProfileNote& note : notes.notes) {
    // A live note for this address is this exchange's: an address is only reused
    // after the exchange it named has gone, and then its note has expired.
    if (note.address == &exchange && !note.exchange.expired()) return note.engine_profile;
  }
  return std::nullopt;
}

}  // namespace quorvel::sdk
