// The rebase state record: its identifier and manifest root against values computed
// independently (SHA-256 over hand-written canonical texts), byte-exact round trips,
// every reader refusal in its order, and tampering with any immutable input.
#include "branch/rebase_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "branch_record_test_support.h"
#include "values/domain.h"
#include "values/wire_error.h"

namespace quorvel::branch {
namespace {

using testing::digest_of;
using testing::FailsWithWire;
using testing::hex64;
using testing::RefusedWith;
using testing::text_of;
using testing::txn;
using testing::view;
using testing::WireOk;
using values::Digest;
using values::RebaseKind;
using values::RebasePhase;
using values::WireError;

// A conflict over the pieces [a, b, a] with one remote recipe. The identifier and
// root were computed outside this code base with Python's hashlib over the texts
// written out here.
constexpr std::string_view kConflictRoot =
    "9389e639530eb1d140115e5cbfe17691099472a4ff990d9c78596b75e1d35d71";
// The hashed identity text embeds kConflictRoot, so a change to the fixture's pieces means
// recomputing the root first and then this value. A change to any other input, such as the epoch,
// leaves the root alone and alters only this one.
constexpr std::string_view kConflictIdentifier =
    "e3f1ed8fa7aad7e6aafd42ea7db62588a0986765fa8b600632b835870b4a7236";

// The text whose digest is the identifier. It holds nine keys in sorted order and leaves out
// "format", "phase" and the identifier itself, which is why a state can move from staged to
// replaying under the same identifier. The manifest root and the full piece list both appear, so a
// changed piece alters the text in two places.
std::string conflict_identity_text() {
  return "{\"attempt_nonce\":\"0123456789abcdef0123456789abcdef\",\"kind\":\"conflict\","
         "\"manifest_root\":\"" + std::string(kConflictRoot) + "\",\"previous_base\":\"" +
         hex64('e') + "\",\"remote_epoch\":7,\"remote_piece_digests\":[\"" + hex64('a') +
         "\",\"" + hex64('b') + "\",\"" + hex64('a') +
         "\"],\"remote_recipes\":[{\"recipe_digest\":\"" + hex64('c') +
         "\",\"transaction_id\":\"remote-1\"}],\"remote_revision\":\"" + hex64('d') +
         "\",\"sync_identifier\":\"" + hex64('f') + "\"}";
}

// The stored form of the same state: the nine identity keys plus "format", "identifier" and
// "phase", again in sorted order with no whitespace. The reader tests make their bad input by
// cutting and replacing substrings of this text, so a change to its layout also breaks the
// patterns they search for.
std::string conflict_file() {
  return "{\"attempt_nonce\":\"0123456789abcdef0123456789abcdef\",\"format\":3,"
         "\"identifier\":\"" + std::string(kConflictIdentifier) +
         "\",\"kind\":\"conflict\",\"manifest_root\":\"" + std::string(kConflictRoot) +
         "\",\"phase\":\"staged\",\"previous_base\":\"" + hex64('e') +
         "\",\"remote_epoch\":7,\"remote_piece_digests\":[\"" + hex64('a') + "\",\"" +
         hex64('b') + "\",\"" + hex64('a') + "\"],\"remote_recipes\":[{\"recipe_digest\":\"" +
         hex64('c') + "\",\"transaction_id\":\"remote-1\"}],\"remote_revision\":\"" +
         hex64('d') + "\",\"sync_identifier\":\"" + hex64('f') + "\"}";
}

// The valid starting point that the mutation tests alter. Each digest field has its own letter, so
// two fields mixed up by the encoder would show in the text, and '0' is left free as the
// replacement digest for tampering. The piece 'a' appears twice on purpose, because pieces are an
// ordered list in which repeats count, unlike recipes, whose transaction IDs must be unique.
RebaseInputs conflict_inputs() {
  return RebaseInputs{.kind = RebaseKind::Conflict,
                      .sync_identifier = digest_of('f'),
                      .previous_base = digest_of('e'),
                      .remote_revision = digest_of('d'),
                      .remote_epoch = 7,
                      .remote_piece_digests = {digest_of('a'), digest_of('b'), digest_of('a')},
                      .remote_recipes = {RemoteRecipe{txn("remote-1"), digest_of('c')}},
                      .attempt_nonce = txn("0123456789abcdef0123456789abcdef")};
}

// Takes the value without checking for an error first, so conflict_inputs() has to satisfy every
// identity rule.
RebaseState conflict_state() { return new_rebase_state(conflict_inputs()).value(); }

// The text with the first occurrence of `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  // A non-fatal check, since the ASSERT macros need a function returning void. A pattern that no
  // longer occurs in the fixture is reported here by its text, so a stale edit cannot pass
  // unnoticed as unmodified input.
  EXPECT_NE(at, std::string::npos) << from;
  // std::string::replace throws std::out_of_range when given npos, so a missing pattern returns
  // the text unchanged and the remaining cases still run.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Checks the digest, the canonical text behind it and the manifest root separately. If the
// identifier alone differs, the hashing is at fault; if the text differs as well, the set of keys,
// their order or their formatting has changed.
TEST(RebaseStateTest, IdentifierIsTheDigestOfTheCanonicalIdentity) {
  const RebaseState state = conflict_state();
  EXPECT_EQ(state.identifier.text(), kConflictIdentifier);
  EXPECT_EQ(state.phase, RebasePhase::Staged);
  QV_ASSERT_WIRE_OK_AND_ASSIGN(values::WireValue identity, rebase_state_identity(state));
  EXPECT_EQ(text_of(values::canonical_json_to_vec(identity)), conflict_identity_text());
  EXPECT_EQ(rebase_manifest_root(state.remote_piece_digests).text(), kConflictRoot);
}

TEST(RebaseStateTest, EncodesToTheFixtureAndParsesBack) {
  const RebaseState state = conflict_state();
  // Encoding is compared with the handwritten file before parsing, so an encoder and a parser that
  // share the same mistake cannot hide it by agreeing with each other.
  QV_ASSERT_WIRE_OK_AND_ASSIGN(base::Bytes bytes, encode_rebase_state(state));
  EXPECT_EQ(text_of(bytes), conflict_file());
  QV_ASSERT_WIRE_OK_AND_ASSIGN(RebaseState parsed, parse_rebase_state(bytes));
  EXPECT_EQ(parsed, state);
  // The repeated page keeps both occurrences.
  EXPECT_EQ(parsed.remote_piece_digests.size(), 3u);
}

// The smallest resync: the inputs not named below keep their defaults, so the file shows null for
// both optional digests, 0 for the epoch and [] for both lists. Absent values are written out and
// not dropped, because the reader refuses an object with a missing key.
TEST(RebaseStateTest, EmptyResyncRoundTripsWithTheRootOfTheEmptyList) {
  QV_ASSERT_WIRE_OK_AND_ASSIGN(
      RebaseState state,
      new_rebase_state(RebaseInputs{.kind = RebaseKind::Resync,
                                    .remote_revision = digest_of('d'),
                                    .attempt_nonce = txn("n1")}));
  // SHA-256 of the two characters "[]".
  EXPECT_EQ(rebase_manifest_root({}).text(),
            "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  // Taken while the state is still staged. The replaying file below carries the same digest, which
  // shows that the phase is not part of what is hashed.
  EXPECT_EQ(state.identifier.text(),
            "630e103d28c4a165e8849fea987c4f68619b17aa4db24893462ed4533213bbea");
  QV_ASSERT_WIRE_OK_AND_ASSIGN(RebaseState replaying,
                               check_rebase_begin_state(state, RebasePhase::Replaying));
  QV_ASSERT_WIRE_OK_AND_ASSIGN(base::Bytes bytes, encode_rebase_state(replaying));
  EXPECT_EQ(text_of(bytes),
            "{\"attempt_nonce\":\"n1\",\"format\":3,\"identifier\":"
            "\"630e103d28c4a165e8849fea987c4f68619b17aa4db24893462ed4533213bbea\","
            "\"kind\":\"resync\",\"manifest_root\":"
            "\"4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945\","
            "\"phase\":\"replaying\",\"previous_base\":null,\"remote_epoch\":0,"
            "\"remote_piece_digests\":[],\"remote_recipes\":[],\"remote_revision\":\"" +
                hex64('d') + "\",\"sync_identifier\":null}");
  QV_ASSERT_WIRE_OK_AND_ASSIGN(RebaseState parsed, parse_rebase_state(bytes));
  EXPECT_EQ(parsed, replaying);
  // The parsed state has to pass the identifier check by itself as well, with null digests and
  // empty lists hashed just as they were when the state was built.
  EXPECT_THAT(verify_rebase_identifier(parsed), WireOk());
}

TEST(RebaseStateTest, ManifestRootCutsChunksOf256) {
  // 256 pieces are the most that fit in one chunk. The 257th, added below, is the first to need a
  // second chunk, so the two expected roots pin both sides of the boundary, and an off-by-one in
  // the cut would change at least one of them.
  std::vector<Digest> pieces(256, digest_of('a'));
  EXPECT_EQ(rebase_manifest_root(pieces).text(),
            "530ab15be7d3fa9150be03470ea7aeb0ea67997d6a1aa6430a496379ffe5e46f");
  // A different digest from the first 256, so the last chunk is short and also has content of its
  // own.
  pieces.push_back(digest_of('b'));
  EXPECT_EQ(rebase_manifest_root(pieces).text(),
            "10643d65c2843c8e3104667c9ad97b5d8b1c844b5662ea666a857104014852c5");
}

TEST(RebaseStateTest, SwappingTwoPiecesChangesRootAndIdentifier) {
  RebaseInputs inputs = conflict_inputs();
  // Turns [a, b, a] into [b, a, a]. Swapping the first and the last piece would leave the list as
  // it was, because both are 'a', and the test would then fail.
  std::swap(inputs.remote_piece_digests[0], inputs.remote_piece_digests[1]);
  const RebaseState swapped = new_rebase_state(std::move(inputs)).value();
  const RebaseState original = conflict_state();
  EXPECT_NE(rebase_manifest_root(swapped.remote_piece_digests),
            rebase_manifest_root(original.remote_piece_digests));
  // The identifier follows the order of the pieces because the identity text contains both the
  // list and the root derived from it.
  EXPECT_NE(swapped.identifier, original.identifier);
}

TEST(RebaseStateTest, RemoteRecipeDigestHashesTheOneRecipeList) {
  // SHA-256 of [{"statements":[{"params":"","sql":"INSERT INTO t VALUES(1)"}],
  // "transaction_id":"t1"}].
  QV_ASSERT_WIRE_OK_AND_ASSIGN(Digest recipe_digest,
                               remote_recipe_digest(testing::plain_recipe("t1")));
  // The hashed text is an array holding the single recipe, so the outer brackets count: hashing
  // the bare object would give a different digest.
  EXPECT_EQ(recipe_digest.text(),
            "dff225ee2038aac7af314f3f9d8ee9242df8cb819904b14590ec88cc7800cd0e");
}

TEST(RebaseStateTest, IdentityChecksRefuseInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing;
    // whatever a case needs it builds inside its own body.
    void (*mutate)(RebaseInputs&);
    const char* message;
  };
  const Case cases[] = {
      {"conflict without sync identifier",
       [](RebaseInputs& in) { in.sync_identifier.reset(); },
       "conflict rebase requires a sync identifier"},
      {"resync naming a sync job", [](RebaseInputs& in) { in.kind = RebaseKind::Resync; },
       "resync state cannot name a sync job"},
      {"repeated remote transaction",
       [](RebaseInputs& in) {
         // Has the same transaction ID as the existing recipe but another digest, so uniqueness is
         // judged by the ID alone and not by comparing whole entries.
         in.remote_recipes.push_back(RemoteRecipe{txn("remote-1"), digest_of('0')});
       },
       "remote transaction IDs must be unique"},
      {"epoch of 2^63",
       [](RebaseInputs& in) { in.remote_epoch = std::uint64_t{1} << 63; },
       "remote epoch exceeds the signed 64-bit wire range"},
      {"unknown kind value",
       [](RebaseInputs& in) { in.kind = static_cast<RebaseKind>(9); }, "rebase kind is invalid"},
      // Two faults: the sync identifier rule is checked before uniqueness and range.
      {"sync fault before the others",
       [](RebaseInputs& in) {
         in.sync_identifier.reset();
         in.remote_recipes.push_back(in.remote_recipes[0]);
         // 2^64 - 1, far above the largest accepted epoch of 2^63 - 1. On its own it would give
         // the range message, so getting the sync identifier message proves which rule runs first.
         in.remote_epoch = std::numeric_limits<std::uint64_t>::max();
       },
       "conflict rebase requires a sync identifier"},
      {"uniqueness before range",
       [](RebaseInputs& in) {
         // The sync identifier stays set here, so the first rule passes and the remaining two
         // faults compete: a repeated transaction ID and an epoch out of range.
         in.remote_recipes.push_back(in.remote_recipes[0]);
         in.remote_epoch = std::numeric_limits<std::uint64_t>::max();
       },
       "remote transaction IDs must be unique"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh valid inputs, so faults do not carry over from one case to the
    // next.
    RebaseInputs inputs = conflict_inputs();
    c.mutate(inputs);
    EXPECT_THAT(new_rebase_state(inputs), RefusedWith(c.message));
  }
}

TEST(RebaseStateTest, EpochAtTheTopOfTheWireRangeIsAccepted) {
  RebaseInputs inputs = conflict_inputs();
  // 2^63 - 1 = 9223372036854775807, the largest signed 64-bit value. One more is the "epoch of
  // 2^63" case that is refused above. The value also goes through the encoder and the parser,
  // since a limit enforced only when the state is built could still fail in the file.
  inputs.remote_epoch = (std::uint64_t{1} << 63) - 1;
  QV_ASSERT_WIRE_OK_AND_ASSIGN(RebaseState state, new_rebase_state(std::move(inputs)));
  QV_ASSERT_WIRE_OK_AND_ASSIGN(base::Bytes bytes, encode_rebase_state(state));
  EXPECT_THAT(parse_rebase_state(bytes), WireOk());
}

// Each case alters one field after the identifier was computed, and the three functions must all
// notice by recomputing it. The altered states still obey the other identity rules: the sync
// identifier is replaced and not removed, and epoch 8 is in range. Otherwise an earlier refusal
// with another message would come first.
TEST(RebaseStateTest, TamperedStateIsRefusedByEveryCheck) {
  struct Case {
    const char* name;
    void (*mutate)(RebaseState&);
  };
  const Case cases[] = {
      {"epoch", [](RebaseState& s) { s.remote_epoch = 8; }},
      {"nonce", [](RebaseState& s) { s.attempt_nonce = txn("other-nonce"); }},
      {"remote revision", [](RebaseState& s) { s.remote_revision = digest_of('0'); }},
      {"previous base", [](RebaseState& s) { s.previous_base.reset(); }},
      {"sync identifier", [](RebaseState& s) { s.sync_identifier = digest_of('0'); }},
      {"piece", [](RebaseState& s) { s.remote_piece_digests[1] = digest_of('0'); }},
      {"piece dropped", [](RebaseState& s) { s.remote_piece_digests.pop_back(); }},
      {"recipe digest", [](RebaseState& s) { s.remote_recipes[0].recipe_digest = digest_of('0'); }},
      {"identifier", [](RebaseState& s) { s.identifier = digest_of('0'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RebaseState state = conflict_state();
    c.mutate(state);
    // The same text whichever field was altered, and also when the inputs are intact and only the
    // stored identifier is wrong. A mismatch cannot tell which side changed.
    const char* message = "rebase identifier disagrees with its immutable inputs";
    EXPECT_THAT(verify_rebase_identifier(state), RefusedWith(message));
    EXPECT_THAT(encode_rebase_state(state), RefusedWith(message));
    EXPECT_THAT(check_rebase_begin_state(state, RebasePhase::Replaying), RefusedWith(message));
  }
}

TEST(RebaseStateTest, BeginStateChangesOnlyThePhase) {
  const RebaseState staged = conflict_state();
  QV_ASSERT_WIRE_OK_AND_ASSIGN(RebaseState replaying,
                               check_rebase_begin_state(staged, RebasePhase::Replaying));
  // Building the expected value from a copy with only the phase changed lets the single comparison
  // cover the other fields too, including the identifier.
  RebaseState expected = staged;
  expected.phase = RebasePhase::Replaying;
  EXPECT_EQ(replaying, expected);
  EXPECT_EQ(staged.phase, RebasePhase::Staged);
}

TEST(RebaseStateTest, UnknownPhaseValueIsRefused) {
  RebaseState state = conflict_state();
  // Here the state is valid and the requested phase is not. Below it is the other way round: the
  // state's own phase is invalid when it is encoded. The identifier still matches in both, as the
  // phase is not hashed.
  EXPECT_THAT(check_rebase_begin_state(state, static_cast<RebasePhase>(2)),
              RefusedWith("rebase phase is invalid"));
  state.phase = static_cast<RebasePhase>(2);
  EXPECT_THAT(encode_rebase_state(state), RefusedWith("rebase phase is invalid"));
}

// The counterpart of the tampering tests: the phase can be rewritten in the file without touching
// the identifier, because the digest does not cover it.
TEST(RebaseStateTest, ChangingOnlyThePhaseInTheFileKeepsItValid) {
  const std::string file = replaced(conflict_file(), "\"staged\"", "\"replaying\"");
  QV_ASSERT_WIRE_OK_AND_ASSIGN(RebaseState parsed, parse_rebase_state(view(file)));
  EXPECT_EQ(parsed.phase, RebasePhase::Replaying);
  EXPECT_EQ(parsed.identifier.text(), kConflictIdentifier);
}

TEST(RebaseStateTest, FileTamperedInAnImmutableInputIsRefused) {
  const std::string file = conflict_file();
  // Copied into a std::string because the edits below join it to string literals with +, which
  // does not accept a std::string_view.
  const std::string identifier(kConflictIdentifier);
  // Each replacement is well formed for its field, for example a digest swapped for another digest
  // or a nonce with only its last character changed. The field checks therefore pass, and only the
  // recomputed identifier can reveal the edit. The leading quote in the "identifier" pattern keeps
  // it from matching inside "sync_identifier".
  const std::pair<std::string, std::string> edits[] = {
      {"\"remote_epoch\":7", "\"remote_epoch\":8"},
      {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdee"},
      {"\"remote_revision\":\"" + hex64('d'), "\"remote_revision\":\"" + hex64('0')},
      {"\"identifier\":\"" + identifier, "\"identifier\":\"" + hex64('0')},
      {"\"" + hex64('b') + "\"", "\"" + hex64('0') + "\""},
      {"\"previous_base\":\"" + hex64('e') + "\"", "\"previous_base\":null"},
      {"\"recipe_digest\":\"" + hex64('c'), "\"recipe_digest\":\"" + hex64('0')},
      {"\"transaction_id\":\"remote-1\"", "\"transaction_id\":\"remote-2\""},
  };
  for (const auto& [from, to] : edits) {
    SCOPED_TRACE(to);
    EXPECT_THAT(parse_rebase_state(view(replaced(file, from, to))),
                RefusedWith("rebase identifier disagrees with its immutable inputs"));
  }
}

// The root is derived from the pieces when the identifier is recomputed, and the stored copy is
// only compared with it. A wrong stored root therefore leaves the identifier valid and gets a
// message of its own.
TEST(RebaseStateTest, StoredManifestRootIsCheckedAfterTheIdentifier) {
  const std::string file = conflict_file();
  EXPECT_THAT(
      parse_rebase_state(view(replaced(file, std::string(kConflictRoot), hex64('0')))),
      RefusedWith("rebase manifest root disagrees with its pieces"));
  EXPECT_THAT(parse_rebase_state(
                  view(replaced(file, "\"" + std::string(kConflictRoot) + "\"", "1"))),
              RefusedWith("manifest root must be a string"));
  EXPECT_THAT(parse_rebase_state(view(replaced(file, std::string(kConflictRoot), "9389"))),
              RefusedWith("manifest root is not a lowercase SHA-256 digest"));
  // With the identifier also wrong, the identifier is reported.
  const std::string both = replaced(replaced(file, std::string(kConflictRoot), hex64('0')),
                                    "\"remote_epoch\":7", "\"remote_epoch\":8");
  EXPECT_THAT(parse_rebase_state(view(both)),
              RefusedWith("rebase identifier disagrees with its immutable inputs"));
}

TEST(RebaseStateTest, CanonicalJsonFaultsComeFirst) {
  const std::string file = conflict_file();
  // One space after the opening brace is enough: the reader skips no whitespace, so it meets the
  // space where the quote of a key has to be.
  EXPECT_THAT(parse_rebase_state(view(replaced(file, "{\"attempt_nonce\"", "{ \"attempt_nonce\""))),
              FailsWithWire(WireError::invalid_json("object key is not a string")))
      << "whitespace";
  // Keys in another order: "format" before "attempt_nonce".
  const std::string reordered =
      replaced(replaced(file, "\"attempt_nonce\":\"0123456789abcdef0123456789abcdef\",", ""),
               "\"format\":3,",
               "\"format\":3,\"attempt_nonce\":\"0123456789abcdef0123456789abcdef\",");
  EXPECT_THAT(parse_rebase_state(view("{" + reordered.substr(1))),
              FailsWithWire(WireError::non_canonical_json()));
  // Renaming "format" gives the object two "kind" keys, and also puts one of them before
  // "identifier", out of sorted order. The duplicate is what gets reported, ahead of the key order
  // and of the missing "format".
  EXPECT_THAT(parse_rebase_state(view(replaced(file, "\"format\":3", "\"kind\":3"))),
              FailsWithWire(WireError::duplicate_key("kind")));
}

TEST(RebaseStateTest, ReaderRefusesEachFieldInOrder) {
  const std::string file = conflict_file();
  // Matches the first piece only. The third is also 'a' but stays intact, as replaced() changes
  // just the first occurrence.
  const std::string a = "\"" + hex64('a') + "\"";
  // Must match the entry in conflict_file() byte for byte, keys in sorted order included, because
  // several cases search for it whole.
  const std::string recipe_entry =
      "{\"recipe_digest\":\"" + hex64('c') + "\",\"transaction_id\":\"remote-1\"}";
  struct Case {
    // Applied in order, each to the result of the one before. A case with two faults in different
    // fields pins their order: the message must belong to the field that is read first.
    std::vector<std::pair<std::string, std::string>> edits;
    std::string message;
  };
  // The edited texts stay canonical JSON, or the JSON faults would be reported before these
  // messages. That is why the extra key is "zz", which sorts after "sync_identifier", and why
  // wrapping the pieces in an object takes two edits, one for each bracket. Putting an x in front
  // of a digest makes it 65 characters long, and so no longer a digest.
  const std::vector<Case> cases = {
      // Shape and format.
      {{{"\"format\":3,", ""}}, "rebase state has an invalid object shape"},
      {{{"\"sync_identifier\":\"" + hex64('f') + "\"",
         "\"sync_identifier\":\"" + hex64('f') + "\",\"zz\":1"}},
       "rebase state has an invalid object shape"},
      {{{"\"format\":3", "\"format\":2"}}, "rebase state format is unsupported"},
      {{{"\"format\":3", "\"format\":\"3\""}}, "rebase state format is unsupported"},
      {{{"\"format\":3", "\"format\":2"}, {"\"kind\":\"conflict\"", "\"kind\":1"}},
       "rebase state format is unsupported"},
      // Pieces.
      {{{"\"remote_piece_digests\":[", "\"remote_piece_digests\":{\"x\":["},
        {"],\"remote_recipes\"", "]},\"remote_recipes\""}},
       "remote piece digests must be an array"},
      {{{a, "1"}}, "remote piece digest must be a string"},
      {{{a, "\"" + std::string(64, 'A') + "\""}},
       "remote piece digest is not a lowercase SHA-256 digest"},
      {{{a, "1"}, {recipe_entry, "1"}}, "remote piece digest must be a string"},
      // Recipes.
      {{{"\"remote_recipes\":[" + recipe_entry + "]", "\"remote_recipes\":null"}},
       "remote recipes must be an array"},
      {{{recipe_entry, "1"}}, "remote recipe digest must be an object"},
      {{{recipe_entry, "{\"transaction_id\":\"remote-1\"}"}},
       "remote recipe digest has an invalid object shape"},
      {{{"\"transaction_id\":\"remote-1\"", "\"transaction_id\":5"}},
       "remote transaction ID must be a string"},
      {{{"\"transaction_id\":\"remote-1\"", "\"transaction_id\":\"-x\""}},
       "remote transaction ID is invalid"},
      {{{"\"transaction_id\":\"remote-1\"", "\"transaction_id\":\"\""}},
       "remote transaction ID is invalid"},
      {{{"\"recipe_digest\":\"" + hex64('c') + "\"", "\"recipe_digest\":\"c\""}},
       "remote recipe digest is not a lowercase SHA-256 digest"},
      {{{"\"remote_recipes\":[" + recipe_entry + "]",
         "\"remote_recipes\":[" + recipe_entry + "," + recipe_entry + "]"}},
       "remote transaction IDs must be unique"},
      {{{recipe_entry, "1"}, {"\"identifier\":\"", "\"identifier\":\"x"}},
       "remote recipe digest must be an object"},
      // Identifier, kind, optional digests, revision, epoch, nonce, phase.
      {{{"\"identifier\":\"" + std::string(kConflictIdentifier) + "\"", "\"identifier\":null"}},
       "rebase identifier must be a string"},
      {{{"\"identifier\":\"", "\"identifier\":\"x"}, {"\"kind\":\"conflict\"", "\"kind\":1"}},
       "rebase identifier is not a lowercase SHA-256 digest"},
      {{{"\"kind\":\"conflict\"", "\"kind\":1"}}, "rebase kind must be a string"},
      {{{"\"kind\":\"conflict\"", "\"kind\":\"Conflict\""}}, "rebase kind is invalid"},
      {{{"\"kind\":\"conflict\"", "\"kind\":\"conflicts\""},
        {"\"sync_identifier\":\"", "\"sync_identifier\":\"x"}},
       "rebase kind is invalid"},
      {{{"\"sync_identifier\":\"" + hex64('f') + "\"", "\"sync_identifier\":1"},
        {"\"previous_base\":\"" + hex64('e') + "\"", "\"previous_base\":1"}},
       "sync identifier must be a string"},
      {{{"\"previous_base\":\"" + hex64('e') + "\"", "\"previous_base\":\"e\""},
        {"\"remote_revision\":\"" + hex64('d') + "\"", "\"remote_revision\":null"}},
       "previous base is not a lowercase SHA-256 digest"},
      {{{"\"remote_revision\":\"" + hex64('d') + "\"", "\"remote_revision\":null"},
        {"\"remote_epoch\":7", "\"remote_epoch\":-1"}},
       "remote revision must be a string"},
      {{{"\"remote_epoch\":7", "\"remote_epoch\":-1"},
        {"\"attempt_nonce\":\"0123456789abcdef0123456789abcdef\"", "\"attempt_nonce\":1"}},
       "remote epoch must be a non-negative integer"},
      {{{"\"remote_epoch\":7", "\"remote_epoch\":\"7\""}},
       "remote epoch must be a non-negative integer"},
      {{{"\"attempt_nonce\":\"0123456789abcdef0123456789abcdef\"", "\"attempt_nonce\":1"},
        {"\"phase\":\"staged\"", "\"phase\":1"}},
       "attempt nonce must be a string"},
      {{{"\"attempt_nonce\":\"0123456789abcdef0123456789abcdef\"", "\"attempt_nonce\":\"\""}},
       "attempt nonce is invalid"},
      {{{"\"attempt_nonce\":\"0123456789abcdef0123456789abcdef\"",
         "\"attempt_nonce\":\"-0123456789abcdef\""},
        {"\"phase\":\"staged\"", "\"phase\":1"}},
       "attempt nonce is invalid"},
      {{{"\"phase\":\"staged\"", "\"phase\":1"}}, "rebase phase must be a string"},
      {{{"\"phase\":\"staged\"", "\"phase\":\"Staged\""},
        {"\"sync_identifier\":\"" + hex64('f') + "\"", "\"sync_identifier\":null"}},
       "rebase phase is invalid"},
      // The identity checks run on the assembled state.
      {{{"\"sync_identifier\":\"" + hex64('f') + "\"", "\"sync_identifier\":null"}},
       "conflict rebase requires a sync identifier"},
      {{{"\"kind\":\"conflict\"", "\"kind\":\"resync\""}}, "resync state cannot name a sync job"},
  };
  for (const Case& c : cases) {
    std::string text = file;
    for (const auto& [from, to] : c.edits) text = replaced(text, from, to);
    // The cases have no names, so the whole edited text identifies the one that failed.
    SCOPED_TRACE(text);
    EXPECT_THAT(parse_rebase_state(view(text)), RefusedWith(c.message));
  }
  // An empty array is canonical JSON, so it gets past the JSON checks and is refused for its type,
  // before there are any keys to look at.
  EXPECT_THAT(parse_rebase_state(view("[]")), RefusedWith("rebase state must be an object"));
}

}  // namespace
}  // namespace quorvel::branch
