// Helpers of the automatic-sync tests that drive real bound sessions through the
// Runtime ABI: the drive and status exports with their three buffers read and
// released, sparse sessions bound to exchanges over one filesystem bucket directory
// (each with a client ID of its own, optionally sealing under a key), the exchange's
// current revision, and the resolution of a conflict through the rebase exports
// along either road a host may take.
//
// Every helper returns what the exports answered instead of asserting, so that the
// writer processes of the history test (which must not stop at a failed gtest
// expectation) can log and react; the in-process tests assert on the results.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "exchange_abi/exchange_abi_test_support.h"
#include "quorvel/runtime_abi.h"
#include "rebase/rebase_application_support.h"
#include "rebase/rebase_test_support.h"
#include "session/session_statement_support.h"
#include "session/session_sync_support.h"
#include "session/session_test_fixture.h"

namespace quorvel::auto_sync::e2e {

using session::test::call_export;
using session::test::CallOutcome;
using session::test::FailsWithCode;
using session::test::Succeeds;

inline constexpr std::uint32_t kHistoryRetiredCode = 13;
inline constexpr std::uint32_t kSyncDeferredCode = 14;

using SessionKey = std::array<std::uint8_t, 32>;

inline std::string buffer_text(const RuntimeBuffer& buffer) {
  if (buffer.length == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
}

inline std::string hex(const std::uint8_t (&raw)[32]) { return session::test::raw_digest(raw).str(); }

// The pull details of a Pulled step ("TRA1", then the replayed and the quarantined
// transaction IDs, each list a big-endian u64 count of big-endian u64 length-prefixed
// texts). Empty lists when the buffer is empty; `valid` false when it is malformed.
struct PullDetails {
  bool valid = true;
  std::vector<std::string> replayed;
  std::vector<std::string> quarantined;
};

inline PullDetails decode_pull_details(const RuntimeBuffer& buffer) {
  PullDetails details;
  if (buffer.length == 0) return details;
  const std::uint8_t* data = buffer.data;
  std::uint64_t at = 0;
  auto number = [&]() -> std::uint64_t {
    if (buffer.length - at < 8) {
      details.valid = false;
      return 0;
    }
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | data[at++];
    return value;
  };
  auto texts = [&](std::vector<std::string>& out) {
    const std::uint64_t count = number();
    for (std::uint64_t i = 0; i < count && details.valid; ++i) {
      const std::uint64_t length = number();
      if (!details.valid || buffer.length - at < length) {
        details.valid = false;
        return;
      }
      out.emplace_back(reinterpret_cast<const char*>(data + at), length);
      at += length;
    }
  };
  if (buffer.length < 4 || std::memcmp(data, "TRA1", 4) != 0) {
    details.valid = false;
    return details;
  }
  at = 4;
  texts(details.replayed);
  texts(details.quarantined);
  if (at != buffer.length) details.valid = false;
  return details;
}

// What one drive or status call reported. The record's buffers are released and
// zeroed; their contents are kept beside it.
struct SyncReport {
  CallOutcome call;
  AutoSyncStatusV1 status{};
  std::string last_error;
  std::string conflict_reason;
  PullDetails pull;
};

inline SyncReport take_report(CallOutcome call, AutoSyncStatusV1 status) {
  SyncReport report;
  report.call = std::move(call);
  report.last_error = buffer_text(status.last_error_message);
  report.conflict_reason = buffer_text(status.conflict_reason);
  report.pull = decode_pull_details(status.pull_details);
  for (RuntimeBuffer* buffer : {&status.last_error_message, &status.conflict_reason, &status.pull_details}) {
    session::test::release_buffer(*buffer);
    *buffer = RuntimeBuffer{};
  }
  report.status = status;
  return report;
}

inline SyncReport drive(std::uint64_t session, std::uint64_t elapsed_ms) {
  AutoSyncStatusV1 status;
  quorvel_runtime_auto_sync_status_init_v1(&status);
  CallOutcome call = call_export([&](ErrorV1* error) {
    return quorvel_runtime_session_drive_auto_sync_v1(session, elapsed_ms, &status, sizeof status, error);
  });
  return take_report(std::move(call), status);
}

inline SyncReport auto_sync_status(std::uint64_t session) {
  AutoSyncStatusV1 status;
  quorvel_runtime_auto_sync_status_init_v1(&status);
  CallOutcome call = call_export([&](ErrorV1* error) {
    return quorvel_runtime_session_auto_sync_status_v1(session, &status, sizeof status, error);
  });
  return take_report(std::move(call), status);
}

// The revision a step ended on, as 64 hexadecimal digits; empty when absent.
inline std::string attempt_revision(const SyncReport& report) {
  return report.status.has_attempt_revision != 0 ? hex(report.status.attempt_revision) : std::string();
}

// An exchange over the filesystem bucket under `root`.
inline exchange_abi::test::OpenOutcome open_exchange(const std::string& root, std::uint64_t retention_target = 0,
                                                     std::uint64_t retention_high_watermark = 0) {
  return exchange_abi::test::open_filesystem(
      root, exchange_abi::test::retention_options(retention_target, retention_high_watermark));
}

// An exchange over a host bucket record (the host keeps the record's user data alive
// until the exchange is released).
inline exchange_abi::test::OpenOutcome open_host_exchange(const BucketAdapterV1& bucket,
                                                          std::uint64_t retention_target = 0,
                                                          std::uint64_t retention_high_watermark = 0) {
  const ExchangeOptionsV1 options = exchange_abi::test::retention_options(retention_target, retention_high_watermark);
  exchange_abi::test::OpenOutcome result;
  result.call = call_export([&](ErrorV1* error) {
    return quorvel_runtime_exchange_open_with_bucket_v1(&options, &bucket, &result.handle, error);
  });
  return result;
}

// The exchange's current remote revision as 64 hexadecimal digits (empty for an
// empty bucket), or the call's failure.
struct HeadOutcome {
  CallOutcome call;
  std::string revision;
};
inline HeadOutcome current_head(std::uint64_t exchange) {
  const exchange_abi::test::RevisionOutcome read = exchange_abi::test::current_revision(exchange);
  HeadOutcome head{read.call, {}};
  if (read.call.returned == 0 && read.has_revision == 1) head.revision = hex(read.revision);
  return head;
}

// The options of one bound session: a WAL database under `root` with its own client
// ID, sealing under `key` when one is given, optionally pinned to one revision.
struct BoundOpen {
  std::string root;
  std::string client;
  std::optional<SessionKey> key;
  std::optional<std::string> exact_revision;  // 64 hexadecimal digits
};

// Opens the bound session; `out_session` is 0 unless the open succeeded.
inline CallOutcome open_bound(const BoundOpen& request, std::uint64_t exchange, std::uint64_t* out_session) {
  session::test::OpenOptions options(request.root, session::test::kWalProfile);
  options.client_text = request.client;
  options.record.client_id = reinterpret_cast<const std::uint8_t*>(options.client_text.data());
  options.record.client_id_len = options.client_text.size();
  if (request.key) {
    options.record.flags |= QUORVEL_OPEN_ENCRYPTION_KEY_V1;
    std::memcpy(options.record.encryption_key, request.key->data(), request.key->size());
  }
  const AttachmentOptionsV1 attachment = session::test::attachment_options(session::test::kWalProfile);
  SparseOptionsV1 sparse;
  quorvel_runtime_sparse_options_init_v1(&sparse);
  if (request.exact_revision) {
    auto digest = values::parse_digest(*request.exact_revision);
    if (!digest) return CallOutcome{~0u, ~0u, "test: bad exact revision text", 0};
    sparse.flags = QUORVEL_SPARSE_EXACT_REVISION_V1;
    const values::DigestRaw raw = values::digest_to_raw(*digest);
    std::memcpy(sparse.revision, raw.data(), raw.size());
  }
  return call_export([&](ErrorV1* error) {
    return quorvel_runtime_session_open_sparse_v1(&options.record, &attachment, &sparse, exchange, out_session,
                                                  error);
  });
}

inline CallOutcome run_sql(std::uint64_t session, std::string_view sql) {
  RuntimeBuffer rows{};
  CallOutcome outcome = call_export([&](ErrorV1* error) {
    return quorvel_runtime_session_execute_v1(session, session::test::text_bytes(sql), sql.size(), nullptr, 0, &rows,
                                              error);
  });
  session::test::release_buffer(rows);
  return outcome;
}

inline CallOutcome branch_status(std::uint64_t session, BranchStatusV1& status) {
  quorvel_runtime_branch_status_init_v1(&status);
  return call_export([&](ErrorV1* error) {
    return quorvel_runtime_session_branch_status_v1(session, &status, sizeof status, error);
  });
}

// How a host resolves a conflict through the rebase exports:
// - Resync: prepare a resync onto the remote head and apply it (what the
//   application-level conflict resolution does);
// - LosingSync: prepare the sync again (the frozen prefix is reused), let the
//   exchange report the lost race, and prepare the rebase of that conflict; when the
//   branch's base has left the retained history (history_retired) only a resync can
//   move it, so that road falls back to one.
// Either road first finishes a rebase that an earlier attempt left staged.
enum class ResolutionRoad { Resync, LosingSync };

struct Resolution {
  bool resolved = false;
  std::string failed_step;  // the export that failed, when not resolved
  CallOutcome failure;
  bool recovered = false;     // a staged rebase of an earlier attempt was finished
  bool published = false;     // the losing road found its prefix published after all
  bool fell_back = false;     // the losing road fell back to a resync
  rebase::test::RebaseDetails details;
};

namespace detail {

inline bool fail(Resolution& resolution, std::string step, CallOutcome outcome) {
  resolution.failed_step = std::move(step);
  resolution.failure = std::move(outcome);
  return false;
}

// Applies and releases the prepared rebase under `token`.
inline bool apply(Resolution& resolution, std::uint64_t session, std::uint64_t token) {
  rebase::test::ApplyOutcome applied = rebase::test::apply_rebase_export(session, token);
  rebase::test::release_rebase(token);
  if (applied.call.returned != 0) return fail(resolution, "apply rebase", applied.call);
  resolution.details = std::move(applied.details);
  return true;
}

inline bool resync(Resolution& resolution, std::uint64_t session, std::uint64_t exchange) {
  const rebase::test::TokenOutcome prepared = rebase::test::prepare_resync_export(session, exchange);
  if (prepared.call.returned != 0) return fail(resolution, "prepare resync", prepared.call);
  return apply(resolution, session, prepared.token);
}

// The losing-sync road; false with failed_step empty asks for the resync fallback.
inline bool lose_and_rebase(Resolution& resolution, std::uint64_t session, std::uint64_t exchange,
                            bool& fall_back) {
  const session::test::PrepareOutcome prepared = session::test::prepare_sync(session);
  if (prepared.call.returned != 0) return fail(resolution, "prepare sync", prepared.call);
  if (prepared.token == 0) {
    fall_back = true;  // nothing to publish: there is no losing sync to rebase
    return false;
  }
  const exchange_abi::test::ExecuteOutcome executed = exchange_abi::test::execute(exchange, prepared.token);
  bool done = false;
  if (executed.call.returned != 0) {
    fail(resolution, "exchange execute", executed.call);
  } else if (executed.outcome.kind == QUORVEL_SYNC_OUTCOME_PUBLISHED_V1) {
    const session::test::ApplyOutcome applied = session::test::apply_sync(session, executed.outcome.outcome_token);
    resolution.published = true;
    done = applied.call.returned == 0 || fail(resolution, "apply sync", applied.call);
  } else {
    const rebase::test::TokenOutcome rebase = rebase::test::prepare_rebase_export(
        session, exchange, prepared.token, executed.outcome.outcome_token);
    if (rebase.call.returned == 0) {
      done = apply(resolution, session, rebase.token);
    } else if (rebase.call.code == kHistoryRetiredCode) {
      fall_back = true;
    } else {
      fail(resolution, "prepare rebase", rebase.call);
    }
  }
  session::test::release_buffer(executed.outcome.conflict_reason);
  if (executed.outcome.outcome_token != 0) session::test::release_outcome(executed.outcome.outcome_token);
  session::test::release_prepared(prepared.token);
  return done;
}

}  // namespace detail

// Resolves a conflict of `session` (bound to `exchange`) along `road`. A failure of
// a preparation that depends on the bucket (a cleaning tenure, a moving head) leaves
// the conflict in place for the caller to retry.
inline Resolution resolve_conflict(std::uint64_t session, std::uint64_t exchange, ResolutionRoad road) {
  Resolution resolution;
  const rebase::test::TokenOutcome recovered = rebase::test::recover_export(session);
  if (recovered.call.returned != 0) {
    detail::fail(resolution, "recover prepared rebase", recovered.call);
    return resolution;
  }
  if (recovered.token != 0) {
    resolution.recovered = true;
    resolution.resolved = detail::apply(resolution, session, recovered.token);
    return resolution;
  }
  if (road == ResolutionRoad::LosingSync) {
    bool fall_back = false;
    resolution.resolved = detail::lose_and_rebase(resolution, session, exchange, fall_back);
    if (!fall_back) return resolution;
    resolution.fell_back = true;
  }
  resolution.resolved = detail::resync(resolution, session, exchange);
  return resolution;
}

inline std::string describe(const Resolution& resolution) {
  if (resolution.resolved) return "resolved";
  std::ostringstream out;
  out << resolution.failed_step << " failed: " << resolution.failure;
  return out.str();
}

}  // namespace quorvel::auto_sync::e2e
