// The objects the export table's probes name, opened once through the exports:
// a Remote on a filesystem bucket with a Database (with explicit Connections and a
// published revision) and a Snapshot on it, a second live Remote, a local Database
// with an active Transaction, Transactions committed and rolled back, a rows result
// of 3 rows and 2 columns, and of each kind one object closed and one released.
#include "export_table_world.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "export_table_types.h"
#include "support/temp_dir.h"

namespace quorvel::application_abi::export_table {

namespace {

// A field left at 0 means that the kind has no object in that role, and handle_of then returns 0.
// The field second differs by kind: for Remotes it is the other live one, for Transactions the one
// that keeps connection.busy busy.
struct Handles {
  std::uint64_t live = 0, closed = 0, released = 0, busy = 0, second = 0, committed = 0, rolled_back = 0;
};

// The handles are plain integers, so deleting a World closes nothing; tear_down has to run first,
// while the temporary directory still exists.
struct World {
  ::quorvel::testing::TempDir dir;
  // Nothing in the set-up creates this path. The refusal test checks after each probe that it
  // still does not exist.
  std::string unused_path;
  Handles remote, database, connection, transaction, snapshot, rows;
};

// Returns a reference to the pointer so that open_world and close_world can replace it. Null means
// that no world is open.
World*& world_slot() {
  static World* world = nullptr;
  return world;
}

// Uses the stored length, so the message needs no terminating NUL.
std::string message_of(const QuorvelErrorV1& error) {
  return std::string(reinterpret_cast<const char*>(error.message.data), error.message.length);
}

// Runs one call that must succeed; a failure stops the set-up with its message.
template <class Function, class... Args>
void ok(const char* what, Function function, Args... args) {
  QuorvelErrorV1 error;
  quorvel_error_init_v1(&error);
  // The error record goes last, so this fits exports whose final parameter is a QuorvelErrorV1
  // pointer.
  const std::uint32_t result = function(args..., &error);
  ASSERT_EQ(result, 0u) << what << ": " << message_of(error);
  quorvel_error_release_v1(&error);
}

// The pointer borrows from the string and is valid only as long as that string lives and is not
// changed.
const std::uint8_t* bytes(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

std::uint64_t open_remote(const std::string& bucket) {
  std::uint64_t remote = 0;
  ok("remote", quorvel_remote_from_directory_v1, bucket.c_str(), std::uint64_t{bucket.size()},
     static_cast<const QuorvelRemoteOptionsV1*>(nullptr), &remote);
  return remote;
}

// A remote of 0 opens a local Database. Sync is manual, so the revision is published by the
// explicit sync call in build.
std::uint64_t open_database(const std::string& path, std::uint64_t remote) {
  QuorvelOpenOptionsV1 options;
  quorvel_open_options_init_v1(&options);
  options.sync_policy.mode = QUORVEL_SYNC_MANUAL_V1;
  std::uint64_t database = 0;
  ok("open", quorvel_open_v1, bytes(path), std::uint64_t{path.size()}, remote,
     static_cast<const QuorvelOpenOptionsV1*>(&options), &database);
  return database;
}

// The SQL must carry its values inline, as no bindings are passed. The result record is dropped.
void execute(std::uint64_t database, const std::string& sql) {
  QuorvelExecuteResultV1 result;
  ok("execute", quorvel_database_execute_v1, database, sql.c_str(), std::uint64_t{sql.size()},
     static_cast<const QuorvelBindingsV1*>(nullptr), &result, std::uint32_t{sizeof result});
}

// The caller owns the returned rows handle and must release it.
std::uint64_t query(std::uint64_t database, const std::string& sql) {
  std::uint64_t rows = 0;
  ok("query", quorvel_database_query_v1, database, sql.c_str(), std::uint64_t{sql.size()},
     static_cast<const QuorvelBindingsV1*>(nullptr), &rows);
  return rows;
}

std::uint64_t connect(std::uint64_t database) {
  std::uint64_t connection = 0;
  ok("connect", quorvel_database_connect_v1, database, static_cast<const QuorvelConnectionOptionsV1*>(nullptr),
     &connection);
  return connection;
}

// The connection stays busy until the returned Transaction ends.
std::uint64_t begin_on_connection(std::uint64_t connection) {
  std::uint64_t transaction = 0;
  ok("begin", quorvel_connection_transaction_begin_v1, connection, QUORVEL_TRANSACTION_DEFERRED_V1, &transaction);
  return transaction;
}

// The revision must point to 32 bytes, the size build copies out of the sync result.
std::uint64_t open_snapshot(const std::string& path, const std::uint8_t* revision, std::uint64_t remote) {
  std::uint64_t snapshot = 0;
  ok("open revision", quorvel_open_revision_v1, bytes(path), std::uint64_t{path.size()}, revision, remote,
     static_cast<const QuorvelOpenOptionsV1*>(nullptr), &snapshot);
  return snapshot;
}

// The order follows the dependencies: Remotes, the Database that publishes, Snapshots of its
// revision, Connections, then Transactions. Objects for the closed and released roles are separate
// ones, so that ending them leaves the live ones usable.
void build(World& w) {
  const std::string root = w.dir.path();
  w.unused_path = root + "/never-opened";
  const std::string bucket = root + "/bucket";
  std::filesystem::create_directories(bucket);

  w.remote.live = open_remote(bucket);
  w.remote.second = open_remote(bucket);
  w.remote.closed = open_remote(bucket);
  ok("remote close", quorvel_remote_close_v1, w.remote.closed);
  w.remote.released = open_remote(bucket);
  ok("remote close", quorvel_remote_close_v1, w.remote.released);
  ok("remote release", quorvel_remote_release_v1, w.remote.released);

  // The Database on the live Remote publishes the revision the Snapshots open.
  w.database.live = open_database(root + "/database", w.remote.live);
  execute(w.database.live, "CREATE TABLE t (x INTEGER, y TEXT)");
  execute(w.database.live, "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  QuorvelSyncResultV1 sync;
  ok("sync", quorvel_database_sync_v1, w.database.live, &sync, std::uint32_t{sizeof sync});
  // Without a published outcome there would be no new revision for the Snapshots below to open.
  ASSERT_EQ(sync.outcome, QUORVEL_SYNC_PUBLISHED_V1);
  std::uint8_t revision[32];
  // The bytes are copied out before the sync result is released on the next line, because the
  // Snapshots need them afterwards.
  std::memcpy(revision, sync.revision, sizeof revision);
  quorvel_sync_result_release_v1(&sync);
  // ORDER BY fixes the row order, so index probes meet a known result of 3 rows and 2 columns.
  w.rows.live = query(w.database.live, "SELECT x, y FROM t ORDER BY x");
  w.rows.released = query(w.database.live, "SELECT 1");
  ok("rows release", quorvel_rows_release_v1, w.rows.released);

  // Each Snapshot gets a path of its own, while all three share the revision and the live Remote.
  w.snapshot.live = open_snapshot(root + "/snapshot", revision, w.remote.live);
  w.snapshot.closed = open_snapshot(root + "/snapshot-closed", revision, w.remote.live);
  ok("snapshot close", quorvel_snapshot_close_v1, w.snapshot.closed);
  w.snapshot.released = open_snapshot(root + "/snapshot-released", revision, w.remote.live);
  ok("snapshot close", quorvel_snapshot_close_v1, w.snapshot.released);
  ok("snapshot release", quorvel_snapshot_release_v1, w.snapshot.released);

  w.connection.live = connect(w.database.live);
  w.connection.busy = connect(w.database.live);
  // This Transaction is what makes connection.busy busy. It is kept in second because
  // transaction.live belongs to database.busy.
  w.transaction.second = begin_on_connection(w.connection.busy);
  w.connection.closed = connect(w.database.live);
  ok("connection close", quorvel_connection_close_v1, w.connection.closed);
  w.connection.released = connect(w.database.live);
  ok("connection close", quorvel_connection_close_v1, w.connection.released);
  ok("connection release", quorvel_connection_release_v1, w.connection.released);

  // The three Transactions run one after another on connection.live, so the committed and the
  // rolled-back one have each ended before the next begins.
  w.transaction.committed = begin_on_connection(w.connection.live);
  ok("commit", quorvel_transaction_commit_v1, w.transaction.committed);
  w.transaction.rolled_back = begin_on_connection(w.connection.live);
  ok("rollback", quorvel_transaction_rollback_v1, w.transaction.rolled_back);
  w.transaction.released = begin_on_connection(w.connection.live);
  ok("transaction release", quorvel_transaction_release_v1, w.transaction.released);

  // Remote 0 makes this a local Database. The Transaction begun on it fills two roles: it is
  // transaction.live, and it keeps database.busy busy.
  w.database.busy = open_database(root + "/busy", 0);
  ok("begin", quorvel_database_transaction_begin_v1, w.database.busy, QUORVEL_TRANSACTION_DEFERRED_V1,
     &w.transaction.live);
  w.database.closed = open_database(root + "/closed", 0);
  ok("close", quorvel_database_close_v1, w.database.closed);
  w.database.released = open_database(root + "/released", 0);
  ok("close", quorvel_database_close_v1, w.database.released);
  ok("release", quorvel_database_release_v1, w.database.released);
}

// Gives back everything in order: Transactions, Connections, Databases and
// Snapshots, then the Remotes.
void tear_down(World& w) {
  ok("rows release", quorvel_rows_release_v1, w.rows.live);
  // Committed and rolled-back Transactions have ended but still hold a handle to release. The
  // released role is left out here and in the loops below, since build already gave those handles
  // back.
  for (std::uint64_t transaction : {w.transaction.live, w.transaction.second, w.transaction.committed,
                                    w.transaction.rolled_back})
    ok("transaction release", quorvel_transaction_release_v1, transaction);
  // connection.closed is closed a second time here, so the loop relies on a repeated close
  // returning 0. The loops below do the same for their closed objects.
  for (std::uint64_t connection : {w.connection.live, w.connection.busy, w.connection.closed}) {
    ok("connection close", quorvel_connection_close_v1, connection);
    ok("connection release", quorvel_connection_release_v1, connection);
  }
  for (std::uint64_t database : {w.database.live, w.database.busy, w.database.closed}) {
    ok("database close", quorvel_database_close_v1, database);
    ok("database release", quorvel_database_release_v1, database);
  }
  for (std::uint64_t snapshot : {w.snapshot.live, w.snapshot.closed}) {
    ok("snapshot close", quorvel_snapshot_close_v1, snapshot);
    ok("snapshot release", quorvel_snapshot_release_v1, snapshot);
  }
  // Remotes go last because database.live and the Snapshots were opened on remote.live.
  for (std::uint64_t remote : {w.remote.live, w.remote.second, w.remote.closed}) {
    ok("remote close", quorvel_remote_close_v1, remote);
    ok("remote release", quorvel_remote_release_v1, remote);
  }
}

}  // namespace

// Does nothing when a world is already open. The slot is set only after build returns, so build
// itself must not call handle_of or world_unused_path.
void open_world() {
  if (world_slot() != nullptr) return;
  auto world = std::make_unique<World>();
  build(*world);
  world_slot() = world.release();
}

void close_world() {
  World* world = world_slot();
  if (world == nullptr) return;
  // Handles are given back before the delete, which also destroys the TempDir member that their
  // files live under.
  tear_down(*world);
  delete world;
  world_slot() = nullptr;
}

// Needs an open world, and the reference is valid only until close_world.
const std::string& world_unused_path() { return world_slot()->unused_path; }

// Zero and Unknown are answered before the world is touched, so they also resolve without one. For
// other roles the kind picks a Handles set and the role a field: Database with Busy gives
// database.busy, while Snapshot with Busy gives 0 because that field is never filled.
std::uint64_t handle_of(Kind kind, Role role) {
  if (role == Role::Zero) return 0;
  if (role == Role::Unknown) return (std::uint64_t{1} << 62) + 7;  // never issued
  World& w = *world_slot();
  const Handles* h = nullptr;
  switch (kind) {
    case Kind::Database: h = &w.database; break;
    case Kind::Connection: h = &w.connection; break;
    case Kind::Transaction: h = &w.transaction; break;
    case Kind::Snapshot: h = &w.snapshot; break;
    case Kind::Remote: h = &w.remote; break;
    case Kind::Rows: h = &w.rows; break;
    // Returning here keeps h from being null in the switch below.
    case Kind::None: return 0;
  }
  switch (role) {
    case Role::Live: return h->live;
    case Role::Closed: return h->closed;
    case Role::Released: return h->released;
    case Role::Busy: return h->busy;
    // This role and the next three name one fixed object whatever kind is passed. remote.live
    // counts as borrowed because database.live and the Snapshots are open on it.
    case Role::Borrowed: return w.remote.live;
    // connection.live and connection.busy stay open on this Database until tear_down.
    case Role::WithConnection: return w.database.live;
    case Role::Committed: return w.transaction.committed;
    case Role::RolledBack: return w.transaction.rolled_back;
    case Role::SecondLive: return h->second;
    // Both roles returned at the top; they are listed so that the switch names every Role.
    case Role::Zero:
    case Role::Unknown: break;
  }
  return 0;
}

}  // namespace quorvel::application_abi::export_table
