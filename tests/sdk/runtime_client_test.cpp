// The runtime client frame: how a status and error record become a
// RuntimeCallError, how buffers are taken and given back (with release failures
// injected through the replaceable release calls), the bucket adapter call
// nesting, and the close and release order of the holders over real sessions,
// connections, exchanges and DuckDB handles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime_abi/runtime_buffers.h"
#include "sdk/runtime_call_matchers.h"
#include "sdk/runtime_client.h"
#include "session/host_local_adapter_fixture.h"
#include "support/temp_dir.h"

namespace quorvel::sdk {
namespace {

using test::CallSucceeds;
using test::FailsWithCode;
using test::RefusedWith;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- Recording and failing release calls ----

struct ReleaseLog {
  // One list per release call, in call order, so a token sent to the wrong call shows up in the
  // wrong list.
  std::vector<std::uint64_t> buffers, outcomes, prepared, rebases;
  std::uint32_t fail_with = 0;  // nonzero: every release fails with this code and no message
};
// The release calls receive a token and an error record but no context pointer, so the log they
// write to has to be global. The fixture resets it before each of its tests.
ReleaseLog g_log;

// The token is logged before the failure is decided, so a refused release still counts as an
// attempt. On failure just the code is written, which leaves the message empty and makes the
// client supply its own text. The error pointer may be null.
std::uint32_t record_release(std::vector<std::uint64_t>& into, std::uint64_t token, ErrorV1* error) {
  into.push_back(token);
  if (g_log.fail_with == 0) return 0;
  if (error != nullptr) error->code = g_log.fail_with;
  return g_log.fail_with;
}
std::uint32_t log_buffer(std::uint64_t token, ErrorV1* error) { return record_release(g_log.buffers, token, error); }
std::uint32_t log_outcome(std::uint64_t token, ErrorV1* error) { return record_release(g_log.outcomes, token, error); }
std::uint32_t log_prepared(std::uint64_t token, ErrorV1* error) {
  return record_release(g_log.prepared, token, error);
}
std::uint32_t log_rebase(std::uint64_t token, ErrorV1* error) { return record_release(g_log.rebases, token, error); }

// Installs the recording releases for one test and puts the real ones back.
class RecordedReleases : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log = ReleaseLog{};
    // The order here decides which list a token lands in: buffers, outcomes, prepared syncs,
    // rebases. The call returns the set it replaces, which TearDown needs.
    previous_ = set_runtime_release_calls({&log_buffer, &log_outcome, &log_prepared, &log_rebase});
  }
  // GoogleTest runs this even after a fatal assertion in the test body. Without it, later tests
  // over the real runtime would log their tokens instead of giving them back.
  void TearDown() override { set_runtime_release_calls(previous_); }

 private:
  RuntimeReleaseCalls previous_;
};

// Starts from a fresh record so that its size and version are valid, then sets just what the case
// is about. The default message is the empty buffer with token 0.
ErrorV1 failed_record(std::uint32_t code, RuntimeBuffer message = {}) {
  ErrorV1 record = fresh_error_record();
  record.code = code;
  record.message = message;
  return record;
}

// Registers the text with the real runtime, so the result carries a live token that somebody has
// to release. If registration fails, the test is marked failed and gets an empty buffer.
RuntimeBuffer runtime_buffer(std::string_view text) {
  auto registered = runtime_abi::register_runtime_text(text);
  EXPECT_TRUE(registered.has_value());
  return registered ? *registered : RuntimeBuffer{};
}

// The runtime's answer to releasing a token a second time.
std::uint32_t release_again(std::uint64_t token) { return quorvel_runtime_buffer_release_v1(token, nullptr); }

// ---- check_runtime_call ----

TEST_F(RecordedReleases, SuccessIgnoresTheRecordEvenWhenItHoldsGarbage) {
  // A status of 0 decides alone. Code 5, the impossible buffer and the wrong struct_size must all
  // be left unread, and token 77 must not be released.
  ErrorV1 garbage = failed_record(5, RuntimeBuffer{77, nullptr, 3});
  garbage.struct_size = 0xdead;
  EXPECT_THAT(check_runtime_call(0, garbage), CallSucceeds());
  EXPECT_THAT(g_log.buffers, IsEmpty());
}

TEST_F(RecordedReleases, FailureCodesAndMessages) {
  // The byte 0xFF cannot occur in valid UTF-8. It must come back as the three bytes EF BF BD, the
  // replacement character, with the text on both sides kept.
  const std::string invalid_utf8 = "disk \xff gone";
  struct Case {
    const char* name;
    std::uint32_t status;
    ErrorV1 record;
    RuntimeCallError expected;
  };
  // Token 0 marks bytes that the runtime does not own, here a string literal, so the message is
  // read but nothing is released.
  ErrorV1 sqlite = failed_record(20, RuntimeBuffer{0, reinterpret_cast<const std::uint8_t*>("constraint"), 10});
  // In SQLite's numbering the low byte of an extended code is its primary code: 2067 is 8 * 256 +
  // 19. The two values therefore fit together, as they would in a real failure.
  sqlite.sqlite_primary_code = 19;
  sqlite.sqlite_extended_code = 2067;
  const Case cases[] = {
      {"empty message names the status", 7, failed_record(0), {"quorvel Runtime operation failed with code 7", 7, 0, 0}},
      {"record code wins, message names the status", 7, failed_record(5),
       {"quorvel Runtime operation failed with code 7", 5, 0, 0}},
      {"sqlite codes are copied", 20, sqlite, {"constraint", 20, 19, 2067}},
      {"invalid UTF-8 is replaced", 4,
       failed_record(4, RuntimeBuffer{0, reinterpret_cast<const std::uint8_t*>(invalid_utf8.data()),
                                      invalid_utf8.size()}),
       {"disk \xEF\xBF\xBD gone", 4, 0, 0}},
      {"null data with a length", 4, failed_record(4, RuntimeBuffer{0, nullptr, 3}),
       {"quorvel Runtime returned an invalid owned buffer", 4, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = check_runtime_call(c.status, c.record);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
  }
  EXPECT_THAT(g_log.buffers, IsEmpty());  // no case carried a token
}

TEST_F(RecordedReleases, AnInvalidMessageBufferIsStillGivenBack) {
  // Null data with length 3 cannot be read, so a fixed text takes the message's place. Token 9 is
  // released all the same, because otherwise the runtime would keep the buffer.
  auto result = check_runtime_call(4, failed_record(4, RuntimeBuffer{9, nullptr, 3}));
  EXPECT_THAT(result, FailsWithCode(4, "quorvel Runtime returned an invalid owned buffer"));
  EXPECT_THAT(g_log.buffers, ElementsAre(9u));
}

TEST_F(RecordedReleases, AFailedMessageReleaseIsNotReported) {
  // The release fails with 18, but the caller must still see the original failure, code 4 with
  // "gone". take_runtime_buffer does the opposite and reports the failed release.
  g_log.fail_with = 18;
  const std::string text = "gone";
  auto result = check_runtime_call(
      4, failed_record(4, RuntimeBuffer{12, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  EXPECT_THAT(result, FailsWithCode(4, "gone"));
  EXPECT_THAT(g_log.buffers, ElementsAre(12u));
}

TEST(CheckRuntimeCall, ARealMessageIsCopiedAndReleased) {
  const RuntimeBuffer message = runtime_buffer("local owner is closed");
  auto result = check_runtime_call(4, failed_record(4, message));
  EXPECT_THAT(result, FailsWithCode(4, "local owner is closed"));
  // A nonzero answer means the runtime no longer knows the token, so check_runtime_call released
  // it after copying the text.
  EXPECT_NE(release_again(message.token), 0u);  // already given back
}

// ---- take_runtime_buffer ----

TEST(TakeRuntimeBuffer, CopiesTheBytesAndGivesTheBufferBack) {
  const RuntimeBuffer buffer = runtime_buffer("TRR2 bytes");
  auto taken = take_runtime_buffer(buffer);
  ASSERT_THAT(taken, CallSucceeds());
  EXPECT_EQ(std::string(taken->begin(), taken->end()), "TRR2 bytes");
  EXPECT_NE(release_again(buffer.token), 0u);
}

TEST(TakeRuntimeBuffer, AReleaseThatFailsReplacesTheBytes) {
  const RuntimeBuffer buffer = runtime_buffer("read twice");
  // Despite the helper's name this is the first release of the token, so it must succeed. It makes
  // the token stale for the take below.
  ASSERT_EQ(release_again(buffer.token), 0u);
  // The token is gone, so the take fails with the runtime's own refusal.
  const std::string kept = "read twice";
  // Pairs the stale token with bytes the test owns, since the runtime's own memory may not be read
  // after the release. The bytes are perfectly readable, so the failure can come from the release
  // alone.
  auto taken =
      take_runtime_buffer(RuntimeBuffer{buffer.token, reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size()});
  EXPECT_THAT(taken, FailsWithCode(18, "buffer token is invalid or released"));
}

TEST_F(RecordedReleases, TakeOfTheEmptyBufferCallsNothing) {
  // Token 0 with no bytes is how an absent buffer looks. It gives an empty result, and calling the
  // release for it would be an error to avoid.
  auto taken = take_runtime_buffer(RuntimeBuffer{0, nullptr, 0});
  ASSERT_THAT(taken, CallSucceeds());
  EXPECT_THAT(*taken, IsEmpty());
  EXPECT_THAT(g_log.buffers, IsEmpty());
}

TEST_F(RecordedReleases, TakeOfANullBufferWithALengthIsRefusedAndReleased) {
  // The SDK makes this refusal itself, hence code 18 with zero SQLite codes. Token 5 is still
  // given back before the error is returned.
  EXPECT_THAT(take_runtime_buffer(RuntimeBuffer{5, nullptr, 2}),
              RefusedWith("quorvel Runtime returned an invalid owned buffer"));
  EXPECT_THAT(g_log.buffers, ElementsAre(5u));
}

TEST_F(RecordedReleases, TakeReportsAnInjectedReleaseFailure) {
  // The injected failure has no message, so the error text is built from status 4. The bytes "abc"
  // are dropped: a take succeeds only if its release does.
  g_log.fail_with = 4;
  const std::string bytes = "abc";
  auto taken =
      take_runtime_buffer(RuntimeBuffer{31, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  EXPECT_THAT(taken, FailsWithCode(4, "quorvel Runtime operation failed with code 4"));
  EXPECT_THAT(g_log.buffers, ElementsAre(31u));
}

// ---- quiet token releases ----

TEST_F(RecordedReleases, QuietReleasesGoToTheirOwnExportAndClearOnlyAcceptedTokens) {
  // The tokens all differ, so a mixed-up call would show as a wrong number in one of the lists.
  // Zero means nothing is held and must not reach the release call, which is why outcomes holds 11
  // alone.
  std::uint64_t none = 0, outcome = 11, prepared = 12, rebase = 13;
  release_sync_outcome_quietly(none);
  release_sync_outcome_quietly(outcome);
  release_prepared_sync_quietly(prepared);
  release_prepared_rebase_quietly(rebase);
  EXPECT_THAT(g_log.outcomes, ElementsAre(11u));
  EXPECT_THAT(g_log.prepared, ElementsAre(12u));
  EXPECT_THAT(g_log.rebases, ElementsAre(13u));
  EXPECT_EQ(outcome, 0u);
  EXPECT_EQ(prepared, 0u);
  EXPECT_EQ(rebase, 0u);

  // From here on releases are refused. A quiet release has no way to report that, so the unchanged
  // token is the caller's one sign of it.
  g_log.fail_with = 18;
  std::uint64_t refused = 21;
  release_sync_outcome_quietly(refused);
  EXPECT_EQ(refused, 21u);  // kept, so a later release can try again
}

// ---- errors the SDK makes ----

TEST(SdkErrors, ContractErrorsAndBodyErrors) {
  // An error the SDK makes itself has code 18 and zero SQLite codes, the same shape that
  // RefusedWith looks for.
  EXPECT_EQ(sdk_contract_error("quorvel Runtime returned a zero session handle"),
            (RuntimeCallError{"quorvel Runtime returned a zero session handle", 18, 0, 0}));
  // SQLite errors from the base layer become runtime code 20 and keep both of their codes. The low
  // byte of 517 is 5, since 517 is 2 * 256 + 5.
  EXPECT_EQ(runtime_call_error_from(base::sqlite_error("database is locked", 5, 517)),
            (RuntimeCallError{"database is locked", 20, 5, 517}));
  EXPECT_EQ(runtime_call_error_from(base::make_error(base::ErrorKind::SyncDeferred, "")),
            (RuntimeCallError{"quorvel Runtime operation failed with code 14", 14, 0, 0}));
}

TEST(Records, FreshErrorRecordAndEngineProfiles) {
  const ErrorV1 record = fresh_error_record();
  // Sizes are pinned as plain numbers because the records cross the runtime's binary interface.
  // Adding or reordering fields so that a size changes fails here first.
  EXPECT_EQ(record.struct_size, 48u);
  EXPECT_EQ(record.abi_version, 1u);
  EXPECT_EQ(record.code, 0u);
  EXPECT_EQ(record.message.token, 0u);
  const auto status = headed_record<AutoSyncStatusV1>();
  EXPECT_EQ(status.struct_size, 304u);
  EXPECT_EQ(status.abi_version, 1u);
  // Unlike headed_record, zeroed_record leaves the size at 0, so the two cannot be swapped where a
  // filled-in header is expected.
  EXPECT_EQ(zeroed_record<SyncOutcomeV1>().struct_size, 0u);
  EXPECT_EQ(runtime_engine_profile(0), QUORVEL_ENGINE_PROFILE_ROLLBACK_V1);
  EXPECT_EQ(runtime_engine_profile(1), QUORVEL_ENGINE_PROFILE_WAL_EXCLUSIVE_V1);
  EXPECT_EQ(arg_data(std::string_view()), nullptr);
}

// ---- adapter call nesting ----

TEST(AdapterCallNesting, WithoutAContextNothingIsEntered) {
  // A null context is a normal case, not an error: the caller gets a value that counts nothing and
  // has nothing to leave.
  auto nesting = adapter_call_nesting_enter(nullptr);
  ASSERT_TRUE(nesting.has_value());
  EXPECT_FALSE(nesting->entered());
}

TEST(AdapterCallNesting, CountsCallsInFlightAndDropsDeferredReferencesWhenNoneIs) {
  auto context = std::make_shared<BucketAdapterCallContext>();
  auto deferred = std::make_shared<int>(7);
  std::weak_ptr<int> watch = deferred;
  {
    auto outer = adapter_call_nesting_enter(context);
    ASSERT_TRUE(outer.has_value());
    // The pointer is moved into the context, which becomes its sole owner. The weak pointer can
    // then tell exactly when the context lets it go.
    context->defer_reference(std::move(deferred));
    {
      auto inner = adapter_call_nesting_enter(context);
      ASSERT_TRUE(inner.has_value());
      EXPECT_EQ(context->nesting(0), 2u);
      EXPECT_FALSE(watch.expired());  // a call is in flight: kept
    }
    EXPECT_EQ(context->nesting(0), 1u);
  }
  EXPECT_EQ(context->nesting(0), 0u);
  EXPECT_FALSE(watch.expired());  // dropped only by the next entry
  // The count is 0 at this point, so entering first drops what was deferred. Reaching 0 by leaving
  // does not do it, as the check above shows.
  auto next = adapter_call_nesting_enter(context);
  EXPECT_TRUE(watch.expired());
  // Leaving by hand and then again must lower the count once: 1 to 0, and no further. The
  // destructor at the end of the test may not lower it either.
  next->leave();
  next->leave();  // idempotent
  EXPECT_EQ(context->nesting(0), 0u);
}

// ---- holders over the real runtime ----

constexpr std::string_view kClientId = "client-1";

// The options point into the caller's string and do not copy it, so root has to live through the
// call. A local adapter selects the open call that keeps local state with the host. After a
// failure the test is marked failed and the returned handle is whatever the call left, 0 at the
// start.
std::uint64_t open_session(const std::string& root, LocalAdapterV1* local = nullptr) {
  OpenOptionsV1 options;
  quorvel_runtime_open_options_init_v1(&options);
  options.root = reinterpret_cast<const std::uint8_t*>(root.data());
  options.root_len = root.size();
  options.client_id = reinterpret_cast<const std::uint8_t*>(kClientId.data());
  options.client_id_len = kClientId.size();
  AttachmentOptionsV1 attachment;
  quorvel_runtime_attachment_options_init_v1(&attachment);
  std::uint64_t session = 0;
  auto opened = call_runtime([&](ErrorV1* error) {
    return local == nullptr
               ? quorvel_runtime_session_open_configured_v1(&options, &attachment, &session, error)
               : quorvel_runtime_session_open_with_local_configured_v1(&options, &attachment, local, &session, error);
  });
  EXPECT_THAT(opened, CallSucceeds());
  return session;
}

std::uint64_t connect(std::uint64_t session) {
  AttachmentOptionsV1 attachment;
  quorvel_runtime_attachment_options_init_v1(&attachment);
  std::uint64_t connection = 0;
  EXPECT_THAT(call_runtime([&](ErrorV1* error) {
                return quorvel_runtime_session_connect_v1(session, &attachment, nullptr, &connection, error);
              }),
              CallSucceeds());
  return connection;
}

// Takes the raw handle rather than a holder, so tests can ask about a session whose holder is
// already destroyed.
RuntimeCallResult<void> session_status(std::uint64_t session, SessionStatusV1& status) {
  status = headed_record<SessionStatusV1>();
  return call_runtime([&](ErrorV1* error) {
    return quorvel_runtime_session_status_v1(session, &status, record_size<SessionStatusV1>(), error);
  });
}

int g_retirements = 0;
bool g_retire_fails = false;
RuntimeCallResult<void> counting_retirer(SessionHolder&) {
  // Counts before it decides to fail, so the counter holds attempts, not successes.
  ++g_retirements;
  if (g_retire_fails) return sdk_contract_failure("automatic-sync driver lock is poisoned");
  return {};
}

class HolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_retirements = 0;
    g_retire_fails = false;
  }
  SessionHolder::Settings settings() {
    SessionHolder::Settings s;
    s.retire_driver = &counting_retirer;
    return s;
  }
  // A fixture member outlives the locals of the test body, so holders close their sessions before
  // the directory is removed.
  quorvel::testing::TempDir dir_;
};

TEST_F(HolderTest, TheLastReferenceRetiresTheDriverThenClosesAndReleasesTheSession) {
  const std::uint64_t session = open_session(dir_.file("a"));
  auto holder = std::make_shared<SessionHolder>(session, settings());
  auto second = holder;
  holder.reset();
  // One reference is left, so neither the driver nor the session may have been touched yet.
  EXPECT_EQ(g_retirements, 0);
  second.reset();
  EXPECT_EQ(g_retirements, 1);
  SessionStatusV1 status;
  // The holder is gone, so the raw handle is used to ask the runtime. This refusal means the
  // session was released, not merely closed.
  EXPECT_THAT(session_status(session, status), FailsWithCode(18, "session handle is invalid or released"));
}

TEST_F(HolderTest, AFailedRetirementLeavesTheSessionOpenAndCloseCanBeRetried) {
  SessionHolder holder(open_session(dir_.file("a")), settings());
  const std::uint64_t session = holder.session();
  g_retire_fails = true;
  // The driver is retired before the session is closed, and a failure there ends the close. The
  // handle stays in the holder and the runtime still reports the session open, so nothing is half
  // done.
  EXPECT_THAT(close_runtime_session(holder), RefusedWith("automatic-sync driver lock is poisoned"));
  EXPECT_EQ(holder.session(), session);
  SessionStatusV1 status;
  ASSERT_THAT(session_status(session, status), CallSucceeds());
  EXPECT_EQ(status.open, 1u);

  g_retire_fails = false;
  EXPECT_THAT(close_runtime_session(holder), CallSucceeds());
  EXPECT_EQ(holder.session(), 0u);
  EXPECT_THAT(close_runtime_session(holder), CallSucceeds());  // closed: nothing to do
  // Three closes but two retirements: the first attempt failed, the second succeeded, and the
  // third found handle 0 and returned before calling the retirer.
  EXPECT_EQ(g_retirements, 2);
}

TEST_F(HolderTest, AConnectionIsClosedAndReleasedOnce) {
  SessionHolder holder(open_session(dir_.file("a")), settings());
  // Keeps a plain copy of the handle, because a successful close sets the atomic to 0 and the last
  // check needs the old value.
  const std::uint64_t handle = connect(holder.session());
  std::atomic<std::uint64_t> connection{handle};
  EXPECT_THAT(close_runtime_connection(holder, connection), CallSucceeds());
  EXPECT_EQ(connection.load(), 0u);
  EXPECT_THAT(close_runtime_connection(holder, connection), CallSucceeds());
  // The runtime refuses this release because the close already did it. A connection that was
  // closed but not released would accept it.
  EXPECT_THAT(call_runtime([&](ErrorV1* error) { return quorvel_runtime_connection_release_v1(handle, error); }),
              FailsWithCode(18, "connection handle is invalid or released"));
}

// Closes from inside a host storage callback, where the runtime refuses every
// close: the handles must stay so that a later close succeeds.
struct CallbackCloses {
  SessionHolder* session = nullptr;
  std::atomic<std::uint64_t>* connection = nullptr;
  std::vector<RuntimeCallResult<void>> results;
};

void close_from_callback(void* context) {
  auto* closes = static_cast<CallbackCloses*>(context);
  // One statement may reach the hook more than once. Recording just the first time keeps the
  // results at two entries, the connection's and then the session's.
  if (!closes->results.empty()) return;
  closes->results.push_back(close_runtime_connection(*closes->session, *closes->connection));
  closes->results.push_back(close_runtime_session(*closes->session));
}

TEST_F(HolderTest, ClosesRefusedInsideAStorageCallbackKeepTheirHandles) {
  // The store is freed after the inner block ends, because the writer's holder closes its session
  // there and that session still uses the store.
  TestLocalStore* store = test_local_store_new();
  {
    LocalAdapterV1 adapter;
    test_local_store_adapter(store, &adapter);
    // The host keeps the local state; the directory holds only the SQLite files.
    std::filesystem::create_directories(dir_.file("writer"));
    SessionHolder writer(open_session(dir_.file("writer"), &adapter), SessionHolder::Settings{});
    // The closes aim at a different session from the one that is writing, so the refusal depends
    // on being inside a callback and not on which session is busy.
    SessionHolder other(open_session(dir_.file("other")), settings());
    const std::uint64_t other_session = other.session();
    std::atomic<std::uint64_t> connection{connect(other_session)};
    const std::uint64_t connection_handle = connection.load();

    CallbackCloses closes{&other, &connection, {}};
    // Armed once both sessions and the connection are open, so that the CREATE TABLE below is what
    // triggers the closes.
    store->hook = &close_from_callback;
    store->hook_context = &closes;
    const std::string_view sql = "CREATE TABLE t(x)";
    RuntimeBuffer rows{};
    // The statement itself must succeed: the refused closes inside its storage callback may not
    // disturb it.
    EXPECT_THAT(call_runtime([&](ErrorV1* error) {
                  return quorvel_runtime_session_execute_v1(writer.session(), arg_data(sql), sql.size(), nullptr, 0,
                                                            &rows, error);
                }),
                CallSucceeds());
    // Disarmed before the block ends. The closes record is destroyed before the writer, so a hook
    // left in place could reach a dead object while the writer's session closes.
    store->hook = nullptr;
    (void)take_runtime_buffer(rows);

    // Has to be fatal, since the lines below index the results. It also proves that the hook ran
    // at all.
    ASSERT_EQ(closes.results.size(), 2u);
    // The connection's close failed; its release was tried and refused as well,
    // and the close error is the one reported.
    EXPECT_THAT(closes.results[0], FailsWithCode(18, "recursive close from a storage callback is refused"));
    EXPECT_EQ(connection.load(), connection_handle);
    EXPECT_THAT(closes.results[1], FailsWithCode(18, "recursive close from a storage callback is refused"));
    EXPECT_EQ(other.session(), other_session);

    // The same handles close normally outside the callback, which is why the refusals had to leave
    // them in place.
    EXPECT_THAT(close_runtime_connection(other, connection), CallSucceeds());
    EXPECT_EQ(connection.load(), 0u);
    EXPECT_THAT(close_runtime_session(other), CallSucceeds());
    EXPECT_EQ(other.session(), 0u);
  }
  test_local_store_free(store);
}

std::uint64_t open_exchange(const std::string& root) {
  ExchangeOptionsV1 options;
  quorvel_runtime_exchange_options_init_v1(&options);
  std::uint64_t exchange = 0;
  EXPECT_THAT(call_runtime([&](ErrorV1* error) {
                return quorvel_runtime_exchange_open_filesystem_v1(&options, arg_data(root), root.size(), &exchange,
                                                                   error);
              }),
              CallSucceeds());
  return exchange;
}

TEST_F(HolderTest, AnExchangeWithAnAttachedSessionStaysUntilItCanBeClosed) {
  auto context = std::make_shared<BucketAdapterCallContext>();
  // The test keeps its own reference to the context, so it can still compare and count after the
  // holder has dropped its one.
  ExchangeHolder exchange(open_exchange(dir_.file("bucket")), nullptr, context);
  const std::uint64_t handle = exchange.exchange();

  OpenOptionsV1 options;
  quorvel_runtime_open_options_init_v1(&options);
  const std::string root = dir_.file("sparse");
  options.root = arg_data(root);
  options.root_len = root.size();
  options.client_id = arg_data(kClientId);
  options.client_id_len = kClientId.size();
  AttachmentOptionsV1 attachment;
  quorvel_runtime_attachment_options_init_v1(&attachment);
  SparseOptionsV1 sparse;
  quorvel_runtime_sparse_options_init_v1(&sparse);
  std::uint64_t sparse_session = 0;
  // Opening the sparse session against the raw exchange handle attaches it, and that attachment is
  // what makes the exchange refuse to close.
  ASSERT_THAT(call_runtime([&](ErrorV1* error) {
                return quorvel_runtime_session_open_sparse_v1(&options, &attachment, &sparse, handle,
                                                              &sparse_session, error);
              }),
              CallSucceeds());
  SessionHolder::Settings bound = settings();
  // The session's holder is given the same call context as the exchange, so both count their calls
  // in one place.
  bound.adapter_context = exchange.adapter_context();
  // Held by pointer so that the test can end the session at a chosen moment, between the refused
  // close and the one that succeeds.
  auto session = std::make_unique<SessionHolder>(sparse_session, std::move(bound));

  EXPECT_THAT(close_exchange(exchange), FailsWithCode(18, "exchange handle has an attached sparse session"));
  EXPECT_EQ(exchange.exchange(), handle);
  EXPECT_EQ(exchange.adapter_context(), context);
  EXPECT_EQ(context->nesting(0), 0u);  // left again after the failure

  session.reset();  // closes and releases the sparse session
  EXPECT_THAT(close_exchange(exchange), CallSucceeds());
  EXPECT_EQ(exchange.exchange(), 0u);
  // A successful close gives up the context together with the handle; the refused one above kept
  // both.
  EXPECT_EQ(exchange.adapter_context(), nullptr);
  EXPECT_THAT(call_runtime([&](ErrorV1* error) { return quorvel_runtime_exchange_release_v1(handle, error); }),
              FailsWithCode(18, "exchange handle is invalid or released"));
}

TEST_F(HolderTest, ADuckDbHandleIsClosedAndReleased) {
  const char* library = std::getenv("QUORVEL_DUCKDB_LIBRARY");
  // Needs a real DuckDB library, so an unset or empty variable skips the test instead of failing
  // it.
  if (library == nullptr || *library == '\0') GTEST_SKIP() << "QUORVEL_DUCKDB_LIBRARY is not set";
  auto session = std::make_shared<SessionHolder>(open_session(dir_.file("a")), settings());
  DuckDbOptionsV1 options;
  quorvel_runtime_duckdb_options_init_v1(&options);
  // The options refer to these bytes without copying them, so the string has to stay alive until
  // the open call returns.
  const std::string path = library;
  options.source = arg_data(path);
  options.source_len = path.size();
  std::uint64_t handle = 0;
  ASSERT_THAT(call_runtime([&](ErrorV1* error) {
                return quorvel_runtime_session_open_duckdb_v1(session->session(), &options, &handle, error);
              }),
              CallSucceeds());
  // Takes the session along with the handle, because the analytical handle was opened on that
  // session.
  DuckDbAnalytics analytics(session, handle);
  EXPECT_THAT(close_duckdb_analytics(analytics), CallSucceeds());
  EXPECT_EQ(analytics.handle.load(), 0u);
  // The handle is 0 by now, so a repeated close succeeds with nothing to do. The raw handle below
  // shows that the first close really reached the runtime.
  EXPECT_THAT(close_duckdb_analytics(analytics), CallSucceeds());
  EXPECT_THAT(call_runtime([&](ErrorV1* error) { return quorvel_runtime_duckdb_close_v1(handle, error); }),
              FailsWithCode(18, "DuckDB analytical handle is invalid or released"));
}

}  // namespace
}  // namespace quorvel::sdk
