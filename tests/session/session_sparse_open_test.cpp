// Sparse session opens: sessions bound to an exchange over an empty local directory
// read the published database from the bucket; exact-revision sessions are pinned
// read-only; the four open exports check their records before the exchange is
// touched; the attachment count follows every open, failure and close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection_test_support.h"
#include "host_local_adapter_fixture.h"
#include "sparse_session_support.h"
#include "storage/host_errors.h"

namespace quorvel::session::test {
namespace {

using exchange_abi::test::close_exchange;
using exchange_abi::test::release_exchange;

// A sparse session's records over a directory of its own; opened on demand. The
// attachment options ask for a checkpoint policy in both profiles: a sparse session
// takes it only when it is a WAL session following the remote head.
struct SparseReader {
  // The initializers run in the order the fields are declared, so dir already exists when options
  // takes its path. The attachment record is filled in the body because its init function writes
  // through a pointer.
  explicit SparseReader(std::uint32_t profile)
      : options(dir.path(), profile), sparse(sparse_options()), prefetch(prefetch_options()) {
    quorvel_runtime_attachment_options_init_v1(&attachment);
  }

  // Passes the prefetch record in whatever form is chosen, and no adapter, so the host form is
  // called directly by the test that needs it. The handle lands in session and replaces any
  // earlier value; close and release one session before opening the next.
  CallOutcome open(std::uint64_t exchange, SparseForm form = SparseForm::plain) {
    return call_sparse_open({form, &options.record, &attachment, &sparse, &prefetch, nullptr, exchange, &session});
  }
  // Release is tried only after close succeeds, and the caller gets the outcome of the first step
  // that failed. The handle is cleared only when both succeed, so after a failure it still names
  // the session.
  CallOutcome close_and_release() {
    CallOutcome closed = close_session(session);
    if (closed.returned != 0) return closed;
    CallOutcome released = release_session(session);
    if (released.returned == 0) session = 0;
    return released;
  }

  // Must stay declared before options, which is built from its path. Being first also means it is
  // destroyed last, after the records that refer to the directory.
  quorvel::testing::TempDir dir;
  OpenOptions options;
  AttachmentOptionsV1 attachment{};
  SparseOptionsV1 sparse;
  PrefetchOptionsV1 prefetch;
  std::uint64_t session = 0;
};

// What registration made of the session: its automatic-sync state and whether its
// connections get a checkpoint policy.
struct Registered {
  // Unbound is also the state expected of a pinned session, so this default alone would prove
  // nothing; registered() therefore records a failure when the state cannot be read.
  runtime_abi::AutoSyncStateKind auto_sync = runtime_abi::AutoSyncStateKind::Unbound;
  bool checkpoint_policy = false;
  bool exact_revision = false;
};
// Looks into the engine behind the handle instead of going through the exports. It uses EXPECT
// checks because a fatal gtest assertion cannot be used in a function that returns a value; after
// a failed check the affected field keeps its default or becomes false.
Registered registered(std::uint64_t session) {
  Registered result;
  const runtime_abi::SessionEngineRef engine = engine_of(session);
  auto state = engine->auto_sync.with_state([](runtime_abi::AutoSyncState& s) { return s.state; });
  EXPECT_TRUE(state.has_value());
  if (state) result.auto_sync = *state;
  const std::optional<DefaultConnectionOptions>& options = engine->runtime->default_connection().options;
  EXPECT_TRUE(options.has_value());
  // The first operand guards the dereference: the EXPECT above does not stop the function when the
  // options are absent.
  result.checkpoint_policy = options && options->checkpoint_policy.has_value();
  result.exact_revision = engine->runtime->exact_revision();
  return result;
}

class SparseOpenTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(SparseOpenTest, AnEmptyDirectoryReadsThePublishedDatabaseFromTheBucket) {
  PublishingWriter writer(GetParam());
  writer.insert_page_rows(40);
  writer.publish();

  SparseReader reader(GetParam());
  ASSERT_THAT(reader.open(writer.exchange()), Succeeds());
  EXPECT_NE(reader.session, 0u);
  // The writer uses the same exchange, yet the count is exactly one, so only the sparse reader is
  // counted and not the writer's own session.
  EXPECT_EQ(attached_sessions(writer.exchange()), 1u);
  const Registered bound = registered(reader.session);
  EXPECT_EQ(bound.auto_sync, runtime_abi::AutoSyncStateKind::Scheduled);
  EXPECT_EQ(bound.checkpoint_policy, GetParam() == kWalProfile);  // never for the rollback profile
  EXPECT_FALSE(bound.exact_revision);
  EXPECT_EQ(query_integer(reader.session, "SELECT count(*) FROM t"), 40);
  EXPECT_EQ(query_integer(reader.session, "SELECT length(v) FROM t WHERE k = 17"), 60002);

  // While the session is attached the exchange refuses to go away.
  EXPECT_THAT(close_exchange(writer.exchange()),
              FailsWithCode(kContractViolationCode, "exchange handle has an attached sparse session"));
  EXPECT_THAT(release_exchange(writer.exchange()),
              FailsWithCode(kContractViolationCode, "exchange handle has an attached sparse session"));
  // Close and release are separate calls here, not close_and_release(), so that the count can be
  // read between them: closing alone gives the attachment back, before the handle is released.
  EXPECT_THAT(close_session(reader.session), Succeeds());
  EXPECT_EQ(attached_sessions(writer.exchange()), 0u);
  EXPECT_THAT(release_session(reader.session), Succeeds());
}

INSTANTIATE_TEST_SUITE_P(Profiles, SparseOpenTest, ::testing::Values(kRollbackProfile, kWalProfile),
                         profile_test_name);

TEST(SparseOpenLargeTest, ASparseSessionCountsALargePublishedDatabaseAsTheWriterDoes) {
  PublishingWriter writer(kWalProfile);
  writer.insert_page_rows(sparse_test_pages());
  writer.publish();
  const std::int64_t written = writer.count();
  // Checks the writer's count against the number of rows asked for, so that a short insert cannot
  // pass merely because reader and writer agree on the same wrong number.
  ASSERT_EQ(written, static_cast<std::int64_t>(sparse_test_pages()));

  SparseReader reader(kWalProfile);
  ASSERT_THAT(reader.open(writer.exchange()), Succeeds());
  EXPECT_EQ(query_integer(reader.session, "SELECT count(*) FROM t"), written);
  EXPECT_THAT(reader.close_and_release(), Succeeds());
}

// The first publish holds 5 rows and the second 8. The reader is pinned to the digest of the
// first, so a count of 5 shows that it did not follow the newer head.
TEST(SparseOpenExactRevisionTest, APinnedSessionReadsItsRevisionAndRefusesWrites) {
  PublishingWriter writer(kWalProfile);
  writer.insert_page_rows(5);
  const values::Digest first = writer.publish();
  writer.insert_page_rows(3);
  writer.publish();

  SparseReader reader(kWalProfile);
  // The revision has to be in the sparse record before open(), which reads the record at the call.
  reader.sparse = exact_revision_options(first);
  ASSERT_THAT(reader.open(writer.exchange()), Succeeds());
  const Registered pinned = registered(reader.session);
  EXPECT_EQ(pinned.auto_sync, runtime_abi::AutoSyncStateKind::Unbound);
  EXPECT_FALSE(pinned.checkpoint_policy);  // although the attachment options ask for one
  EXPECT_TRUE(pinned.exact_revision);
  EXPECT_EQ(query_integer(reader.session, "SELECT count(*) FROM t"), 5);
  // Starts zeroed and must still be zero after the refused insert, so a failed execute hands the
  // caller no result buffer.
  RuntimeBuffer rows{};
  const std::string insert = "INSERT INTO t (v) VALUES ('x')";
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_execute_v1(reader.session, text_bytes(insert), insert.size(), nullptr,
                                                          0, &rows, error);
              }),
              FailsWithCode(kReadOnlyRevisionCode, "exact-revision session cannot write the main database"));
  EXPECT_TRUE(is_zero(rows));
  // Run again after the refusal: the session still answers queries, and the insert left the row
  // count at 5.
  EXPECT_EQ(query_integer(reader.session, "SELECT count(*) FROM t"), 5);
  EXPECT_THAT(reader.close_and_release(), Succeeds());
}

TEST(SparseOpenExactRevisionTest, ARevisionOutsideRetainedHistoryFailsAndGivesTheAttachmentBack) {
  PublishingWriter writer(kWalProfile);
  writer.insert_page_rows(2);
  writer.publish();

  SparseReader reader(kWalProfile);
  values::DigestRaw raw{};
  // A digest made of one repeated byte stands for a revision the writer never published. The error
  // must quote its text form, which is why the expected message is built from unknown.str().
  raw.fill(0x5a);
  const values::Digest unknown = values::digest_from_raw(raw);
  reader.sparse = exact_revision_options(unknown);
  // A nonzero starting value makes the later check for zero meaningful: the failed open itself
  // must have cleared the output.
  reader.session = 77;
  EXPECT_THAT(reader.open(writer.exchange()),
              FailsWithCode(kHistoryRetiredCode, "revision is outside retained history: " + unknown.str()));
  EXPECT_EQ(reader.session, 0u);
  EXPECT_EQ(attached_sessions(writer.exchange()), 0u);
}

TEST(SparseOpenTestEmptyBucket, AFreshBranchOnAnEmptyBucketOpensWithoutABaseAndWritesLocally) {
  // This writer opens the exchange but publishes nothing, so the reader finds no revision to start
  // from.
  PublishingWriter writer(kWalProfile);
  SparseReader reader(kWalProfile);
  ASSERT_THAT(reader.open(writer.exchange()), Succeeds());
  execute_ok(reader.session, "CREATE TABLE local (x)");
  execute_ok(reader.session, "INSERT INTO local VALUES (1)");
  EXPECT_EQ(query_integer(reader.session, "SELECT count(*) FROM local"), 1);
  const BranchStatusV1 status = read_branch_status(reader.session);
  // Read after the local writes, so it also shows that creating a table and inserting a row do not
  // by themselves give the branch a base revision.
  EXPECT_EQ(status.has_base_revision, 0u);
  EXPECT_THAT(reader.close_and_release(), Succeeds());
}

TEST(SparseOpenConnectionsTest, FurtherConnectionsReadThroughRemoteReadersOfTheirOwn) {
  PublishingWriter writer(kWalProfile);
  writer.insert_page_rows(24);
  writer.publish();
  SparseReader reader(kWalProfile);
  ASSERT_THAT(reader.open(writer.exchange()), Succeeds());

  constexpr int kConnections = 3;
  std::vector<std::uint64_t> connections;
  // All connections are opened on this thread before any worker starts, so the workers only read
  // the vector and each uses a connection no other thread touches.
  for (int i = 0; i < kConnections; ++i) connections.push_back(connect(reader.session, kWalProfile));
  // Splits the rows by k % 3, so each connection sums values the others do not. With 24
  // consecutive keys each remainder matches 8 rows.
  auto sum_query = [](int i) { return "SELECT sum(length(v)) FROM t WHERE k % 3 = " + std::to_string(i); };
  std::vector<std::int64_t> expected_sums;
  // The expected sums come from the writer's session, which holds the original rows, and not from
  // another sparse read.
  for (int i = 0; i < kConnections; ++i) expected_sums.push_back(query_integer(writer.session(), sum_query(i)));
  // No count or sum of lengths can be -1, so a slot that was never filled fails the comparison.
  // The vectors are sized up front, and each thread writes only its own elements, so no lock is
  // needed.
  std::vector<std::int64_t> counts(kConnections, -1);
  std::vector<std::int64_t> sums(kConnections, -1);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
      // The index is captured by value because the loop goes on changing it while the thread runs;
      // the vectors are captured by reference and outlive the join.
      threads.emplace_back([&, i] {
        counts[i] = connection_query_integer(connections[i], "SELECT count(*) FROM t");
        sums[i] = connection_query_integer(connections[i], sum_query(i));
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_EQ(counts[i], 24) << i;
    EXPECT_EQ(sums[i], expected_sums[i]) << i;
    // A lower bound independent of the writer's answer: 8 rows of more than 60000 each give more
    // than 480000, so an empty or truncated result on both sides would not pass.
    EXPECT_GT(sums[i], 8 * 60000) << i;
  }
  std::uint64_t count = 0;
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_connection_count_v1(reader.session, &count, error);
              }),
              Succeeds());
  // Exactly the three connections opened above are expected, so the session itself adds nothing to
  // this count.
  EXPECT_EQ(count, static_cast<std::uint64_t>(kConnections));
  // The connections are closed and released before the session they belong to.
  for (std::uint64_t connection : connections) {
    EXPECT_THAT(close_connection(connection), Succeeds());
    EXPECT_THAT(release_connection(connection), Succeeds());
  }
  EXPECT_THAT(reader.close_and_release(), Succeeds());
  EXPECT_EQ(attached_sessions(writer.exchange()), 0u);
}

TEST(SparseOpenHostAdapterTest, TheAdapterIsTakenOverOnlyAfterTheExchangeIsAttached) {
  PublishingWriter writer(kWalProfile);
  writer.insert_page_rows(3);
  writer.publish();
  SparseReader reader(kWalProfile);
  TestLocalStore* store = test_local_store_new();
  LocalAdapterV1 adapter;
  test_local_store_adapter(store, &adapter);
  // A byte copy taken before any open, to compare with after the refused call.
  const LocalAdapterV1 original = adapter;

  // A closed exchange: the caller keeps its adapter, untouched.
  PublishingWriter other(kWalProfile);
  // Closing succeeds because no sparse session is attached to this second exchange. The handle is
  // closed but not released, which gives a different error from an unknown handle.
  ASSERT_THAT(close_exchange(other.exchange()), Succeeds());
  EXPECT_THAT(call_sparse_open({SparseForm::host, &reader.options.record, &reader.attachment, &reader.sparse, nullptr,
                                &adapter, other.exchange(), &reader.session}),
              FailsWithCode(kContractViolationCode, "exchange handle is closed"));
  EXPECT_EQ(std::memcmp(&adapter, &original, sizeof adapter), 0);
  // No destroy call means ownership did not move: the same adapter can be passed again to the open
  // that follows.
  EXPECT_EQ(store->destroys, 0u);
  EXPECT_EQ(attached_sessions(other.exchange()), 0u);

  ASSERT_THAT(call_sparse_open({SparseForm::host, &reader.options.record, &reader.attachment, &reader.sparse, nullptr,
                                &adapter, writer.exchange(), &reader.session}),
              Succeeds());
  // What a successful open leaves in the caller's record: the size and version fields, with
  // everything else zero. The caller then holds no usable callbacks, so the adapter cannot be used
  // or destroyed a second time through this copy.
  LocalAdapterV1 header{};
  header.struct_size = 64;
  header.abi_version = 1;
  EXPECT_EQ(std::memcmp(&adapter, &header, sizeof adapter), 0);
  EXPECT_EQ(query_integer(reader.session, "SELECT count(*) FROM t"), 3);
  EXPECT_THAT(reader.close_and_release(), Succeeds());
  // The session owned the adapter and destroyed it exactly once by the time it was released. The
  // store outlives that call, since its counter is read here, and the test frees it separately.
  EXPECT_EQ(store->destroys, 1u);
  test_local_store_free(store);
}

// The checks of the four exports, in order: the handle output, the record pointers
// in parameter order, the records themselves, the adapter, then the exchange. None
// of them touches the exchange's attachment count.
TEST(SparseOpenChecksTest, EachExportChecksInParameterOrderBeforeTheExchange) {
  PublishingWriter writer(kWalProfile);
  quorvel::testing::TempDir dir;
  OpenOptions options(dir.path(), kWalProfile);
  const AttachmentOptionsV1 attachment = attachment_options(kWalProfile);
  const SparseOptionsV1 sparse = sparse_options();
  const PrefetchOptionsV1 prefetch = prefetch_options();
  SparseOptionsV1 bad_sparse = sparse_options();
  // Each bad record is a valid one with a single field spoiled, so the expected message can come
  // from that field alone.
  bad_sparse.reserved = 1;
  PrefetchOptionsV1 bad_prefetch = prefetch_options();
  bad_prefetch.struct_size = 12;
  OpenOptionsV1 bad_options = options.record;
  bad_options.engine_profile = 9;
  TestLocalStore* store = test_local_store_new();
  LocalAdapterV1 adapter;
  test_local_store_adapter(store, &adapter);
  LocalAdapterV1 bad_adapter = adapter;
  bad_adapter.struct_size = 60;

  struct Case {
    const char* name;
    // The exports this row applies to; a check on an argument that a form does not take is listed
    // only for the forms that take it.
    std::vector<SparseForm> forms;
    const OpenOptionsV1* options;
    const AttachmentOptionsV1* attachment;
    const SparseOptionsV1* sparse;
    const PrefetchOptionsV1* prefetch;
    LocalAdapterV1* adapter;
    std::uint64_t exchange;
    // When set, the call gets a null pointer instead of the address of handle, and the checks on
    // handle are skipped.
    bool null_output;
    std::uint32_t code;
    std::string message;
  };
  using F = SparseForm;
  const std::vector<F> all{F::plain, F::prefetch, F::host, F::host_prefetch};
  const std::vector<F> prefetch_forms{F::prefetch, F::host_prefetch};
  const std::vector<F> host_forms{F::host, F::host_prefetch};
  const std::uint64_t ex = writer.exchange();
  // Most rows leave later arguments null, zero or invalid as well, so the message shows which
  // check came first. In the "bad open options" row the sparse and prefetch records are also bad
  // and the exchange is zero, yet the error must name engine_profile. The last two rows pass valid
  // records and a valid adapter, so only the exchange is left to fail.
  const std::vector<Case> cases{
      {"null output", all, nullptr, nullptr, nullptr, nullptr, nullptr, 0, true, kContractViolationCode,
       "open handle output is null"},
      {"null options", all, nullptr, nullptr, nullptr, nullptr, nullptr, 0, false, kContractViolationCode,
       "open options are null"},
      {"null attachment", all, &options.record, nullptr, nullptr, nullptr, nullptr, 0, false, kContractViolationCode,
       "attachment options are null"},
      {"null sparse", all, &options.record, &attachment, nullptr, nullptr, nullptr, 0, false, kContractViolationCode,
       "sparse options are null"},
      {"null prefetch", prefetch_forms, &options.record, &attachment, &sparse, nullptr, nullptr, 0, false,
       kContractViolationCode, "prefetch options are null"},
      {"bad open options", all, &bad_options, &attachment, &bad_sparse, &bad_prefetch, nullptr, 0, false,
       kContractViolationCode, "engine_profile is invalid"},
      {"bad sparse options", all, &options.record, &attachment, &bad_sparse, &bad_prefetch, nullptr, 0, false,
       kContractViolationCode, "sparse options reserved field must be zero"},
      {"bad prefetch options", prefetch_forms, &options.record, &attachment, &sparse, &bad_prefetch, nullptr, 0,
       false, kContractViolationCode, "prefetch options have the wrong structure size"},
      {"null adapter", host_forms, &options.record, &attachment, &sparse, &prefetch, nullptr, ex, false,
       kContractViolationCode, "local adapter is null"},
      {"bad adapter", host_forms, &options.record, &attachment, &sparse, &prefetch, &bad_adapter, 0, false,
       kContractViolationCode, "local adapter has the wrong structure size"},
      {"zero exchange", all, &options.record, &attachment, &sparse, &prefetch, &adapter, 0, false,
       kContractViolationCode, "exchange handle must be nonzero"},
      {"unknown exchange", all, &options.record, &attachment, &sparse, &prefetch, &adapter, ex + 1000000, false,
       kContractViolationCode, "exchange handle is invalid or released"},
  };
  for (const Case& c : cases) {
    for (const SparseForm form : c.forms) {
      SCOPED_TRACE(std::string(c.name) + " form " + std::to_string(static_cast<int>(form)));
      // Nonzero before each call, so the zero expected afterwards must have been written by the
      // failing export.
      std::uint64_t handle = 55;
      const LocalAdapterV1 before = adapter;
      EXPECT_THAT(call_sparse_open({form, c.options, c.attachment, c.sparse, c.prefetch, c.adapter, c.exchange,
                                    c.null_output ? nullptr : &handle}),
                  FailsWithCode(c.code, c.message));
      if (!c.null_output) {
        EXPECT_EQ(handle, 0u);
      }
      EXPECT_EQ(std::memcmp(&adapter, &before, sizeof adapter), 0);
      // Checked on the real exchange after each call, including the null adapter row, which passes
      // that exchange's valid handle and must still leave nothing attached.
      EXPECT_EQ(attached_sessions(ex), 0u);
    }
  }
  // After every refused open the test still owns the adapter, including the rows where it was
  // valid and only the exchange was wrong.
  EXPECT_EQ(store->destroys, 0u);
  test_local_store_free(store);
}

// A thread inside a storage callback may hold the exchange's lifecycle lock for the
// call that runs the callback; the open refuses instead of waiting for it.
TEST(SparseOpenChecksTest, AnOpenFromInsideAStorageCallbackIsRefusedBeforeTheExchangeLock) {
  PublishingWriter writer(kWalProfile);
  SparseReader reader(kWalProfile);
  {
    // Marks this thread as being inside a callback until the block ends. The inner block matters:
    // the attachment count below is read after the mark is gone.
    storage::StorageCallbackScope inside;
    EXPECT_THAT(reader.open(writer.exchange()),
                FailsWithCode(kContractViolationCode, "recursive exchange call from a storage callback is refused"));
  }
  EXPECT_EQ(reader.session, 0u);
  EXPECT_EQ(attached_sessions(writer.exchange()), 0u);
}

}  // namespace
}  // namespace quorvel::session::test
