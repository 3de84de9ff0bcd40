// The table of Application ABI exports from which export_table_test.cpp generates
// its refusal cases.
//
// One ExportRow per operation export says what the export takes (the kind of its
// handle, an output record with its label and size, a scalar output with its own
// message, SQL text, bindings, an engine, a transaction mode) and how to call it
// with the arguments of a Call. The generator turns each row into probes: every
// output null or of the wrong size, bad text and bindings, unknown engines and
// modes, handles 0, unknown, released and closed, and pairs of faults that show
// which check comes first. Rows add probes of their own for what only they check
// (flags and fields of their input records, refusals of their object's state).
//
// A Call's defaults are valid; a probe changes what its fault needs. Handles are
// chosen by role (live, closed, released, ...) and resolved when the probe runs,
// against the objects that the test suite opens once (export_table_world.h).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "application_abi_test_support.h"
#include "quorvel/application_abi_v1.h"

namespace quorvel::application_abi::export_table {

using test::ErrorTexts;

inline constexpr std::uint8_t kGarbage = 0xAB;
inline constexpr std::uint64_t kGarbage64 = 0xABABABABABABABABull;
inline constexpr std::uint32_t kGarbage32 = 0xABABABABu;

// Object kinds, as the handle messages name them.
enum class Kind { None, Database, Connection, Transaction, Snapshot, Remote, Rows };

const char* kind_word(Kind kind);

// The objects a probe can name by role; resolved against the world at run time.
enum class Role {
  Zero,            // handle 0
  Unknown,         // a handle never issued
  Live,            // an open object of the row's kind
  Closed,          // closed, not released
  Released,        // closed and released (unknown to its registry)
  Busy,            // a Database or Connection with an active Transaction
  Borrowed,        // a Remote with a Database and a Snapshot open on it
  WithConnection,  // a Database with an explicit Connection open
  Committed,       // a committed Transaction
  RolledBack,      // a rolled-back Transaction
  SecondLive,      // another live Remote (re-encryption target)
};

std::uint64_t handle_of(Kind kind, Role role);

// An absolute path under the world's directory that no probe ever opens.
const std::string& world_unused_path();

// What an export writes; every output starts as garbage so that a probe sees
// what the export cleared.
struct Outputs {
  std::uint64_t handle = kGarbage64;
  std::uint64_t count = kGarbage64;
  std::uint32_t kind = kGarbage32;
  std::uint32_t count32 = kGarbage32;
  QuorvelSlice slice{reinterpret_cast<const std::uint8_t*>(kGarbage64), kGarbage64};
  QuorvelBuffer buffer{kGarbage64, reinterpret_cast<const std::uint8_t*>(kGarbage64), kGarbage64};
  alignas(8) std::array<std::uint8_t, 512> record;
  std::array<std::uint8_t, 32> revision;
  Outputs() {
    record.fill(kGarbage);
    revision.fill(kGarbage);
  }
};

// The arguments of one call. Text defaults to "SELECT 1".
struct Call {
  std::uint64_t handle = 0;
  std::uint64_t second = 0;  // a second handle: the re-encryption target, the remote of an open
  std::array<bool, 3> null_out{false, false, false};
  std::uint32_t out_size = 0;
  const std::uint8_t* text = reinterpret_cast<const std::uint8_t*>("SELECT 1");
  std::uint64_t text_len = 8;
  const QuorvelBindingsV1* bindings = nullptr;
  std::uint32_t engine = QUORVEL_QUERY_SQLITE_V1;
  std::uint32_t mode = QUORVEL_TRANSACTION_DEFERRED_V1;
  std::uint64_t index = 0;
  std::uint64_t index2 = 0;
  const void* input = nullptr;  // the input record, when the export takes one
  const std::uint8_t* revision_in = nullptr;
  Outputs out;

  // The text as the SQL and directory-path arguments take it.
  const char* sql() const { return reinterpret_cast<const char*>(text); }

  template <class T>
  T* output(std::size_t which, T* pointer) {
    return null_out[which] ? nullptr : pointer;
  }
  template <class Record>
  Record* record_out(std::size_t which = 0) {
    return output(which, reinterpret_cast<Record*>(out.record.data()));
  }
};

// Outputs whose cleared value a failure must leave behind.
enum Slot : unsigned {
  kHandleSlot = 1,    // out.handle 0
  kCountSlot = 2,     // out.count 0
  kKindSlot = 4,      // out.kind 0
  kCount32Slot = 8,   // out.count32 0
  kRecordSlot = 16,   // out.record as the row's clear function writes it
  kSliceSlot = 32,    // out.slice {null, 0}
  kBufferSlot = 64,   // out.buffer all zero
  kRevisionSlot = 128 // out.revision 32 zero bytes
};

struct OutputRecord {
  std::string label;   // "<label> output is null"
  std::uint32_t size;  // the size the export requires
  // Writes the record's cleared form (its init function, or struct_size and zeros).
  std::function<void(void*)> clear;
};

struct ScalarOutput {
  std::string message;
  std::string remediation;
};

using Invoke = std::function<std::uint32_t(Call&, QuorvelErrorV1*)>;

// A probe of a row's own: a fault, the arguments it changes and the refusal.
struct Extra {
  std::string fault;
  std::function<void(Call&)> change;
  ErrorTexts expected;
  unsigned untouched = 0;  // slots that must keep their garbage (not cleared)
};

struct ExportRow {
  std::string name;
  Kind kind = Kind::None;          // the kind of the first handle argument
  bool refuses_closed = false;     // gated on the closed flag (most operations)
  bool refuses_busy = false;       // gated on the active-transaction slot
  std::optional<OutputRecord> record;
  std::optional<ScalarOutput> scalar;  // the first (pointer) output, when it is not a record
  bool sql = false;
  bool bindings = false;
  bool engine = false;
  bool mode = false;
  std::vector<unsigned> outputs;   // the Slot of each output, in argument order
  std::function<void(Call&)> defaults;  // valid inputs beyond the Call's own
  Invoke invoke;
  std::vector<Extra> extras;
};

// One generated case.
struct Probe {
  std::string name;      // "<export>/<fault>", a test name
  ExportRow row;
  std::function<void(Call&)> change;
  ErrorTexts expected;
  unsigned untouched = 0;  // outputs that keep their garbage
};

std::vector<Probe> generate_probes();

// Shown by GoogleTest as the probe's name.
inline void PrintTo(const Probe& probe, std::ostream* out) { *out << probe.name; }

// ---- Frequent refusals ----

inline ErrorTexts invalid_argument(std::string message, std::string remediation) {
  return test::invalid_argument_texts(std::move(message), std::move(remediation));
}
inline ErrorTexts invalid_state(std::string message, std::string remediation) {
  return test::invalid_state_texts(std::move(message), std::move(remediation));
}
inline ErrorTexts wrong_record(const std::string& name) {
  return invalid_argument(name + " has the wrong structure size",
                          "Initialize the structure with the matching Application ABI function.");
}
inline ErrorTexts unknown_flags(const std::string& name) {
  return invalid_argument(name + " contain unknown flags", "Set only documented option flags and retry.");
}

// A record's cleared form: struct_size followed by zeros.
inline std::function<void(void*)> zeroed(std::uint32_t size) {
  return [size](void* record) {
    std::memset(record, 0, size);
    std::memcpy(record, &size, sizeof size);
  };
}

}  // namespace quorvel::application_abi::export_table
