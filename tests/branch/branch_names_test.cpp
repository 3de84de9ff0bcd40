/*
 * Checks both directions of the branch's naming scheme: building record names and group
 * identifiers from sequences, transaction ids and digests, and parsing stored names back into
 * those values. A sequenced name is a prefix, twenty decimal digits, a hyphen, the transaction id
 * in lowercase hex and ".json". Builders fail with an internal failure, since their input is the
 * program's own, while parsers read stored text and return wire errors. The tables of bad names
 * compare exact messages, which fixes both what is refused and which check speaks first.
 */
#include "branch/branch_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "branch_record_test_support.h"
#include "support/result_matchers.h"

namespace quorvel::branch {
namespace {

using ::quorvel::testing::FailsWith;
using testing::digest_of;
using testing::hex64;
using testing::RefusedWith;
using testing::txn;

// The number 7 padded to twenty digits, the width of UINT64_MAX. With a fixed width, sorting names
// as text also sorts them by sequence.
const std::string kSeven = "00000000000000000007";

// Hex keeps punctuation in an id apart from the separators of the name: "Z-.:_" becomes
// 5a2d2e3a5f, so its own hyphen cannot be taken for the one after the sequence.
TEST(BranchNamesTest, BuildsSequencedNamesWithTwentyDigitsAndLowercaseHex) {
  struct Case {
    std::string_view prefix;
    std::uint64_t sequence;
    std::string id;
    std::string expected;
  };
  // Sequences 0 and UINT64_MAX are the ends of the range; both fill exactly twenty digits.
  const std::vector<Case> cases = {
      {kOutboxPrefix, 7, "ab", "branch/outbox/" + kSeven + "-6162.json"},
      {kPreparedPrefix, 7, "ab", "branch/prepared/" + kSeven + "-6162.json"},
      {kReplayQueuePrefix, 7, "ab", "branch/rebase/queue/" + kSeven + "-6162.json"},
      {kQuarantinePrefix, 0, "t1", "branch/quarantine/00000000000000000000-7431.json"},
      {kOutboxPrefix, UINT64_MAX, "Z-.:_", "branch/outbox/18446744073709551615-5a2d2e3a5f.json"},
  };
  for (const Case& c : cases) {
    QV_ASSERT_OK_AND_ASSIGN(values::LocalName name,
                            sequenced_record_name(c.prefix, c.sequence, txn(c.id)));
    EXPECT_EQ(name.text(), c.expected);
  }
}

TEST(BranchNamesTest, LongestNameFitsALocalName) {
  const std::string id(96, 'z');
  QV_ASSERT_OK_AND_ASSIGN(values::LocalName name,
                          sequenced_record_name(kReplayQueuePrefix, 1, txn(id)));
  // 20 characters of prefix, 20 digits, one hyphen, 192 hex digits for the 96 characters of the id
  // and 5 for ".json" make 238.
  EXPECT_EQ(name.size(), 238u);
}

// Neither kind carries a sequence. A piece name ends in the digest text with no extension, while a
// tombstone name holds the transaction id in hex and ends in ".json".
TEST(BranchNamesTest, BuildsPieceAndTombstoneNames) {
  QV_ASSERT_OK_AND_ASSIGN(values::LocalName piece, branch_owned_name_from_digest(digest_of('c')));
  EXPECT_EQ(piece.text(), "branch/pieces/" + hex64('c'));
  QV_ASSERT_OK_AND_ASSIGN(values::LocalName tombstone, branch_owned_name_from_hex(txn("ab")));
  EXPECT_EQ(tombstone.text(), "branch/quarantine-tombstone/6162.json");
  // Each byte gives two digits, with the leading zero of 01 and 0a kept; without it the hex could
  // not be split back into bytes.
  EXPECT_EQ(lower_hex(std::string_view("\x01\x7f\x0a")), "017f0a");
}

TEST(BranchNamesTest, FixedNamesAreLocalNamesAndABadOneIsAnInternalFailure) {
  for (std::string_view name : {kIdentityName, kBaseName, kClockName, kFrozenPrefixName,
                                kRebaseStateName, kQuarantineTombstonesMarkerName, kOutboxFloorName}) {
    QV_ASSERT_OK_AND_ASSIGN(values::LocalName local, branch_fixed_name(name));
    EXPECT_EQ(local.text(), name);
  }
  // Fixed names are validated as well: an empty segment fails here, and below a leading slash in
  // the prefix fails the sequenced builder with the same message.
  EXPECT_THAT(branch_fixed_name("branch//x"),
              FailsWith(base::ErrorKind::InternalFailure, "branch-owned local name is portable"));
  EXPECT_THAT(sequenced_record_name("/bad/", 1, txn("a")),
              FailsWith(base::ErrorKind::InternalFailure, "branch-owned local name is portable"));
}

TEST(BranchNamesTest, BuildsGroupIdentifiers) {
  const values::Digest a = digest_of('a');
  const std::string ha = hex64('a');
  struct Case {
    // The results are computed while the table is built and checked later in the loop, so a failed
    // builder shows up there beside its expected text.
    base::Result<values::GroupId> id;
    std::string expected;
  };
  // A begin identifier ends in the bare operation number, a stage identifier in the whole
  // operation group name. The two replay identifiers have a fixed length because their parts are
  // hashed. The zero bytes between those parts keep sequence and transaction id from running
  // together.
  const std::vector<Case> cases = {
      {branch_init_group_id(), "branch-init-v1"},
      {branch_operation_group_id(9), "branch-op-9"},
      {branch_operation_group_id(UINT64_MAX), "branch-op-18446744073709551615"},
      {publish_group_id(digest_of('b')), "publish-" + hex64('b')},
      {rebase_begin_group_id(a, 12), "rebase-begin:" + ha + ":12"},
      {rebase_stage_group_id(a, 12), "rebase-stage:" + ha + ":branch-op-12"},
      {rebase_piece_group_id(digest_of('d')), "rebase-piece:" + hex64('d')},
      // SHA-256 of identifier, 0, "3", 0, "ab" and of identifier, 0, "3".
      {replay_done_group_id(a, 3, txn("ab")),
       "replay-done:dd40291ba4129ad95500b7629302a6b71383474de73dbc9cb960ddad2bbbc448"},
      {replay_quarantine_group_id(a, 3),
       "replay-quarantine:be904597890fcb3c5b31d4eb4e50d485cefc029210135f90dea7f334830ab8a6"},
  };
  for (const Case& c : cases) {
    // Stops the test before the next line dereferences a failed result.
    ASSERT_TRUE(c.id) << c.expected;
    EXPECT_EQ(c.id->text(), c.expected);
  }
}

// Prefix and kind are passed separately: the prefix must match the name, and the kind is the word
// that appears in error messages.
TEST(BranchNamesTest, ParsesSequencedNamesOfEveryKind) {
  struct Case {
    std::string_view prefix;
    std::string_view kind;
  };
  for (const Case& c :
       {Case{kOutboxPrefix, kOutboxKind}, Case{kPreparedPrefix, kPreparedKind},
        Case{kReplayQueuePrefix, kReplayKind}, Case{kQuarantinePrefix, kQuarantineKind}}) {
    const std::string name = std::string(c.prefix) + kSeven + "-6162.json";
    QV_ASSERT_WIRE_OK_AND_ASSIGN(SequencedRecordName parsed,
                                 parse_sequenced_record_name(name, c.prefix, c.kind));
    EXPECT_EQ(parsed.sequence, 7u);
    EXPECT_EQ(parsed.transaction_id.text(), "ab");
  }
  // The largest sequence must parse in full; one more is refused as out of range in the table of
  // malformed names.
  const std::string max = "branch/outbox/18446744073709551615-61.json";
  QV_ASSERT_WIRE_OK_AND_ASSIGN(SequencedRecordName parsed,
                               parse_sequenced_record_name(max, kOutboxPrefix, kOutboxKind));
  EXPECT_EQ(parsed.sequence, UINT64_MAX);
}

TEST(BranchNamesTest, RoundTripsABuiltName) {
  // The id itself looks like hex, yet its characters are encoded once more: 32 characters become
  // 64 digits, and parsing must give back the 32.
  const values::TransactionId id = txn("0123456789abcdef0123456789abcdef");
  QV_ASSERT_OK_AND_ASSIGN(values::LocalName name, sequenced_record_name(kOutboxPrefix, 42, id));
  QV_ASSERT_WIRE_OK_AND_ASSIGN(
      SequencedRecordName parsed,
      parse_sequenced_record_name(name.text(), kOutboxPrefix, kOutboxKind));
  EXPECT_EQ(parsed, (SequencedRecordName{42, id}));
}

// The rows run from the outer form inwards. Wrong prefix or suffix, a missing hyphen, 19 or 21
// digits and a non-digit all give the general message. 18446744073709551616 has the right form but
// is one above UINT64_MAX, so it gets the sequence message.
TEST(BranchNamesTest, RefusesMalformedSequencedNamesInCheckingOrder) {
  struct Case {
    std::string name;
    std::string_view prefix;
    std::string_view kind;
    std::string message;  // empty: "invalid <kind> record name: <name>"
  };
  const std::string o = "branch/outbox/";
  // The hex rows fail in three ways. "6A62", "616", nothing at all and "61-62" are not lowercase
  // hex pairs. "61ff" holds a byte above 7f. The rest decode to ASCII that is no transaction id:
  // 2d61 is "-a" with a leading hyphen, 6120 is "a" and a space, and 194 sevens give 97
  // characters, one beyond the longest id built above.
  const std::vector<Case> cases = {
      {"branch/prepared/" + kSeven + "-6162.json", kOutboxPrefix, kOutboxKind, ""},
      {o + kSeven + "-6162.jsn", kOutboxPrefix, kOutboxKind, ""},
      {o + ".jso", kOutboxPrefix, kOutboxKind, ""},
      {o + ".json", kOutboxPrefix, kOutboxKind, ""},
      {o + kSeven + "6162.json", kOutboxPrefix, kOutboxKind, ""},
      {o + "0000000000000000007-6162.json", kOutboxPrefix, kOutboxKind, ""},
      {o + "000000000000000000007-6162.json", kOutboxPrefix, kOutboxKind, ""},
      {o + "0000000000000000000x-6162.json", kOutboxPrefix, kOutboxKind, ""},
      {o + "-" + kSeven + "-6162.json", kOutboxPrefix, kOutboxKind, ""},
      // A non-digit is reported before an overflowing value.
      {o + "9999999999999999999x-6162.json", kOutboxPrefix, kOutboxKind, ""},
      {"branch/quarantine/0000000000000000007-6162.json", kQuarantinePrefix, kQuarantineKind, ""},
      {o + "18446744073709551616-6162.json", kOutboxPrefix, kOutboxKind,
       "invalid outbox sequence: " + o + "18446744073709551616-6162.json"},
      {"branch/rebase/queue/99999999999999999999-6162.json", kReplayQueuePrefix, kReplayKind,
       "invalid replay sequence: branch/rebase/queue/99999999999999999999-6162.json"},
      // The hex messages say "outbox" whatever the kind.
      {o + kSeven + "-6A62.json", kOutboxPrefix, kOutboxKind, "outbox transaction hex is invalid"},
      {"branch/quarantine/" + kSeven + "-6A62.json", kQuarantinePrefix, kQuarantineKind,
       "outbox transaction hex is invalid"},
      {o + kSeven + "-616.json", kOutboxPrefix, kOutboxKind, "outbox transaction hex is invalid"},
      {o + kSeven + "-.json", kOutboxPrefix, kOutboxKind, "outbox transaction hex is invalid"},
      {o + kSeven + "-61-62.json", kOutboxPrefix, kOutboxKind, "outbox transaction hex is invalid"},
      {o + kSeven + "-61ff.json", kOutboxPrefix, kOutboxKind,
       "outbox transaction hex is not ASCII"},
      {o + kSeven + "-2d61.json", kOutboxPrefix, kOutboxKind,
       "invalid outbox transaction encoding: " + o + kSeven + "-2d61.json"},
      {"branch/prepared/" + kSeven + "-6120.json", kPreparedPrefix, kPreparedKind,
       "invalid prepared transaction encoding: branch/prepared/" + kSeven + "-6120.json"},
      {o + kSeven + "-" + std::string(97 * 2, '7') + ".json", kOutboxPrefix, kOutboxKind,
       "invalid outbox transaction encoding: " + o + kSeven + "-" + std::string(97 * 2, '7') +
           ".json"},
  };
  for (const Case& c : cases) {
    const std::string expected = c.message.empty()
                                     ? "invalid " + std::string(c.kind) + " record name: " + c.name
                                     : c.message;
    EXPECT_THAT(parse_sequenced_record_name(c.name, c.prefix, c.kind), RefusedWith(expected))
        << c.name;
  }
}

TEST(BranchNamesTest, ParsesTransactionHex) {
  EXPECT_EQ(parse_transaction_hex("6162").value(), "ab");
  // The length is given because the decoded text starts with a zero byte, where a plain literal
  // would end. Control characters pass at this level; refusing them is left to the transaction id
  // check.
  EXPECT_EQ(parse_transaction_hex("007f").value(), std::string("\0\x7f", 2));
  // Hex must be nonempty, of even length and lowercase, with no spaces and no "0x".
  for (std::string_view bad : {"", "6", "61 2", "6G", "6A", "0x61"}) {
    EXPECT_THAT(parse_transaction_hex(bad), RefusedWith("outbox transaction hex is invalid"))
        << bad;
  }
  // 80 is the first byte value outside ASCII; the 7f accepted above is the last one inside.
  EXPECT_THAT(parse_transaction_hex("6180"), RefusedWith("outbox transaction hex is not ASCII"));
}

TEST(BranchNamesTest, ParsesPieceNames) {
  QV_ASSERT_WIRE_OK_AND_ASSIGN(values::Digest digest,
                               parse_piece_name("branch/pieces/" + hex64('e')));
  EXPECT_EQ(digest, digest_of('e'));
  // A name shorter than the prefix must be refused and not cut out of range. Uppercase digits, 63
  // or 65 digits, an extension and another prefix all end in the same message with the full name.
  for (const std::string& bad :
       {std::string("branch/pieces/"), std::string("branch/piece"), "branch/pieces/" + hex64('A'),
        "branch/pieces/" + std::string(63, 'a'), "branch/pieces/" + std::string(65, 'a'),
        "branch/pieces/" + hex64('a') + ".json", "branch/outbox/" + hex64('a')}) {
    EXPECT_THAT(parse_piece_name(bad), RefusedWith("invalid local piece name: " + bad)) << bad;
  }
}

TEST(BranchNamesTest, ParsesTombstoneNames) {
  const std::string p = "branch/quarantine-tombstone/";
  QV_ASSERT_WIRE_OK_AND_ASSIGN(values::TransactionId id,
                               parse_quarantine_tombstone_name(p + "6162.json"));
  EXPECT_EQ(id.text(), "ab");
  struct Case {
    std::string name;
    std::string message;
  };
  // With no sequence to read, whatever stands between prefix and ".json" is the hex. An empty
  // middle therefore fails as bad hex and not as a bad name, and the hex messages say "outbox"
  // here too. 2d decodes to a lone hyphen, which is ASCII but no transaction id.
  const std::vector<Case> cases = {
      {"branch/quarantine-tombstone",
       "invalid quarantine tombstone name: branch/quarantine-tombstone"},
      {p + "json", "invalid quarantine tombstone name: " + p + "json"},
      {p + "6162.jsn", "invalid quarantine tombstone name: " + p + "6162.jsn"},
      {"branch/quarantine-tombstones/6162.json",
       "invalid quarantine tombstone name: branch/quarantine-tombstones/6162.json"},
      {p + ".json", "outbox transaction hex is invalid"},
      {p + "6A62.json", "outbox transaction hex is invalid"},
      {p + "ff.json", "outbox transaction hex is not ASCII"},
      {p + "2d.json", "invalid quarantine tombstone transaction encoding: " + p + "2d.json"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(parse_quarantine_tombstone_name(c.name), RefusedWith(c.message)) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::branch
