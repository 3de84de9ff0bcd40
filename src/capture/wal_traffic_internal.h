// Checks and errors shared by the WAL capture's source files. Internal to this folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "capture/wal_capture.h"

namespace quorvel::capture::wal_detail {

// storage_unavailable "WAL capture is closed".
std::unexpected<base::RuntimeError> closed_error();
// contract_violation "SQLite file traffic occurred outside a transaction".
std::unexpected<base::RuntimeError> outside_error();
std::unexpected<base::RuntimeError> contract(std::string message);
// read_only_revision "exact-revision session cannot write the main database".
base::Result<> refuse_exact_revision(const WalCapture& capture);
// "<label> overflowed" when value + delta does not fit; nothing changes.
base::Result<> counter_can_advance(std::uint64_t value, std::uint64_t delta,
                                   std::string_view label);
// 32 + frame count × 65,560, or "WAL frame offset overflowed".
base::Result<std::uint64_t> committed_end(const WalCommittedPrefix& prefix);

}  // namespace quorvel::capture::wal_detail
