/*
 * Builds the starting values of the shared records, each from a value-initialized local, so a
 * field that is not assigned here is zero. Records that contain others are composed by calling the
 * inner record's function, because an inner record carries a struct_size of its own: open options
 * take in the sync policy and the connection options, remote options the retention policy, and a
 * binding its value. The functions share no state.
 */
#include "application_abi/records.h"

#include "application_abi/error_record.h"

namespace quorvel::application_abi {

QuorvelValueV1 initial_value() {
  QuorvelValueV1 value{};
  value.struct_size = sizeof(QuorvelValueV1);
  // The null kind is 1, not 0, so zeroing alone would not give a null value.
  value.kind = QUORVEL_VALUE_NULL_V1;
  return value;
}

QuorvelBindingV1 initial_binding() {
  QuorvelBindingV1 binding{};
  binding.struct_size = sizeof(QuorvelBindingV1);
  binding.value = initial_value();
  return binding;
}

QuorvelBindingsV1 initial_bindings() {
  QuorvelBindingsV1 bindings{};
  bindings.struct_size = sizeof(QuorvelBindingsV1);
  bindings.kind = QUORVEL_BINDINGS_POSITIONAL_V1;
  return bindings;
}

QuorvelSyncPolicyV1 initial_sync_policy() {
  QuorvelSyncPolicyV1 policy{};
  policy.struct_size = sizeof(QuorvelSyncPolicyV1);
  policy.mode = QUORVEL_SYNC_AUTOMATIC_V1;
  policy.outbound_debounce_ms = 30;
  policy.active_pull_interval_ms = 200;
  policy.idle_pull_interval_ms = 1000;
  policy.retry_initial_ms = 250;
  policy.retry_max_ms = 30000;
  return policy;
}

QuorvelConnectionOptionsV1 initial_connection_options() {
  QuorvelConnectionOptionsV1 options{};
  options.struct_size = sizeof(QuorvelConnectionOptionsV1);
  options.prefetch_mode = QUORVEL_POLICY_AUTOMATIC_V1;
  options.checkpoint_mode = QUORVEL_POLICY_AUTOMATIC_V1;
  options.timeout_ms = 5000;
  options.maximum_rows = 1'000'000;
  options.prefetch_target_bytes = 0;
  // Shifting left by 20 multiplies by 1,048,576, so 64 becomes 67,108,864 bytes; the ull suffix
  // makes the shift 64 bits wide.
  options.prefetch_memory_budget_bytes = 64ull << 20;
  options.checkpoint_soft_bytes = 64ull << 20;
  options.checkpoint_forced_bytes = 128ull << 20;
  return options;
}

QuorvelRetentionPolicyV1 initial_retention_policy() {
  QuorvelRetentionPolicyV1 policy{};
  policy.struct_size = sizeof(QuorvelRetentionPolicyV1);
  policy.keep_last = 10;
  policy.collect_at = 20;
  return policy;
}

QuorvelRemoteOptionsV1 initial_remote_options() {
  QuorvelRemoteOptionsV1 options{};
  options.struct_size = sizeof(QuorvelRemoteOptionsV1);
  options.flags = QUORVEL_REMOTE_RETENTION_V1;
  options.read_concurrency = 32;
  options.write_concurrency = 16;
  options.retention = initial_retention_policy();
  return options;
}

QuorvelReencryptOptionsV1 initial_reencrypt_options() {
  QuorvelReencryptOptionsV1 options{};
  options.struct_size = sizeof(QuorvelReencryptOptionsV1);
  return options;
}

QuorvelOpenOptionsV1 initial_open_options() {
  QuorvelOpenOptionsV1 options{};
  options.struct_size = sizeof(QuorvelOpenOptionsV1);
  options.local_budget_bytes = 1ull << 30;
  options.minimum_local_budget_bytes = 10ull << 20;
  options.local_compaction_bytes = 256ull << 20;
  options.sync_policy = initial_sync_policy();
  options.connection = initial_connection_options();
  return options;
}

QuorvelSyncResultV1 initial_sync_result() {
  QuorvelSyncResultV1 result{};
  result.struct_size = sizeof(QuorvelSyncResultV1);
  // Runs after the zeroing above, since it writes the embedded error's nonzero header.
  reset_error_record(&result.error);
  return result;
}

}  // namespace quorvel::application_abi
