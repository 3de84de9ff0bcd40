# Sources compiled on their own instead of in a unity batch: each defines a
# file-local name (in an anonymous namespace, or a helper header's name) that
# another source of its folder defines too. A new clash shows as a redefinition
# error naming two sources of one batch: add the later one here, or rename.
set(QV_UNITY_APART
  tests/analytics/duckdb_library_test.cpp
  tests/application_abi/c_host_kill_test.cpp
  tests/application_abi/export_table_test.cpp
  tests/application_abi/reencryption_exports_test.cpp
  tests/application_abi/remote_exports_test.cpp
  tests/application_abi/snapshot_exports_test.cpp
  tests/application_abi/string_list_exports_test.cpp
  tests/application_abi/transaction_exports_test.cpp
  tests/branch/branch_open_test.cpp
  tests/branch/local_branch_test.cpp
  tests/branch/local_commit_record_test.cpp
  tests/branch/local_commit_test.cpp
  tests/branch/piece_check_test.cpp
  tests/branch/piece_store_test.cpp
  tests/branch/prepared_transaction_test.cpp
  tests/branch/publication_plan_test.cpp
  tests/branch/quarantine_record_test.cpp
  tests/branch/replay_gates_test.cpp
  tests/branch/sync_prefix_test.cpp
  tests/capture/rollback_bracket_test.cpp
  tests/capture/rollback_capture_test.cpp
  tests/capture/rollback_commit_test.cpp
  tests/capture/rollback_journal_test.cpp
  tests/capture/wal_bracket_test.cpp
  tests/capture/wal_capture_test.cpp
  tests/capture/wal_format_test.cpp
  tests/capture/wal_sync_test.cpp
  tests/capture/wal_traffic_test.cpp
  tests/exchange/key_rotation_test.cpp
  tests/exchange/publication_test.cpp
  tests/exchange/retained_history_cache_test.cpp
  tests/exchange_abi/key_rotation_export_test.cpp
  tests/exchange_abi/sync_operation_crash_test.cpp
  tests/exchange_abi/sync_operation_exports_test.cpp
)
