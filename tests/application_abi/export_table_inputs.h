// Input records for the export table: valid ones as the init functions write them
// and malformed ones, each wrong in one way. They live as long as the process, so
// that a Call may point at them.
#pragma once

#include <cstring>

#include "export_table_types.h"
#include "quorvel/application_abi_v1.h"

namespace quorvel::application_abi::export_table::inputs {

inline const QuorvelBindingsV1* bindings_of_size(std::uint32_t size) {
  static QuorvelBindingsV1 record = [] {
    QuorvelBindingsV1 r;
    quorvel_bindings_init_v1(&r);
    return r;
  }();
  record.struct_size = size;
  return &record;
}

// Bindings of kind 3.
inline const QuorvelBindingsV1* bindings_of_unknown_kind() {
  static QuorvelBindingsV1 record = [] {
    QuorvelBindingsV1 r;
    quorvel_bindings_init_v1(&r);
    r.kind = 3;
    return r;
  }();
  return &record;
}

// Positional bindings whose one value has kind 9.
inline const QuorvelBindingsV1* bindings_with_unknown_value_kind() {
  static QuorvelBindingV1 item = [] {
    QuorvelBindingV1 b;
    quorvel_binding_init_v1(&b);
    b.value.kind = 9;
    return b;
  }();
  static QuorvelBindingsV1 record = [] {
    QuorvelBindingsV1 r;
    quorvel_bindings_init_v1(&r);
    r.items = &item;
    r.count = 1;
    return r;
  }();
  return &record;
}

// Positional bindings whose one text or blob value claims 2^30 bytes behind a
// one-byte buffer: refused for its length before a byte of it is read.
inline const QuorvelBindingsV1* bindings_with_oversized_value(std::uint32_t kind) {
  static const std::uint8_t byte = 'x';
  static QuorvelBindingV1 item;
  static QuorvelBindingsV1 record;
  quorvel_binding_init_v1(&item);
  item.value.kind = kind;
  item.value.data = &byte;
  item.value.length = std::uint64_t{1} << 30;
  quorvel_bindings_init_v1(&record);
  record.items = &item;
  record.count = 1;
  return &record;
}

template <class Record, void (*Init)(Record*)>
Record initialised() {
  Record record;
  std::memset(&record, kGarbage, sizeof record);
  Init(&record);
  return record;
}

// A fresh copy of a record as its init function writes it, kept for the process.
template <class Record, void (*Init)(Record*)>
Record* fresh() {
  static thread_local Record record;
  record = initialised<Record, Init>();
  return &record;
}

inline QuorvelOpenOptionsV1* open_options() { return fresh<QuorvelOpenOptionsV1, quorvel_open_options_init_v1>(); }
inline QuorvelRemoteOptionsV1* remote_options() { return fresh<QuorvelRemoteOptionsV1, quorvel_remote_options_init_v1>(); }
inline QuorvelRetentionPolicyV1* retention_policy() {
  return fresh<QuorvelRetentionPolicyV1, quorvel_retention_policy_init_v1>();
}
inline QuorvelSyncPolicyV1* sync_policy() { return fresh<QuorvelSyncPolicyV1, quorvel_sync_policy_init_v1>(); }
inline QuorvelConnectionOptionsV1* connection_options() {
  return fresh<QuorvelConnectionOptionsV1, quorvel_connection_options_init_v1>();
}
inline QuorvelReencryptOptionsV1* reencrypt_options() {
  return fresh<QuorvelReencryptOptionsV1, quorvel_reencrypt_options_init_v1>();
}

// A bucket adapter record whose header is the given one; its callbacks are never
// called, since every probe that passes it fails first.
inline const BucketAdapterV1* bucket_adapter(std::uint32_t size, std::uint32_t version) {
  static BucketAdapterV1 adapter;
  std::memset(&adapter, 0, sizeof adapter);
  adapter.struct_size = size;
  adapter.abi_version = version;
  return &adapter;
}

inline const std::uint8_t* text(const char* bytes) { return reinterpret_cast<const std::uint8_t*>(bytes); }

}  // namespace quorvel::application_abi::export_table::inputs
