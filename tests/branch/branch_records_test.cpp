/*
 * Exercises the encoders and decoders of four branch records: the identity, the base, the clock
 * and the quarantine tombstone. For each record, tests write a value, compare the output with the
 * exact JSON text, and read that text back into an equal value. A table of malformed texts then
 * pins the refusal messages and, because many rows break several members at once, the order in
 * which the decoder checks them. Clock and tombstone encoding can fail as well, since their
 * integers must fit the signed 64-bit wire range.
 */
#include "branch/branch_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "branch_record_test_support.h"

namespace quorvel::branch {
namespace {

using testing::digest_of;
using testing::FailsWithWire;
using testing::hex64;
using testing::kWireLimit;
using testing::RefusedWith;
using testing::text_of;
using testing::txn;
using testing::view;
using values::WireError;


// Digests as text, for splicing into JSON literals; digest_of('a') gives the same digest as a
// parsed value.
const std::string kA = hex64('a');
const std::string kB = hex64('b');

// One table row: a record text to decode and the message its decoder must refuse it with.
struct BadRecord {
  std::string text;
  std::string message;
};

// ---------------------------------------------------------------------------
// Identity

TEST(BranchIdentityTest, EncodesAndDecodesWithAndWithoutKey) {
  const values::ClientId client = values::parse_client_id("client-1").value();
  // The comparison is byte for byte: members in name order, no spaces, and a missing key written
  // as null rather than left out.
  const std::string without =
      "{\"client_id\":\"client-1\",\"encryption_key_id\":null,\"engine_profile\":\"rollback-v1\","
      "\"format\":1}";
  const std::string with = "{\"client_id\":\"client-1\",\"encryption_key_id\":\"" + kA +
                           "\",\"engine_profile\":\"wal-exclusive-v1\",\"format\":1}";
  EXPECT_EQ(
      text_of(branch_identity_encode(client, std::nullopt, values::EngineProfile::RollbackV1)),
      without);
  EXPECT_EQ(text_of(branch_identity_encode(client, digest_of('a'),
                                           values::EngineProfile::WalExclusiveV1)),
            with);
  // The macro asserts success before it moves the value out, so a refusal ends the test here with
  // the error's text instead of reading an empty result.
  QV_ASSERT_WIRE_OK_AND_ASSIGN(BranchIdentity a, branch_identity_decode(view(without)));
  EXPECT_EQ(a, (BranchIdentity{client, std::nullopt, values::EngineProfile::RollbackV1}));
  QV_ASSERT_WIRE_OK_AND_ASSIGN(BranchIdentity b, branch_identity_decode(view(with)));
  EXPECT_EQ(b, (BranchIdentity{client, digest_of('a'), values::EngineProfile::WalExclusiveV1}));
}

// The decoder checks the object, its set of members, the format, the client ID, the engine profile
// and last the encryption key. Rows leave later members malformed on purpose: a decoder that
// checked in another order would report a different message. The profile is read before the key
// although the key stands first in the text.
TEST(BranchIdentityTest, RefusesMalformedRecordsInCheckingOrder) {
  // The arguments are JSON text, not values, so a string must bring its own quotes: a bare 1 is a
  // number where a string belongs, and a quoted 1 as the format does not pass for the number 1.
  const auto record = [](std::string client, std::string key, std::string profile,
                         std::string format = "1") {
    return "{\"client_id\":" + client + ",\"encryption_key_id\":" + key +
           ",\"engine_profile\":" + profile + ",\"format\":" + format + "}";
  };
  const std::vector<BadRecord> cases = {
      {"[]", "branch identity must be an object"},
      // An extra key is refused before "format" is looked at.
      {"{\"client_id\":1,\"encryption_key_id\":1,\"engine_profile\":1,\"extra\":1,\"format\":2}",
       "branch identity has an invalid object shape"},
      {"{\"client_id\":\"c\",\"engine_profile\":\"rollback-v1\",\"format\":1}",
       "branch identity has an invalid object shape"},
      {record("1", "1", "1", "2"), "branch identity format is unsupported"},
      {record("1", "1", "1", "\"1\""), "branch identity format is unsupported"},
      {record("1", "1", "1"), "client_id must be a string"},
      {record("\"-c\"", "1", "1"), "branch client identity is invalid"},
      {record("\"\"", "1", "1"), "branch client identity is invalid"},
      {record("\"c\"", "1", "1"), "engine profile must be a string"},
      {record("\"c\"", "1", "\"rollback\""), "branch engine profile is invalid"},
      {record("\"c\"", "1", "\"rollback-v1\""), "encryption key identity must be a string"},
      {record("\"c\"", "\"" + hex64('A') + "\"", "\"rollback-v1\""),
       "encryption key identity is not a lowercase SHA-256 digest"},
  };
  // EXPECT keeps the loop going after a failure, and the streamed text tells which row failed.
  for (const BadRecord& c : cases) {
    EXPECT_THAT(branch_identity_decode(view(c.text)), RefusedWith(c.message)) << c.text;
  }
  // Canonical JSON errors pass through unchanged.
  EXPECT_THAT(branch_identity_decode(view("{\"format\":1,\"client_id\":\"c\"}")),
              FailsWithWire(WireError::non_canonical_json()));
}

// ---------------------------------------------------------------------------
// Base

TEST(BranchBaseTest, FreshBaseEncodesWithNullRevisionAndNoPieces) {
  // A null revision marks a base that was not published yet. It is valid only with an empty piece
  // list, as the last row of the refusal table below shows.
  const std::string fresh = "{\"format\":1,\"piece_digests\":[],\"revision\":null}";
  EXPECT_EQ(text_of(branch_base_encode(std::nullopt, {})), fresh);
  QV_ASSERT_WIRE_OK_AND_ASSIGN(BranchBase base, branch_base_decode(view(fresh)));
  EXPECT_EQ(base, (BranchBase{std::nullopt, {}}));
}

TEST(BranchBaseTest, PublishedBaseKeepsPageOrderAndRepeats) {
  // The order b, a, b is neither sorted nor free of repeats, so an encoder or decoder that sorted
  // the digests or dropped the second b would fail here.
  const std::vector<values::Digest> pieces = {digest_of('b'), digest_of('a'), digest_of('b')};
  const std::string text = "{\"format\":1,\"piece_digests\":[\"" + kB + "\",\"" + kA + "\",\"" +
                           kB + "\"],\"revision\":\"" + hex64('c') + "\"}";
  EXPECT_EQ(text_of(branch_base_encode(digest_of('c'), pieces)), text);
  QV_ASSERT_WIRE_OK_AND_ASSIGN(BranchBase base, branch_base_decode(view(text)));
  EXPECT_EQ(base, (BranchBase{digest_of('c'), pieces}));
  // A published base may also have no pages.
  const std::string empty = "{\"format\":1,\"piece_digests\":[],\"revision\":\"" + kA + "\"}";
  QV_ASSERT_WIRE_OK_AND_ASSIGN(BranchBase empty_base, branch_base_decode(view(empty)));
  EXPECT_EQ(empty_base, (BranchBase{digest_of('a'), {}}));
}

TEST(BranchBaseTest, RefusesMalformedRecordsInCheckingOrder) {
  // The pieces stand before the revision in the text, but the decoder reads the revision first. A
  // row with 1 for both therefore expects the revision's message.
  const auto record = [](std::string pieces, std::string revision, std::string format = "1") {
    return "{\"format\":" + format + ",\"piece_digests\":" + pieces + ",\"revision\":" + revision +
           "}";
  };
  // Pieces are checked from the front: in the row whose second digest is made of G and whose third
  // element is a number, the second is reported. The last row is well formed member by member and
  // is refused only for pairing one piece with a null revision.
  const std::vector<BadRecord> cases = {
      {"\"x\"", "branch base must be an object"},
      {"{\"format\":1,\"piece_digests\":[]}", "branch base has an invalid object shape"},
      {"{\"extra\":1,\"format\":2,\"piece_digests\":[],\"revision\":null}",
       "branch base has an invalid object shape"},
      {record("[]", "null", "2"), "branch base format is unsupported"},
      {record("1", "1", "null"), "branch base format is unsupported"},
      // The revision is read before the pieces.
      {record("1", "1"), "base revision must be a string"},
      {record("1", "\"abc\""), "base revision is not a lowercase SHA-256 digest"},
      {record("{}", "\"" + kA + "\""), "base piece_digests must be an array"},
      {record("[\"" + kA + "\",1]", "\"" + kA + "\""), "base piece digest must be a string"},
      {record("[\"" + kA + "\",\"" + hex64('G') + "\",1]", "\"" + kA + "\""),
       "base piece digest is not a lowercase SHA-256 digest"},
      {record("[\"" + kA + "\"]", "null"), "an unpublished fresh branch cannot have base pieces"},
  };
  for (const BadRecord& c : cases) {
    EXPECT_THAT(branch_base_decode(view(c.text)), RefusedWith(c.message)) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Clock

TEST(BranchClockTest, EncodesAndDecodes) {
  const std::string zero = "{\"format\":1,\"next_commit\":0,\"next_operation\":0}";
  // The clock encoder returns a result, unlike the identity and base encoders, because a counter
  // may not fit the wire range; value() unwraps it.
  EXPECT_EQ(text_of(branch_clock_encode(0, 0).value()), zero);
  // 9223372036854775807 is 2^63 - 1, the largest counter accepted and the same number as
  // kWireLimit - 1 below.
  const std::string top = "{\"format\":1,\"next_commit\":9223372036854775807,\"next_operation\":5}";
  EXPECT_EQ(text_of(branch_clock_encode(kWireLimit - 1, 5).value()), top);
  QV_ASSERT_WIRE_OK_AND_ASSIGN(BranchClock clock, branch_clock_decode(view(top)));
  EXPECT_EQ(clock, (BranchClock{kWireLimit - 1, 5}));
}

TEST(BranchClockTest, RefusesCountersOutsideTheWireRangeNextCommitFirst) {
  // Both counters are too large here, so the message proves that next_commit is checked first. The
  // second call gives it a valid 0 so that next_operation is refused on its own.
  EXPECT_THAT(branch_clock_encode(kWireLimit, kWireLimit),
              RefusedWith("next commit exceeds the signed 64-bit wire range"));
  EXPECT_THAT(branch_clock_encode(0, UINT64_MAX),
              RefusedWith("next operation exceeds the signed 64-bit wire range"));
}

TEST(BranchClockTest, RefusesMalformedRecordsInCheckingOrder) {
  // The format is compared before either counter is read: the row with a null format and a
  // next_commit of -1 reports the format. With both counters at -1, next_commit is reported. A
  // negative number and a quoted one share the same message.
  const std::vector<BadRecord> cases = {
      {"null", "branch clock must be an object"},
      {"{\"format\":1,\"next_commit\":0,\"next_operation\":0,\"z\":0}",
       "branch clock has an invalid object shape"},
      {"{\"format\":2,\"next_commit\":0,\"next_operation\":0}",
       "branch clock format is unsupported"},
      {"{\"format\":null,\"next_commit\":-1,\"next_operation\":0}",
       "branch clock format is unsupported"},
      {"{\"format\":1,\"next_commit\":-1,\"next_operation\":-1}",
       "next commit must be a non-negative integer"},
      {"{\"format\":1,\"next_commit\":\"0\",\"next_operation\":0}",
       "next commit must be a non-negative integer"},
      {"{\"format\":1,\"next_commit\":0,\"next_operation\":-1}",
       "next operation must be a non-negative integer"},
  };
  for (const BadRecord& c : cases) {
    EXPECT_THAT(branch_clock_decode(view(c.text)), RefusedWith(c.message)) << c.text;
  }
  // A number beyond the signed 64-bit range is refused by the JSON reader itself.
  EXPECT_FALSE(branch_clock_decode(
      view("{\"format\":1,\"next_commit\":9223372036854775808,\"next_operation\":0}")));
}

// ---------------------------------------------------------------------------
// Quarantine tombstone

TEST(QuarantineTombstoneTest, EncodesAndDecodes) {
  // The initializer gives sequence, transaction ID and horizon revision, while the text sorts its
  // members by name and so writes the horizon before the sequence.
  const QuarantineTombstone tombstone{12, txn("t-1"), digest_of('d')};
  const std::string text = "{\"format\":1,\"horizon_revision\":\"" + hex64('d') +
                           "\",\"sequence\":12,\"transaction_id\":\"t-1\"}";
  EXPECT_EQ(text_of(quarantine_tombstone_encode(tombstone).value()), text);
  QV_ASSERT_WIRE_OK_AND_ASSIGN(QuarantineTombstone back, quarantine_tombstone_decode(view(text)));
  EXPECT_EQ(back, tombstone);
}

TEST(QuarantineTombstoneTest, RefusesASequenceOutsideTheWireRange) {
  // The sequence is 2^63, one past the largest that fits. The encoder refuses it rather than write
  // a number that the JSON reader would refuse later.
  EXPECT_THAT(
      quarantine_tombstone_encode(QuarantineTombstone{kWireLimit, txn("t"), digest_of('d')}),
      RefusedWith("quarantine sequence exceeds the signed 64-bit wire range"));
}

TEST(QuarantineTombstoneTest, RefusesMalformedRecordsInCheckingOrder) {
  // The arguments are JSON text in the order of the record's members, but the decoder reads the
  // sequence, then the ID, then the horizon. With 1 for all three, the sequence passes and the ID
  // is reported before the equally malformed horizon.
  const auto record = [](std::string horizon, std::string sequence, std::string id,
                         std::string format = "1") {
    return "{\"format\":" + format + ",\"horizon_revision\":" + horizon +
           ",\"sequence\":" + sequence + ",\"transaction_id\":" + id + "}";
  };
  const std::string d = "\"" + hex64('d') + "\"";
  // A transaction ID is refused with one message both for a space inside it and for a length of
  // 97. The horizon may not be null, unlike a base's revision, and substr(1) leaves 63 characters,
  // one short of a digest.
  const std::vector<BadRecord> cases = {
      {"[1]", "quarantine tombstone must be an object"},
      {"{\"format\":1,\"sequence\":1,\"transaction_id\":\"t\"}",
       "quarantine tombstone has an invalid object shape"},
      {record("1", "1", "1", "0"), "quarantine tombstone format is unsupported"},
      {record("1", "-1", "1"), "quarantine sequence must be a non-negative integer"},
      {record("1", "1", "1"), "quarantine transaction ID must be a string"},
      {record("1", "1", "\"a b\""), "quarantine transaction ID is invalid"},
      {record("1", "1", "\"" + std::string(97, 'a') + "\""),
       "quarantine transaction ID is invalid"},
      {record("null", "1", "\"t\""), "quarantine horizon revision must be a string"},
      {record("\"" + hex64('d').substr(1) + "\"", "1", "\"t\""),
       "quarantine horizon revision is not a lowercase SHA-256 digest"},
  };
  for (const BadRecord& c : cases) {
    EXPECT_THAT(quarantine_tombstone_decode(view(c.text)), RefusedWith(c.message)) << c.text;
  }
  // Valid arguments to the same builder decode, so the refusals above come from the values put in
  // and not from the builder's own text. Sequence 0 is accepted where -1 was refused.
  QV_ASSERT_WIRE_OK_AND_ASSIGN(QuarantineTombstone ok,
                               quarantine_tombstone_decode(view(record(d, "0", "\"t\""))));
  EXPECT_EQ(ok.sequence, 0u);
}

}  // namespace
}  // namespace quorvel::branch
