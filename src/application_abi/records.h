// The init values of the Application ABI's shared records: what each _init_v1
// export writes, and what the validators take for a field that a shorter open
// options record lacks. Output records without init values get their struct_size
// and zeros (export_frame.h, clear_output_record).
//
// Pure functions; any thread.
#pragma once

#include "quorvel/application_abi_v1.h"

namespace quorvel::application_abi {

// The null value: {48, kind 1, zeros}.
QuorvelValueV1 initial_value();
// No name and the null value.
QuorvelBindingV1 initial_binding();
// Positional, no items.
QuorvelBindingsV1 initial_bindings();
// Automatic, with the timers 30, 200, 1000, 250 and 30000 ms.
QuorvelSyncPolicyV1 initial_sync_policy();
// Both policies automatic, 5000 ms, 1,000,000 rows, prefetch target 0 and budget
// 64 MiB, checkpoints at 64 MiB soft and 128 MiB forced.
QuorvelConnectionOptionsV1 initial_connection_options();
// (10, 20).
QuorvelRetentionPolicyV1 initial_retention_policy();
// Retention flag set with (10, 20); read concurrency 32, write concurrency 16.
QuorvelRemoteOptionsV1 initial_remote_options();
// No flags, zero keys and revision.
QuorvelReencryptOptionsV1 initial_reencrypt_options();
// No flags; budget 1 GiB, minimum 10 MiB, compaction 256 MiB; the initial sync
// policy and connection options; no key, client ID, observer or engine.
QuorvelOpenOptionsV1 initial_open_options();
// {184, zeros} with the embedded error's header {96, 1}.
QuorvelSyncResultV1 initial_sync_result();

}  // namespace quorvel::application_abi
