// The strict decoders of runtime results: TRR2 rows, TRQ1/TRQ2 rebase details,
// TRA1 pull details, the automatic-sync status record with its three buffers, the
// collection report, the sync policy check and the runtime error code names.
// Refusals are tables of damaged inputs, each with its exact message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime_abi/runtime_buffers.h"
#include "sdk/decode_rebase_details.h"
#include "sdk/decode_rows.h"
#include "sdk/decode_status.h"
#include "sdk/runtime_call_matchers.h"
#include "values/sql_codec.h"

namespace quorvel::sdk {
namespace {

using test::CallSucceeds;
using test::FailsWithCode;
using test::RefusedWith;
using ::testing::ElementsAre;

// Big-endian bytes, written field by field.
struct Enc {
  // Every append returns the same object, so a test spells out an encoding as one chain. Nothing
  // checks the result, which is how the tables below can build damaged input.
  base::Bytes bytes;
  // Writes the characters alone, with no length, for magics, tags and the body of a string. A
  // literal passed directly ends at its first NUL, so zero bytes go through u8, u32 or u64
  // instead.
  Enc& raw(std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
  Enc& u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Enc& u32(std::uint32_t v) {
    base::put_u32_be(bytes, v);
    return *this;
  }
  Enc& u64(std::uint64_t v) {
    base::put_u64_be(bytes, v);
    return *this;
  }
  // A u64 length and the bytes.
  Enc& str(std::string_view text) { return u64(text.size()).raw(text); }
  // A u64 item count, then each item with its own u64 length. One item "tx-1" takes 8 + 8 + 4 = 20
  // bytes, and an empty list is just eight zero bytes.
  Enc& list(const std::vector<std::string>& items) {
    u64(items.size());
    for (const std::string& item : items) str(item);
    return *this;
  }
  // The other encoding must be a different object: inserting a vector's own range into itself is
  // undefined.
  Enc& cat(const Enc& other) {
    bytes.insert(bytes.end(), other.bytes.begin(), other.bytes.end());
    return *this;
  }
};

// ---- TRR2 ----

TEST(DecodeRows, TheEmptyResultAndOneByteMore) {
  Enc empty;
  // The smallest encoding is the magic and two zero u32 counts, 4 + 4 + 4 = 12 bytes.
  empty.raw("TRR2").u32(0).u32(0);
  ASSERT_EQ(empty.bytes.size(), 12u);
  auto decoded = decode_sql_rows(empty.bytes);
  ASSERT_THAT(decoded, CallSucceeds());
  EXPECT_TRUE(decoded->columns().empty());
  EXPECT_EQ(decoded->row_count(), 0u);
  // A thirteenth byte follows a result that is already complete, so the decoder must insist on
  // using up its whole input.
  empty.u8(0);
  EXPECT_THAT(decode_sql_rows(empty.bytes), RefusedWith("encoded SQLite rows have trailing bytes"));
}

// Encodes with the values library and decodes with the SDK, so the two sides are held to one
// format. The second row has three values under two columns: each row carries its own value count,
// and the decoder must not cut it to the column count.
TEST(DecodeRows, EveryValueKindAndARowLongerThanTheColumns) {
  values::SqlRows rows;
  rows.columns = {"id", "name"};
  rows.rows = {
      {values::SqlValue::integer(-5), values::SqlValue::text("h\xc3\xa9llo")},
      {values::SqlValue::null(), values::SqlValue::boolean(true), values::SqlValue::real(-0.0)},
      {values::SqlValue::blob({0, 255, 7}), values::SqlValue::text(""), values::SqlValue::boolean(false)},
  };
  auto encoded = values::encode_sql_rows(rows);
  ASSERT_TRUE(encoded.has_value());
  auto decoded = decode_sql_rows(*encoded);
  ASSERT_THAT(decoded, CallSucceeds());
  EXPECT_THAT(decoded->columns(), ElementsAre("id", "name"));
  // Compares whole rows first; the checks after it go through the single-value accessors, which
  // take the row and then the column.
  EXPECT_EQ(decoded->to_value_rows(), rows.rows);
  EXPECT_EQ(decoded->value_count(1), 3u);
  EXPECT_EQ(decoded->value(0, 1).text(), "h\xc3\xa9llo");
  EXPECT_EQ(decoded->value(0, 0).integer(), -5);
  EXPECT_TRUE(decoded->value(1, 0).is_null());
  // Compares bit patterns because -0.0 == 0.0 is true, so a plain comparison would not notice a
  // lost sign.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(decoded->value(1, 2).real()), std::bit_cast<std::uint64_t>(-0.0));
  EXPECT_THAT(decoded->value(2, 0).blob(), ElementsAre(0, 255, 7));

  // The index holds offsets, so a copy reads its own bytes.
  DecodedRows copy = *decoded;
  // Replaces the source before the copy is read. A copy whose index pointed into the source's
  // bytes would fail here, while offsets resolve against the copy's own bytes.
  decoded = DecodedRows();
  EXPECT_EQ(copy.to_value_rows(), rows.rows);
}

// Counts and column-name lengths are u32 in this format, while text and blob lengths are u64. The
// inputs below lean on that difference to end in the middle of a field.
TEST(DecodeRows, Refusals) {
  const std::string truncated = "encoded SQLite rows are truncated";
  // The lambda returns an Enc by value although the chain yields a reference, so the caller gets a
  // copy and not a reference to a dead temporary. The 13 bytes stop just before the row count,
  // which each case then appends.
  auto header = [] { return Enc().raw("TRR2").u32(1).u32(1).raw("c"); };  // one column "c"
  struct Case {
    const char* name;
    Enc input;
    std::string message;
  };
  // Counts are held against the bytes left before they are believed. 1000 columns need at least
  // 4000 bytes of name lengths, and 12 remain; two rows need 8 bytes of value counts, and 4
  // remain; three values need three tags, and two remain. The blob length of all one bits would
  // wrap if it were added to a position, so it must be compared with the remaining size.
  const Case cases[] = {
      {"shorter than the magic", Enc().raw("TRR"), truncated},
      {"wrong magic", Enc().raw("TRR1").u32(0).u32(0), "encoded SQLite rows have invalid magic"},
      {"no column count", Enc().raw("TRR2").u8(0), truncated},
      {"1000 columns in 20 bytes", Enc().raw("TRR2").u32(1000).u32(0).u32(0).u32(0), truncated},
      {"column name past the end", Enc().raw("TRR2").u32(1).u32(9).raw("abc"), truncated},
      {"column name not UTF-8", Enc().raw("TRR2").u32(1).u32(1).raw("\xff").u32(0),
       "encoded SQLite column name is not UTF-8"},
      {"no row count", header(), truncated},
      {"row count beyond the bytes", header().u32(2).u32(0), truncated},
      {"value count beyond the bytes", header().u32(1).u32(3).raw("NN"), truncated},
      {"boolean 2", header().u32(1).u32(1).raw("O").u8(2), "encoded SQLite boolean is invalid"},
      {"boolean without its byte", header().u32(1).u32(1).raw("O"), truncated},
      {"unknown tag", header().u32(1).u32(1).raw("X"), "encoded SQLite row has an unknown type"},
      {"integer cut short", header().u32(1).u32(1).raw("I").u32(0), truncated},
      {"real cut short", header().u32(1).u32(1).raw("F").u8(0), truncated},
      {"text not UTF-8", header().u32(1).u32(1).raw("T").u64(2).raw("\xc3\x28"), "encoded SQLite text is not UTF-8"},
      {"text length past the end", header().u32(1).u32(1).raw("T").u64(5).raw("ab"), truncated},
      {"blob length that overflows", header().u32(1).u32(1).raw("B").u64(~0ull).raw("ab"), truncated},
      {"text length without its bytes", header().u32(1).u32(1).raw("T").u32(0), truncated},
      {"bytes after the last row", header().u32(1).u32(1).raw("N").raw("N"), "encoded SQLite rows have trailing bytes"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message. EXPECT rather than ASSERT lets the remaining cases run
    // after one fails.
    SCOPED_TRACE(c.name);
    EXPECT_THAT(decode_sql_rows(c.input.bytes), RefusedWith(c.message));
  }
}

// ---- TRQ1 / TRQ2 ----

struct EntrySpec {
  // The spec mirrors one quarantined entry on the wire, with its fields in encoding order.
  std::uint64_t sequence;
  // Empty means the entry has no error code. The wire still carries four code bytes, behind a flag
  // of 0.
  std::optional<std::uint32_t> code;
  std::string name, message, transaction;
  std::vector<std::pair<std::string, std::string>> statements;
  // Set only for entries meant for TRQ2, whose entries end with a recipe; a TRQ1 entry ends after
  // its statements.
  std::optional<std::string> recipe;
};

// The flag and the code are always written, so the head has a fixed width of 8 + 1 + 4 bytes. With
// empty strings and no statements an entry takes 13 + 3 * 8 + 8 = 45 bytes. The recipe is written
// whenever the spec has one, whatever magic the caller uses, which lets a test mix the two
// formats.
Enc entry_bytes(const EntrySpec& e) {
  Enc out;
  out.u64(e.sequence).u8(e.code ? 1 : 0).u32(e.code.value_or(0)).str(e.name).str(e.message).str(e.transaction);
  out.u64(e.statements.size());
  for (const auto& [sql, params] : e.statements) out.str(sql).str(params);
  if (e.recipe) out.str(*e.recipe);
  return out;
}

// The order is published, replayed, the entry count with its entries, then kept. The totals in the
// result record are not derived from these lists; a test passes them separately and can make them
// disagree.
Enc details_bytes(std::string_view magic, const std::vector<std::string>& published,
                  const std::vector<std::string>& replayed, const std::vector<EntrySpec>& entries,
                  const std::vector<std::string>& kept) {
  Enc out;
  out.raw(magic).list(published).list(replayed).u64(entries.size());
  for (const EntrySpec& e : entries) out.cat(entry_bytes(e));
  return out.list(kept);
}

RebaseResultV1 rebase_record(std::uint64_t published, std::uint64_t replayed, std::uint64_t quarantined,
                             std::uint64_t kept) {
  RebaseResultV1 record = headed_record<RebaseResultV1>();
  record.connections_reset = 1;
  // Fills the revision with 1 to 32, so that a shifted, reversed or shortened copy shows at either
  // end.
  for (std::size_t i = 0; i < 32; ++i) record.revision[i] = static_cast<std::uint8_t>(i + 1);
  record.published_count = published;
  record.replayed_count = replayed;
  record.quarantined_count = quarantined;
  record.kept_count = kept;
  return record;
}

// An entry with an error code and one statement. It is the counterpart of the entry below, which
// has neither.
const EntrySpec kFailedInsert{7, 20, "sqlite_error", "UNIQUE constraint failed", "tx-7", {{"INSERT INTO t VALUES (?)",
                                                                                           "TRB1S\0\0\0\0"}},
                              std::nullopt};
// An entry without an error code, so its flag is 0. Other tests copy it and change one field.
const EntrySpec kMismatch{9, std::nullopt, "replay_mismatch", "outcome differs", "tx-9", {}, std::nullopt};

// The record's counts 2, 1, 2, 1 equal the sizes of the four lists, which the decoder requires
// before it accepts the details.
TEST(DecodeRebaseDetails, Trq1WithBothKindsOfEntries) {
  const Enc bytes = details_bytes("TRQ1", {"tx-1", "tx-2"}, {"tx-3"}, {kFailedInsert, kMismatch}, {"tx-10"});
  auto decoded = decode_rebase_details(rebase_record(2, 1, 2, 1), bytes.bytes);
  ASSERT_THAT(decoded, CallSucceeds());
  EXPECT_THAT(decoded->published, ElementsAre("tx-1", "tx-2"));
  EXPECT_THAT(decoded->replayed, ElementsAre("tx-3"));
  EXPECT_THAT(decoded->kept, ElementsAre("tx-10"));
  ASSERT_EQ(decoded->quarantined.size(), 2u);
  const QuarantineEntry& first = decoded->quarantined[0];
  EXPECT_EQ(first.sequence, 7u);
  EXPECT_EQ(first.error_code, 20u);
  EXPECT_EQ(first.error_name, "sqlite_error");
  EXPECT_EQ(first.transaction_id, "tx-7");
  ASSERT_EQ(first.statements.size(), 1u);
  EXPECT_EQ(first.statements[0].sql, "INSERT INTO t VALUES (?)");
  // TRQ1 has no recipe field, so its absence is reported as no value and not as an empty recipe.
  EXPECT_EQ(first.recipe, std::nullopt);
  EXPECT_EQ(decoded->quarantined[1].error_code, std::nullopt);
  EXPECT_TRUE(decoded->connections_reset);
  EXPECT_EQ(decoded->revision[0], 1);
  EXPECT_EQ(decoded->revision[31], 32);
}

// The magic alone tells the decoder to expect a recipe after the statements; the entry is
// otherwise the one used for TRQ1.
TEST(DecodeRebaseDetails, Trq2CarriesEachEntrysRecipe) {
  EntrySpec with_recipe = kMismatch;
  with_recipe.recipe = "[{\"transaction_id\":\"tx-9\"}]";
  const Enc bytes = details_bytes("TRQ2", {}, {}, {with_recipe}, {});
  auto decoded = decode_rebase_details(rebase_record(0, 0, 1, 0), bytes.bytes);
  ASSERT_THAT(decoded, CallSucceeds());
  // The decoded recipe is a sequence of bytes, so it is turned into a string before the comparison
  // with the text that went in.
  const std::string recipe(decoded->quarantined[0].recipe->begin(), decoded->quarantined[0].recipe->end());
  EXPECT_EQ(recipe, *with_recipe.recipe);
}

TEST(DecodeRebaseDetails, Refusals) {
  const std::string truncated = "encoded rebase details are truncated";
  EntrySpec with_recipe = kMismatch;
  // In the last case this recipe is written as length 2, "[]" and then the empty kept list. A TRQ1
  // reader takes the 2 for the kept count, and the 10 bytes after it cannot hold two 8-byte string
  // lengths.
  with_recipe.recipe = "[]";
  // One published transaction and one quarantined entry, agreeing with the record counts 1, 0, 1,
  // 0. Cases that reuse it damage just one thing, so the expected message can come from that
  // alone.
  const Enc valid = details_bytes("TRQ1", {"a"}, {}, {kMismatch}, {});
  struct Case {
    const char* name;
    Enc input;
    RebaseResultV1 record;
    std::string message;
  };
  auto bad_flag_record = rebase_record(1, 0, 1, 0);
  // The bytes stay valid here and the fault sits in the record: a flag may be 0 or 1, and other
  // values must not be read as true.
  bad_flag_record.connections_reset = 2;
  // Each count is checked against the smallest size its items can have. Three strings need 24
  // bytes of lengths, and 9 are left. A hundred statements need 1600 bytes, two lengths each, and
  // 32 are left. Two quarantined entries cannot fit in 8 bytes.
  const Case cases[] = {
      {"three bytes", Enc().raw("TRQ"), rebase_record(0, 0, 0, 0), truncated},
      {"wrong magic", Enc().raw("TRQ3").u64(0).u64(0).u64(0).u64(0), rebase_record(0, 0, 0, 0),
       "encoded rebase details have invalid magic"},
      {"list count without bytes", Enc().raw("TRQ1").u32(0), rebase_record(0, 0, 0, 0), truncated},
      {"list count beyond the bytes", Enc().raw("TRQ1").u64(3).str("a"), rebase_record(0, 0, 0, 0),
       "encoded rebase string-list count exceeds its remaining bytes"},
      {"quarantine count beyond the bytes", Enc().raw("TRQ1").list({}).list({}).u64(2).u64(0), rebase_record(0, 0, 2, 0),
       "encoded rebase quarantine count exceeds its remaining bytes"},
      {"error-code flag 2",
       Enc().raw("TRQ1").list({}).list({}).u64(1).u64(1).u8(2).u32(0).str("").str("").str("").u64(0).list({}),
       rebase_record(0, 0, 1, 0), "encoded rebase error-code flag is invalid"},
      {"statement count beyond the bytes",
       Enc().raw("TRQ1").list({}).list({}).u64(1).u64(1).u8(0).u32(0).str("").str("").str("").u64(100).u64(0).u64(0)
           .u64(0).u64(0),
       rebase_record(0, 0, 1, 0), "encoded rebase recipe-statement count exceeds its remaining bytes"},
      {"text not UTF-8", Enc().raw("TRQ1").list({"\xff"}).list({}).u64(0).list({}), rebase_record(1, 0, 0, 0),
       "encoded rebase string is not UTF-8"},
      {"trailing bytes", Enc(valid).u8(0), rebase_record(1, 0, 1, 0), "encoded rebase details have trailing bytes"},
      {"one more quarantine entry in the record", valid, rebase_record(1, 0, 2, 0),
       "encoded rebase details disagree with result counts"},
      {"connection-reset flag 2", valid, bad_flag_record, "encoded rebase connection-reset flag is invalid"},
      // TRQ1 with the TRQ2 recipe per entry: the recipe's length is read as the
      // kept list's count.
      {"TRQ1 carrying recipes", details_bytes("TRQ1", {}, {}, {with_recipe}, {}), rebase_record(0, 0, 1, 0),
       "encoded rebase string-list count exceeds its remaining bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(decode_rebase_details(c.record, c.input.bytes), RefusedWith(c.message));
  }
}

// Reaches the bounds checks inside an entry's head. With short entries the count check would
// refuse the input earlier, with another message.
TEST(DecodeRebaseDetails, ASecondEntryCutInsideItsHead) {
  // The first entry is long enough for the count check of two entries to pass.
  EntrySpec long_entry = kMismatch;
  // The first entry becomes 164 bytes long, above the 90 bytes that two minimal entries of 45
  // take.
  long_entry.message = std::string(100, 'm');
  struct Case {
    const char* name;
    Enc head;
    std::string message;
  };
  // The last case shows that the flag is judged as soon as it is read: a 2 is reported as an
  // invalid flag even though the code after it is missing too.
  const Case cases[] = {
      {"no flag", Enc().u64(2).u32(0), "encoded rebase details are truncated"},
      {"flag without its code", Enc().u64(2).u8(0), "encoded rebase details are truncated"},
      {"flag 2 without its code", Enc().u64(2).u8(2), "encoded rebase error-code flag is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The input ends with the cut head, with no kept list behind it, so the second entry has no
    // later bytes to borrow.
    Enc input = Enc().raw("TRQ1").list({}).list({}).u64(2).cat(entry_bytes(long_entry)).cat(c.head);
    EXPECT_THAT(decode_rebase_details(rebase_record(0, 0, 2, 0), input.bytes), RefusedWith(c.message));
  }
}

// ---- TRA1 and the automatic-sync status ----

AutoSyncStatusV1 status_record() {
  // A status that decodes as it stands, which the tests then alter. Its timers respect both
  // orderings, 200 <= 1000 for the pulls and 250 <= 30000 for the retries, so a refusal comes from
  // the alteration.
  AutoSyncStatusV1 record = headed_record<AutoSyncStatusV1>();
  record.mode = QUORVEL_SYNC_MODE_AUTOMATIC_V1;
  record.state = QUORVEL_AUTO_SYNC_SCHEDULED_V1;
  record.outbound_debounce_ms = 30;
  record.active_pull_interval_ms = 200;
  record.idle_pull_interval_ms = 1000;
  record.initial_retry_interval_ms = 250;
  record.maximum_retry_interval_ms = 30000;
  return record;
}

// Token 0 means there is no registration to release. The record only borrows the bytes, so they
// must outlive the decoding call.
RuntimeBuffer view_of(const base::Bytes& bytes) { return RuntimeBuffer{0, bytes.data(), bytes.size()}; }

TEST(DecodePullDetails, PulledAndOtherOutcomes) {
  AutoSyncStatusV1 pulled = status_record();
  pulled.last_outcome = QUORVEL_AUTO_SYNC_OUTCOME_PULLED_V1;
  // The counts must equal the lengths of the two lists in the details, here 2 and 1.
  pulled.pulled_count = 2;
  pulled.quarantined_count = 1;
  const Enc details = Enc().raw("TRA1").list({"tx-1", "tx-2"}).list({"tx-3"});
  auto decoded = decode_pull_details(pulled, details.bytes);
  ASSERT_THAT(decoded, CallSucceeds());
  EXPECT_THAT(decoded->pulled, ElementsAre("tx-1", "tx-2"));
  EXPECT_THAT(decoded->quarantined, ElementsAre("tx-3"));

  // Without a pulled outcome, zero counts and no bytes are the normal case and decode to empty
  // details, not to an error.
  AutoSyncStatusV1 none = status_record();
  auto empty = decode_pull_details(none, {});
  ASSERT_THAT(empty, CallSucceeds());
  EXPECT_EQ(*empty, PullDetails{});

  struct Case {
    const char* name;
    AutoSyncStatusV1 record;
    Enc input;
    std::string message;
  };
  // The outcome is left unset, so a count alone is already a contradiction.
  AutoSyncStatusV1 counted_without_pull = status_record();
  counted_without_pull.pulled_count = 1;
  // A cut magic is reported with the rebase wording, and only a complete wrong one with the pull
  // wording. In the contradicting case the lists hold 1 and 1 where the record says 2 and 1. The
  // last two cases show that counts and bytes are each refused on their own when there was no
  // pull.
  const Case cases[] = {
      {"two bytes", pulled, Enc().raw("TR"), "encoded rebase details are truncated"},
      {"wrong magic", pulled, Enc().raw("TRQ1").list({}).list({}), "encoded pull details have invalid magic"},
      {"trailing bytes", pulled, Enc(details).u8(1), "encoded pull details have trailing bytes"},
      {"counts contradict", pulled, Enc().raw("TRA1").list({"tx-1"}).list({"tx-3"}),
       "quorvel Runtime returned pull details that contradict its counts"},
      {"count without a pull", counted_without_pull, Enc(), "quorvel Runtime returned pull details without a pull"},
      {"bytes without a pull", none, details, "quorvel Runtime returned pull details without a pull"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(decode_pull_details(c.record, c.input.bytes), RefusedWith(c.message));
  }
}

// Puts a copy of the text's registration in the test's hands: whoever receives the buffer must
// release its token once. If registering fails, the test is marked failed and an empty buffer with
// token 0 comes back.
RuntimeBuffer registered(std::string_view text) {
  auto buffer = runtime_abi::register_runtime_text(text);
  EXPECT_TRUE(buffer.has_value());
  return buffer ? *buffer : RuntimeBuffer{};
}
// Finds out by releasing, so asking changes the answer: a live token is gone afterwards and a
// second call gives false. Call it once per buffer, and only after the decoder has run.
bool still_registered(const RuntimeBuffer& buffer) {
  return buffer.token != 0 && quorvel_runtime_buffer_release_v1(buffer.token, nullptr) == 0;
}

// Sets every optional part along with its flag. The local buffers keep the tokens, so the test can
// ask after decoding whether each one was given back.
TEST(DecodeAutoSyncStatus, AFullStatus) {
  AutoSyncStatusV1 record = status_record();
  record.state = QUORVEL_AUTO_SYNC_CONFLICT_V1;
  record.next_step_scheduled = 1;
  record.next_delay_ms = 250;
  record.consecutive_failures = 2;
  record.steps_started = 5;
  record.fatal_failures = 1;
  record.last_error_code = 7;
  record.has_conflict_revision = 1;
  std::memset(record.conflict_revision, 0xab, 32);
  record.has_attempt_revision = 1;
  std::memset(record.attempt_revision, 0xcd, 32);
  record.last_outcome = QUORVEL_AUTO_SYNC_OUTCOME_PULLED_V1;
  record.pulled_count = 1;
  const RuntimeBuffer message = registered("bucket is unavailable");
  const RuntimeBuffer reason = registered("head moved");
  // The length is explicit because the text contains NULs: 4 bytes of magic, a count of 1, a
  // length of 4, "tx-1" and an empty second list make 4 + 8 + 8 + 4 + 8 = 32.
  const RuntimeBuffer pull = registered(std::string_view("TRA1\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\x04tx-1\0\0\0\0\0\0\0\0", 32));
  record.last_error_message = message;
  record.conflict_reason = reason;
  record.pull_details = pull;

  auto decoded = decode_auto_sync_status(record);
  ASSERT_THAT(decoded, CallSucceeds());
  EXPECT_EQ(decoded->mode, SyncMode::Automatic);
  EXPECT_EQ(decoded->state, AutoSyncState::Conflict);
  EXPECT_EQ(decoded->next_delay_ms, 250u);
  EXPECT_EQ(decoded->consecutive_failures, 2u);
  EXPECT_EQ(decoded->policy, (SdkSyncPolicy{SyncMode::Automatic, 30, 200, 1000, 250, 30000}));
  // The counters are an array, so position carries the meaning: index 0 is steps_started and index
  // 6 is fatal_failures. Distinct values show a swap.
  EXPECT_EQ(decoded->counters[0], 5u);
  EXPECT_EQ(decoded->counters[6], 1u);
  // The number 7 is turned into its code name and joined with the text of the message buffer.
  EXPECT_EQ(decoded->last_error, (AutoSyncLastError{"unavailable", "bucket is unavailable"}));
  EXPECT_EQ(decoded->conflict_revision->front(), 0xab);
  EXPECT_EQ(decoded->attempt_revision->back(), 0xcd);
  EXPECT_EQ(decoded->conflict_reason, "head moved");
  EXPECT_THAT(decoded->pull_details.pulled, ElementsAre("tx-1"));
  // Decoding takes ownership of all three buffers, on success as well, so releasing them again
  // must fail.
  EXPECT_FALSE(still_registered(message));
  EXPECT_FALSE(still_registered(reason));
  EXPECT_FALSE(still_registered(pull));
  // The state converts back to the runtime's own number, which checks the mapping in the other
  // direction.
  EXPECT_EQ(auto_sync_state_number(decoded->state), QUORVEL_AUTO_SYNC_CONFLICT_V1);
}

// Also shows that the unaltered base record is accepted, which the refusal table below relies on.
TEST(DecodeAutoSyncStatus, AQuietStatusHasNoOptionalParts) {
  auto decoded = decode_auto_sync_status(status_record());
  ASSERT_THAT(decoded, CallSucceeds());
  EXPECT_EQ(decoded->next_delay_ms, std::nullopt);
  EXPECT_EQ(decoded->last_error, std::nullopt);
  EXPECT_EQ(decoded->conflict_reason, std::nullopt);
  EXPECT_EQ(decoded->conflict_revision, std::nullopt);
}

TEST(DecodeAutoSyncStatus, Refusals) {
  const std::string flags = "quorvel Runtime returned invalid automatic-sync status flags";
  const std::string message_text = "oops";
  const base::Bytes message(message_text.begin(), message_text.end());
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
  const base::Bytes bad_utf8{0xc3, 0x28};
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each one alters a
    // fresh record in a single field.
    void (*damage)(AutoSyncStatusV1&);
    std::string message;
  };
  // An absent revision must be all zero, so one stray byte behind a flag of 0 is refused. Idle 199
  // falls one short of the active interval of 200, and state 0 and state 10 lie on either side of
  // the known range.
  const Case cases[] = {
      {"delay flag 2", [](AutoSyncStatusV1& r) { r.next_step_scheduled = 2; }, flags},
      {"conflict flag 2", [](AutoSyncStatusV1& r) { r.has_conflict_revision = 2; }, flags},
      {"attempt flag 2", [](AutoSyncStatusV1& r) { r.has_attempt_revision = 2; }, flags},
      {"reserved at 28", [](AutoSyncStatusV1& r) { r.reserved0 = 1; }, flags},
      {"reserved at 140", [](AutoSyncStatusV1& r) { r.reserved1 = 1; }, flags},
      {"outcome 7", [](AutoSyncStatusV1& r) { r.last_outcome = 7; },
       "quorvel Runtime returned an unknown automatic-sync outcome"},
      {"absent attempt revision with bytes", [](AutoSyncStatusV1& r) { r.attempt_revision[5] = 1; },
       "quorvel Runtime returned an absent nonzero attempt revision"},
      {"pull counts without a pull", [](AutoSyncStatusV1& r) { r.quarantined_count = 1; },
       "quorvel Runtime returned pull details without a pull"},
      {"mode 3", [](AutoSyncStatusV1& r) { r.mode = 3; }, "quorvel Runtime returned an unknown automatic-sync mode"},
      {"state 0", [](AutoSyncStatusV1& r) { r.state = 0; }, "quorvel Runtime returned an unknown automatic-sync state"},
      {"state 10", [](AutoSyncStatusV1& r) { r.state = 10; },
       "quorvel Runtime returned an unknown automatic-sync state"},
      {"idle below active", [](AutoSyncStatusV1& r) { r.idle_pull_interval_ms = 199; },
       "sync idle pull interval must be at least the active pull interval"},
      {"error code 22", [](AutoSyncStatusV1& r) { r.last_error_code = 22; },
       "quorvel Runtime returned an unknown automatic-sync error"},
      {"absent conflict revision with bytes", [](AutoSyncStatusV1& r) { r.conflict_revision[31] = 9; },
       "quorvel Runtime returned an absent nonzero conflict revision"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AutoSyncStatusV1 record = status_record();
    c.damage(record);
    EXPECT_THAT(decode_auto_sync_status(record), RefusedWith(c.message));
  }

  // A message with no error code is refused, since the decoded error pairs the two.
  AutoSyncStatusV1 uncoded = status_record();
  uncoded.last_error_message = view_of(message);
  EXPECT_THAT(decode_auto_sync_status(uncoded),
              RefusedWith("quorvel Runtime returned an automatic-sync error without an error code"));
  AutoSyncStatusV1 bad_error = status_record();
  // The code makes the message legitimate, so the refusal comes from its encoding and not from a
  // missing code.
  bad_error.last_error_code = 4;
  bad_error.last_error_message = view_of(bad_utf8);
  EXPECT_THAT(decode_auto_sync_status(bad_error),
              RefusedWith("quorvel Runtime returned a non-UTF-8 automatic-sync error"));
  AutoSyncStatusV1 bad_reason = status_record();
  bad_reason.conflict_reason = view_of(bad_utf8);
  EXPECT_THAT(decode_auto_sync_status(bad_reason), RefusedWith("quorvel Runtime returned a non-UTF-8 conflict reason"));
}

// A refused record must still release what it carries, or each refusal would leak registrations.
// The reserved field decides the result, although the one-byte pull details would not decode
// either.
TEST(DecodeAutoSyncStatus, EveryBufferGoesBackEvenWhenTheRecordIsRefused) {
  AutoSyncStatusV1 record = status_record();
  record.reserved0 = 1;
  const RuntimeBuffer message = registered("m");
  const RuntimeBuffer reason = registered("r");
  const RuntimeBuffer pull = registered("p");
  record.last_error_message = message;
  record.conflict_reason = reason;
  record.pull_details = pull;
  EXPECT_THAT(decode_auto_sync_status(record),
              RefusedWith("quorvel Runtime returned invalid automatic-sync status flags"));
  EXPECT_FALSE(still_registered(message));
  EXPECT_FALSE(still_registered(reason));
  EXPECT_FALSE(still_registered(pull));
}

TEST(DecodeAutoSyncStatus, AFailedTakeIsTheResultAndTheOtherBuffersStillGoBack) {
  AutoSyncStatusV1 record = status_record();
  const RuntimeBuffer gone = registered("gone");
  // Released in advance, so the token is stale by the time the decoder tries to take the buffer.
  ASSERT_EQ(quorvel_runtime_buffer_release_v1(gone.token, nullptr), 0u);
  const RuntimeBuffer reason = registered("r");
  const RuntimeBuffer pull = registered("p");
  // Second in the order of takes; its bytes are ours, its token already gone.
  const base::Bytes reason_bytes{'g', 'o', 'n', 'e'};
  record.conflict_reason = RuntimeBuffer{gone.token, reason_bytes.data(), reason_bytes.size()};
  // The null pointer with size 1 does not describe the registered bytes. The token must go back
  // all the same, and the earlier failure must stay the result.
  record.pull_details = RuntimeBuffer{pull.token, nullptr, 1};
  // Taken before the failing buffer. Its text has no error code, which would be refused on its
  // own, yet the failed take is what gets reported.
  record.last_error_message = reason;
  EXPECT_THAT(decode_auto_sync_status(record), FailsWithCode(18, "buffer token is invalid or released"));
  EXPECT_FALSE(still_registered(reason));
  EXPECT_FALSE(still_registered(pull));
}

// ---- collection report ----

TEST(DecodeCollectionReport, AvailableAbsentAndRefused) {
  // No collection is a successful answer with no value, which callers must tell apart from a
  // refused record.
  CollectionReportV1 none = headed_record<CollectionReportV1>();
  auto absent = decode_collection_report(none);
  ASSERT_THAT(absent, CallSucceeds());
  EXPECT_EQ(*absent, std::nullopt);

  CollectionReportV1 report = headed_record<CollectionReportV1>();
  report.collected = 1;
  // The deferred field comes out as the decoded report's flag.
  report.deferred = 1;
  report.has_floor_after = 1;
  std::memset(report.floor_after, 0x11, 32);
  report.head_epoch = 4;
  report.deleted_objects = 9;
  auto decoded = decode_collection_report(report);
  ASSERT_THAT(decoded, CallSucceeds());
  // There are two layers here: the call's result and, inside it, the optional report. Both must
  // hold before the checks below dereference them.
  ASSERT_TRUE(decoded->has_value());
  EXPECT_TRUE((*decoded)->flag);
  EXPECT_EQ((*decoded)->floor_before, std::nullopt);
  EXPECT_EQ((*decoded)->floor_after->front(), 0x11);
  // The order is head_epoch, retained_objects, deleted_objects; the zero in the middle is the
  // field this record leaves unset.
  EXPECT_EQ((*decoded)->counters, (std::array<std::uint64_t, 3>{4, 0, 9}));

  struct Case {
    const char* name;
    void (*damage)(CollectionReportV1&);
    std::string message;
  };
  // All records here start without a collection. A flag of 2 is still reported as an invalid flag,
  // so the range of flags and the zero rule for absent floors are checked before the rule that an
  // unavailable report carries no data.
  const Case cases[] = {
      {"collected 2", [](CollectionReportV1& r) { r.collected = 2; },
       "quorvel Runtime returned an invalid collection report flag"},
      {"deferred 2", [](CollectionReportV1& r) { r.deferred = 2; },
       "quorvel Runtime returned an invalid collection report flag"},
      {"floor-before flag 2", [](CollectionReportV1& r) { r.has_floor_before = 2; },
       "quorvel Runtime returned an invalid collection floor-before flag"},
      {"absent floor-after with bytes", [](CollectionReportV1& r) { r.floor_after[0] = 1; },
       "quorvel Runtime returned an absent nonzero collection floor-after"},
      {"unavailable with the flag", [](CollectionReportV1& r) { r.deferred = 1; },
       "quorvel Runtime returned data for an unavailable collection report"},
      {"unavailable with a floor", [](CollectionReportV1& r) {
         // The flag and the bytes agree, so the floor passes its own check and the missing
         // collection is what refuses it.
         r.has_floor_before = 1;
         r.floor_before[0] = 1;
       },
       "quorvel Runtime returned data for an unavailable collection report"},
      {"unavailable with a counter", [](CollectionReportV1& r) { r.retained_objects = 1; },
       "quorvel Runtime returned data for an unavailable collection report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectionReportV1 record = headed_record<CollectionReportV1>();
    c.damage(record);
    EXPECT_THAT(decode_collection_report(record), RefusedWith(c.message));
  }
}

// The same decoder accepts the larger exchange status, where has_last_collection decides whether
// there is a report. One record is built up step by step, so the order of the assignments matters.
TEST(DecodeCollectionReport, TheLastCollectionInsideAnExchangeStatus) {
  ExchangeStatusV1 status = zeroed_record<ExchangeStatusV1>();
  // These nonzero fields belong to the exchange and not to its last collection, so they must not
  // trip the check for data without a report.
  status.has_retained_revision_count = 1;  // not part of the report
  status.retained_revision_count = 3;
  auto none = decode_collection_report(status);
  ASSERT_THAT(none, CallSucceeds());
  EXPECT_EQ(*none, std::nullopt);
  status.has_last_collection = 1;
  status.has_floor_before = 1;
  std::memset(status.floor_before, 0x22, 32);
  status.retained_objects = 6;
  auto decoded = decode_collection_report(status);
  ASSERT_THAT(decoded, CallSucceeds());
  EXPECT_EQ((*decoded)->floor_before->back(), 0x22);
  EXPECT_EQ((*decoded)->counters[1], 6u);
  // The record was accepted a moment ago; a flag of 3 alone now makes it fail.
  status.has_floor_after = 3;
  EXPECT_THAT(decode_collection_report(status),
              RefusedWith("quorvel Runtime returned an invalid collection floor-after flag"));
}

// ---- sync policy and code names ----

TEST(ValidateSyncPolicy, BoundsAndOrder) {
  const SdkSyncPolicy valid{SyncMode::Manual, 30, 200, 1000, 250, 30000};
  EXPECT_THAT(validate_sync_policy(valid), CallSucceeds());
  // Equality is allowed in both ordered pairs: idle may equal active, and the maximum retry may
  // equal the initial one.
  SdkSyncPolicy equal = valid;
  equal.idle_pull_interval_ms = 200;
  equal.maximum_retry_interval_ms = 250;
  EXPECT_THAT(validate_sync_policy(equal), CallSucceeds());
  SdkSyncPolicy longest = valid;
  // The upper bound is inclusive: 24 * 60 * 60 * 1000 = 86400000 milliseconds is one day.
  longest.maximum_retry_interval_ms = 86'400'000;
  EXPECT_THAT(validate_sync_policy(longest), CallSucceeds());

  struct Case {
    // A pointer to the member lets one loop damage a different timer in each case.
    std::uint64_t SdkSyncPolicy::*timer;
    std::uint64_t value;
    std::string message;
  };
  // An idle interval of 0 is also below the active 200, yet the range message is expected, so
  // bounds are checked before order. The last two cases stay in range and miss their partner by
  // one: 199 against 200, and 249 against 250.
  const Case cases[] = {
      {&SdkSyncPolicy::outbound_debounce_ms, 0, "sync outbound debounce must be between 1 and 86400000 milliseconds"},
      {&SdkSyncPolicy::active_pull_interval_ms, 86'400'001,
       "sync active pull interval must be between 1 and 86400000 milliseconds"},
      {&SdkSyncPolicy::idle_pull_interval_ms, 0, "sync idle pull interval must be between 1 and 86400000 milliseconds"},
      {&SdkSyncPolicy::initial_retry_interval_ms, 0,
       "sync initial retry interval must be between 1 and 86400000 milliseconds"},
      {&SdkSyncPolicy::maximum_retry_interval_ms, 86'400'001,
       "sync maximum retry interval must be between 1 and 86400000 milliseconds"},
      {&SdkSyncPolicy::idle_pull_interval_ms, 199, "sync idle pull interval must be at least the active pull interval"},
      {&SdkSyncPolicy::maximum_retry_interval_ms, 249,
       "sync maximum retry interval must be at least the initial retry interval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SdkSyncPolicy policy = valid;
    // Member access binds tighter than the pointer-to-member operator, so this reads as
    // policy.*(c.timer).
    policy.*c.timer = c.value;
    EXPECT_THAT(validate_sync_policy(policy), RefusedWith(c.message));
  }
  // The first timer out of bounds is the one named.
  SdkSyncPolicy two_bad = valid;
  // Active pull comes before maximum retry in the policy's field order, so its message wins.
  // Reordering the checks would change what callers see.
  two_bad.active_pull_interval_ms = 0;
  two_bad.maximum_retry_interval_ms = 0;
  EXPECT_THAT(validate_sync_policy(two_bad),
              RefusedWith("sync active pull interval must be between 1 and 86400000 milliseconds"));
}

TEST(RuntimeErrorCodeName, TheRuntimesCodes) {
  EXPECT_EQ(runtime_error_code_name(1), "internal_failure");
  EXPECT_EQ(runtime_error_code_name(5), "integrity_error");
  EXPECT_EQ(runtime_error_code_name(18), "contract_violation");
  EXPECT_EQ(runtime_error_code_name(20), "sqlite_error");
  EXPECT_EQ(runtime_error_code_name(21), "execution_engine_error");
  EXPECT_EQ(runtime_error_code_name(25), "invalid_argument");
  // Code 22 is a gap inside the range, while 0, 26 and the largest value lie outside it. Unknown
  // codes give no value, so the caller decides how to report them.
  for (std::uint32_t code : {0u, 22u, 26u, 0xffffffffu}) EXPECT_EQ(runtime_error_code_name(code), std::nullopt);
  // Every name agrees with the runtime's own error kind table.
  for (std::uint32_t code = 1; code <= 25; ++code) {
    if (code == 22) continue;
    SCOPED_TRACE(code);
    // Stays false when the runtime's table has no kind with this code, so a name known only to the
    // SDK fails the test as well.
    bool found = false;
// Expanded once for each kind in the runtime's table, inside the loop, so it can use the loop's
// code. Where several kinds share a code, only the first one listed is compared.
#define QV_CHECK_KIND(constant, text, kind_code)                        \
    if (!found && kind_code == code) {                                  \
      EXPECT_EQ(runtime_error_code_name(code), std::string_view(text)); \
      found = true;                                                     \
    }
    QV_ERROR_KINDS(QV_CHECK_KIND)
#undef QV_CHECK_KIND
    EXPECT_TRUE(found);
  }
}

}  // namespace
}  // namespace quorvel::sdk
