// The sync outcome and rebase result records, checked byte for byte against
// images built from their offsets, and the rebase details ("TRQ1", "TRQ2") against
// hand-written encodings.
#include "runtime_abi/sync_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "quorvel/runtime_abi.h"
#include "runtime_abi/runtime_buffers.h"
#include "support/allocation_counter.h"
#include "support/result_matchers.h"
#include "values/recipe_records.h"

namespace quorvel::runtime_abi {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;

// Gives each label its own digest, so two digest fields written in swapped places would show up in
// the byte comparison.
values::Digest text_digest(std::string_view text) { return values::digest_of_bytes(base::as_bytes(text)); }
// Dereferences the parse result unchecked, so the text passed in has to be a valid transaction id.
values::TransactionId txid(const std::string& text) { return *values::parse_transaction_id(text); }

// A record image written field by field at the documented offsets.
template <std::size_t N>
struct Image {
  // Starts as zeros, so an offset that a test doesn't write is still checked: the record must hold
  // zero there, padding included.
  std::array<std::uint8_t, N> bytes{};
  // Copies the value in host byte order, because the record is a native struct; the details
  // encoding further down is big-endian instead. The caller keeps at + 4 within N.
  void u32(std::size_t at, std::uint32_t v) { std::memcpy(&bytes[at], &v, 4); }
  void u64(std::size_t at, std::uint64_t v) { std::memcpy(&bytes[at], &v, 8); }
  void raw(std::size_t at, const values::Digest& digest) {
    const values::DigestRaw r = values::digest_to_raw(digest);
    std::memcpy(&bytes[at], r.data(), 32);
  }
  // Lays out 24 bytes: token at +0, data pointer at +8, length at +16. The token and pointer are
  // only known at run time, so tests pass in the buffer taken from the record itself. That proves
  // placement; the contents need a separate check.
  void buffer(std::size_t at, const RuntimeBuffer& b) {
    u64(at, b.token);
    std::memcpy(&bytes[at + 8], &b.data, sizeof b.data);
    u64(at + 16, b.length);
  }
};

// Copies the whole object representation, padding included, so comparisons only hold for records
// whose every byte was set by the init export first.
template <class Record>
std::vector<std::uint8_t> image_of(const Record& record) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
  return {p, p + sizeof(Record)};
}

// Records what it registered; fails the n-th registration when asked to.
class RecordingRegistrar final : public BufferRegistrar {
 public:
  // Counts from 1, since calls is incremented before the comparison; the default 0 therefore
  // matches no call.
  int fail_at = 0;
  std::vector<std::uint64_t> released;
  base::Result<RuntimeBuffer> register_bytes(base::Bytes bytes) override {
    // A failing call is still counted but returns before the real registry is reached, so it
    // leaves no buffer to release.
    if (++calls == fail_at) return base::fail(ErrorKind::InternalFailure, "buffer registry lock is poisoned");
    return register_runtime_buffer(std::move(bytes));
  }
  void release(std::span<const std::uint64_t> tokens) override {
    released.insert(released.end(), tokens.begin(), tokens.end());
    release_runtime_buffers(tokens);
  }
  int calls = 0;
};

// Uses the stored length instead of looking for a terminator, and copies, so the string stays
// valid after the buffer is released.
std::string text_of(const RuntimeBuffer& buffer) {
  return {reinterpret_cast<const char*>(buffer.data), buffer.length};
}

TEST(SyncRecordsTest, InitAndSizeExportsWriteTheHeaderAndZeros) {
  SyncOutcomeV1 outcome;
  // Fills the record with a nonzero pattern first, so a byte that init skips stays 0xAB and fails
  // the comparison instead of passing as a lucky zero.
  std::memset(&outcome, 0xAB, sizeof outcome);
  quorvel_runtime_sync_outcome_init_v1(&outcome);
  Image<216> expected_outcome;
  // The first word is the record's own size, the same number the size export returns below.
  expected_outcome.u32(0, 216);
  expected_outcome.u32(4, 1);
  EXPECT_EQ(image_of(outcome), std::vector<std::uint8_t>(expected_outcome.bytes.begin(), expected_outcome.bytes.end()));
  EXPECT_EQ(quorvel_runtime_sync_outcome_size_v1(), 216u);

  RebaseResultV1 result;
  std::memset(&result, 0xAB, sizeof result);
  quorvel_runtime_rebase_result_init_v1(&result);
  Image<104> expected_result;
  expected_result.u32(0, 104);
  expected_result.u32(4, 1);
  EXPECT_EQ(image_of(result), std::vector<std::uint8_t>(expected_result.bytes.begin(), expected_result.bytes.end()));
  EXPECT_EQ(quorvel_runtime_rebase_result_size_v1(), 104u);

  // Init must accept null; returning without a crash is the whole check.
  quorvel_runtime_sync_outcome_init_v1(nullptr);
  quorvel_runtime_rebase_result_init_v1(nullptr);
}

TEST(SyncRecordsTest, PublishedOutcomeWithAndWithoutBase) {
  // The two rounds differ only in the flag at 56 and the digest at 72 to 103, which must both stay
  // zero when there is no base.
  for (const bool with_base : {true, false}) {
    branch::PublicationOutcome published = branch::Published{
        {txid("tx-1"), txid("tx-2"), txid("tx-3")}, text_digest("sync"), text_digest("revision"),
        with_base ? std::optional(text_digest("base")) : std::nullopt, 42, nullptr};
    SyncOutcomeV1 out;
    quorvel_runtime_sync_outcome_init_v1(&out);
    RecordingRegistrar registrar;
    ASSERT_THAT(build_sync_outcome(77, published, out, registrar), IsOk());
    // A published outcome carries no reason text, so nothing may be registered and the buffer at
    // 192 stays zero.
    EXPECT_EQ(registrar.calls, 0);

    Image<216> expected;
    expected.u32(0, 216);
    expected.u32(4, 1);
    // The kind at 8 is 1 for a published outcome and 2 for one that was not published.
    expected.u32(8, 1);
    expected.u64(16, 77);
    expected.raw(24, text_digest("sync"));
    if (with_base) {
      expected.u32(56, 1);
      expected.raw(72, text_digest("base"));
    }
    expected.raw(104, text_digest("revision"));
    expected.u64(168, 42);
    // Only the number of transaction ids goes into the record, here 3, not the ids themselves.
    expected.u64(184, 3);
    EXPECT_EQ(image_of(out), std::vector<std::uint8_t>(expected.bytes.begin(), expected.bytes.end()))
        << "with base " << with_base;
  }
}

TEST(SyncRecordsTest, NotPublishedOutcomeCarriesTheHeadItSawAndItsReason) {
  branch::PublicationOutcome lost =
      branch::NotPublished{9, "remote head is not the prepared base", text_digest("sync"), text_digest("base"),
                           text_digest("winner")};
  SyncOutcomeV1 out;
  quorvel_runtime_sync_outcome_init_v1(&out);
  // No registrar is passed here, so the test has to release the reason's token itself at the end.
  ASSERT_THAT(build_sync_outcome(5, lost, out), IsOk());
  ASSERT_NE(out.conflict_reason.token, 0u);
  EXPECT_EQ(text_of(out.conflict_reason), "remote head is not the prepared base");

  Image<216> expected;
  expected.u32(0, 216);
  expected.u32(4, 1);
  expected.u32(8, 2);
  expected.u64(16, 5);
  expected.raw(24, text_digest("sync"));
  // The flag at 56 marks the base as present; those at 60 and 64 cover the winner digest and the
  // number 9. The flags let a reader tell an absent value from a zero one.
  expected.u32(56, 1);
  expected.u32(60, 1);
  expected.u32(64, 1);
  expected.raw(72, text_digest("base"));
  expected.raw(136, text_digest("winner"));
  expected.u64(176, 9);
  expected.buffer(192, out.conflict_reason);
  EXPECT_EQ(image_of(out), std::vector<std::uint8_t>(expected.bytes.begin(), expected.bytes.end()));
  release_runtime_buffers(std::array{out.conflict_reason.token});
}

TEST(SyncRecordsTest, NotPublishedOutcomeOnAnEmptyBucketWithAnEmptyReasonDrawsNoToken) {
  branch::PublicationOutcome lost = branch::NotPublished{std::nullopt, "", text_digest("sync"), std::nullopt,
                                                         std::nullopt};
  SyncOutcomeV1 out;
  quorvel_runtime_sync_outcome_init_v1(&out);
  RecordingRegistrar registrar;
  ASSERT_THAT(build_sync_outcome(5, lost, out, registrar), IsOk());
  // An empty reason must skip registration altogether, leaving token, pointer and length zero,
  // instead of registering a zero-length buffer.
  EXPECT_EQ(registrar.calls, 0);
  Image<216> expected;
  expected.u32(0, 216);
  expected.u32(4, 1);
  expected.u32(8, 2);
  expected.u64(16, 5);
  expected.raw(24, text_digest("sync"));
  EXPECT_EQ(image_of(out), std::vector<std::uint8_t>(expected.bytes.begin(), expected.bytes.end()));
}

TEST(SyncRecordsTest, AFailedReasonRegistrationLeavesTheRecordUntouched) {
  branch::PublicationOutcome lost = branch::NotPublished{1, "publication retry limit was exhausted",
                                                         text_digest("sync"), std::nullopt, text_digest("winner")};
  SyncOutcomeV1 out;
  quorvel_runtime_sync_outcome_init_v1(&out);
  RecordingRegistrar registrar;
  registrar.fail_at = 1;
  EXPECT_THAT(build_sync_outcome(5, lost, out, registrar),
              FailsWith(ErrorKind::InternalFailure, "buffer registry lock is poisoned"));
  // Both fields still hold their init values, although success would have set them to 2 and 5. The
  // reason therefore has to be registered before the record is filled.
  EXPECT_EQ(out.kind, 0u);
  EXPECT_EQ(out.outcome_token, 0u);
}

// ---------------------------------------------------------------------------
// Rebase details

struct Writer {
  base::Bytes out;
  Writer& magic(std::string_view m) {
    out.insert(out.end(), m.begin(), m.end());
    return *this;
  }
  Writer& u8(std::uint8_t v) {
    out.push_back(v);
    return *this;
  }
  Writer& u32(std::uint32_t v) {
    base::put_u32_be(out, v);
    return *this;
  }
  Writer& u64(std::uint64_t v) {
    base::put_u64_be(out, v);
    return *this;
  }
  // Writes a 64-bit big-endian length, then the bytes without a terminator: "tx-1" takes 8 + 4 =
  // 12 bytes.
  Writer& text(std::string_view t) {
    u64(t.size());
    out.insert(out.end(), t.begin(), t.end());
    return *this;
  }
  Writer& bytes(const base::Bytes& b) {
    u64(b.size());
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  // Writes a 64-bit count and then each text, so an empty list is 8 zero bytes and {"a", "bc"} is
  // 8 + 9 + 10 = 27.
  Writer& list(std::initializer_list<std::string_view> texts) {
    u64(texts.size());
    for (std::string_view t : texts) text(t);
    return *this;
  }
};

// Pairs one statement that has argument bytes with one that has none, so both forms appear in each
// encoded entry.
branch::QuarantineRecord plain_record(std::string id, std::optional<std::int32_t> code, std::uint64_t sequence) {
  values::Recipe recipe =
      *values::new_recipe(std::move(id), {values::RecipeStatement{"INSERT INTO t VALUES (?)", base::Bytes{1, 2, 3, 4}},
                                          values::RecipeStatement{"DELETE FROM t", {}}});
  return branch::QuarantineRecord{std::move(recipe), "constraint", "UNIQUE constraint failed", code, sequence};
}

// Supplies one predicate for its one statement; a recipe built this way is what switches the
// details to TRQ2.
branch::QuarantineRecord checked_record(std::string id, std::uint64_t sequence) {
  values::Recipe recipe = *values::new_checked_recipe(
      std::move(id), {values::RecipeStatement{"UPDATE t SET x = 1", {}}},
      {values::StatementPredicate{values::StatementPredicate::PhysicalCommit{}}}, std::nullopt);
  return branch::QuarantineRecord{std::move(recipe), "replay_mismatch", "statement 0 differed", 18, sequence};
}

// Views the single recipe as a one-element list without copying it. The expected JSON comes from
// the library's own encoder, so the tests check where it is embedded, not its form.
base::Bytes recipe_list_json(const values::Recipe& recipe) {
  return *values::encode_recipe_list(std::span<const values::Recipe>(&recipe, 1));
}

TEST(SyncRecordsTest, DetailsWithoutQuarantineAreTrq1AndTheFourCountsAgree) {
  RebaseApplicationResult result{{"a", "bc"}, {}, {}, {"k"}, text_digest("rev"), true};
  RebaseResultV1 out;
  quorvel_runtime_rebase_result_init_v1(&out);
  ASSERT_THAT(encode_rebase_details(result, out), IsOk());

  Writer expected;
  // The u64(0) is the quarantine count with no entries after it. In total 4 + 27 + 8 + 8 + 17 = 64
  // bytes.
  expected.magic("TRQ1").list({"a", "bc"}).list({}).u64(0).list({"k"});
  ASSERT_NE(out.details.token, 0u);
  EXPECT_EQ(base::Bytes(out.details.data, out.details.data + out.details.length), expected.out);

  Image<104> image;
  image.u32(0, 104);
  image.u32(4, 1);
  image.u32(8, 1);
  image.raw(16, text_digest("rev"));
  // The four counts follow the order of the lists in the details, so a reader can check one
  // against the other.
  image.u64(48, 2);
  image.u64(56, 0);
  image.u64(64, 0);
  image.u64(72, 1);
  image.buffer(80, out.details);
  EXPECT_EQ(image_of(out), std::vector<std::uint8_t>(image.bytes.begin(), image.bytes.end()));
  release_runtime_buffers(std::array{out.details.token});
}

TEST(SyncRecordsTest, QuarantineEntriesWithAndWithoutAnErrorCode) {
  RebaseApplicationResult result{{}, {"r"}, {plain_record("tx-1", 19, 4), plain_record("tx-2", std::nullopt, 5)},
                                 {}, text_digest("rev"), false};
  QV_ASSERT_OK_AND_ASSIGN(const base::Bytes details, encode_rebase_detail_bytes(result));
  Writer expected;
  expected.magic("TRQ1").list({}).list({"r"}).u64(2);
  // A missing error code still writes four zero bytes after its 0 flag, so the fields that follow
  // keep their distance from the entry's start.
  for (const auto& [id, present, code, sequence] :
       {std::tuple<std::string_view, std::uint8_t, std::uint32_t, std::uint64_t>{"tx-1", 1, 19, 4},
        {"tx-2", 0, 0, 5}}) {
    expected.u64(sequence).u8(present).u32(code).text("constraint").text("UNIQUE constraint failed").text(id);
    // Argument bytes travel as base64 text: 1, 2, 3, 4 becomes "AQIDBA==", and no arguments become
    // an empty text.
    expected.u64(2).text("INSERT INTO t VALUES (?)").text("AQIDBA==").text("DELETE FROM t").text("");
  }
  expected.list({});
  EXPECT_EQ(details, expected.out);
}

TEST(SyncRecordsTest, OneCheckedRecipeMakesTrq2AndEveryEntryCarriesItsRecipe) {
  const branch::QuarantineRecord plain = plain_record("tx-1", std::nullopt, 1);
  const branch::QuarantineRecord checked = checked_record("tx-2", 2);
  RebaseApplicationResult result{{"p"}, {}, {plain, checked}, {}, text_digest("rev"), false};
  QV_ASSERT_OK_AND_ASSIGN(const base::Bytes details, encode_rebase_detail_bytes(result));
  Writer expected;
  expected.magic("TRQ2").list({"p"}).list({}).u64(2);
  expected.u64(1).u8(0).u32(0).text("constraint").text("UNIQUE constraint failed").text("tx-1");
  expected.u64(2).text("INSERT INTO t VALUES (?)").text("AQIDBA==").text("DELETE FROM t").text("");
  // The plain entry gets its recipe appended too: the magic applies to the whole buffer, so a
  // reader must be able to expect the same fields in each entry.
  expected.bytes(recipe_list_json(plain.recipe));
  expected.u64(2).u8(1).u32(18).text("replay_mismatch").text("statement 0 differed").text("tx-2");
  expected.u64(1).text("UPDATE t SET x = 1").text("");
  expected.bytes(recipe_list_json(checked.recipe));
  expected.list({});
  EXPECT_EQ(details, expected.out);
}

// The details of many quarantined transactions are written into one buffer
// reserved once: the bytes asked for grow with the entries, not with their square
// (a reserve per entry moved every entry written before it).
TEST(SyncRecordsTest, DetailsOfManyQuarantinedTransactionsGrowLinearly) {
  if (!::quorvel::testing::allocation_counting_available()) GTEST_SKIP() << "no allocation counting in this build";
  const auto bytes_for = [](std::size_t entries) {
    RebaseApplicationResult result{{}, {}, {}, {}, text_digest("rev"), false};
    for (std::size_t i = 0; i < entries; ++i) result.quarantined.push_back(plain_record("tx-" + std::to_string(i), 19, i));
    // Starts counting only after the input records are built, so their own allocations stay out of
    // the total.
    const ::quorvel::testing::LargeAllocationCount count(64 * 1024);
    auto details = encode_rebase_detail_bytes(result);
    EXPECT_TRUE(details.has_value());
    return count.bytes();
  };
  const std::uint64_t small = bytes_for(500);
  const std::uint64_t large = bytes_for(2000);
  // A zero would mean nothing was counted and the ratio below would say nothing. Each entry
  // encodes to about 160 bytes, so 500 make roughly 80 KB, above the 64 KiB passed to the counter.
  ASSERT_GT(small, 0u);
  // Four times the entries should ask for about four times the bytes, while quadratic growth would
  // approach sixteen; six leaves room for fixed costs.
  EXPECT_LT(large, 6 * small) << "500 entries asked for " << small << " bytes, 2000 for " << large;
}

TEST(SyncRecordsTest, AFailedDetailsRegistrationWritesNothing) {
  RebaseApplicationResult result{{"a"}, {}, {}, {}, text_digest("rev"), true};
  RebaseResultV1 out;
  quorvel_runtime_rebase_result_init_v1(&out);
  RecordingRegistrar registrar;
  registrar.fail_at = 1;
  EXPECT_THAT(encode_rebase_details(result, out, registrar),
              FailsWith(ErrorKind::InternalFailure, "buffer registry lock is poisoned"));
  // Success would have set both fields to 1, so the zeros show that registration comes before any
  // write to the record.
  EXPECT_EQ(out.published_count, 0u);
  EXPECT_EQ(out.connections_reset, 0u);
}

}  // namespace
}  // namespace quorvel::runtime_abi
