/*
 * Checks the text rules of the domain value types: digests, tokens, local names, bucket keys,
 * prefixes and enumerations. Most tests walk a table of inputs and, where a type can be parsed
 * from both text and raw bytes, send each row through every listed parser, so that the entry
 * points agree on acceptance and on the exact error. Accepted values must give back their input
 * text unchanged. The last test follows a validation error into the runtime and wire error types.
 */
#include "values/domain.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/result_matchers.h"

namespace quorvel::values {
namespace {

// SHA-256 of the two bytes "[]", as the first test shows. It also serves as the valid text from
// which the malformed digests are cut.
constexpr std::string_view kEmptyArrayDigest =
    "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";

// One table row. The input is an owning string so that it can hold built-up runs and an embedded
// NUL, while the message is a view and must point at text that outlives the row, here string
// literals and constants. Digest rows leave the message empty because all their refusals share one
// error.
struct TextCase {
  std::string input;
  bool accepted;
  std::string_view message;  // expected message when refused
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// ---------------------------------------------------------------------------
// Digests

TEST(DigestTest, OfBytesIsLowercaseSha256AndRoundTripsThroughRaw) {
  const Digest digest = digest_of_bytes(base::as_bytes("[]"));
  EXPECT_EQ(digest.text(), kEmptyArrayDigest);
  const DigestRaw raw = digest_to_raw(digest);
  // Raw bytes keep the order of the text: the first hex pair, 4f, is byte 0 and the last pair, 45,
  // is byte 31.
  EXPECT_EQ(raw[0], 0x4f);
  EXPECT_EQ(raw[31], 0x45);
  EXPECT_EQ(digest_from_raw(raw), digest);
}

TEST(DigestTest, ParseAcceptsOnlyExactly64LowercaseHexBytes) {
  const std::string valid(kEmptyArrayDigest);
  std::string upper = valid;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string one_upper = valid;
  // Turns the '2' at index 10 into a capital, so the text keeps its 64 bytes and a check of the
  // first byte alone would miss it.
  one_upper[10] = 'F';
  const std::vector<TextCase> cases = {
      {valid, true, ""},
      {repeat('0', 64), true, ""},
      {upper, false, ""},
      {one_upper, false, ""},
      {valid.substr(0, 63), false, ""},
      {valid + "a", false, ""},
      {"", false, ""},
      {valid.substr(0, 63) + "g", false, ""},
      {valid.substr(0, 63) + " ", false, ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    // All three entry points take the same row, so a rule changed in one of them and not in the
    // others fails here.
    for (auto result : {parse_digest(c.input), parse_digest_str(c.input),
                        parse_digest_bytes(base::as_bytes(c.input))}) {
      if (c.accepted) {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->text(), c.input);
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(),
                  (ValidationError{"digest", "digest must be a lowercase SHA-256 digest"}));
      }
    }
  }
}

TEST(DigestTest, CopiesShareTextAndCompareByBytes) {
  const Digest a = digest_of_bytes(base::as_bytes("a"));
  const Digest copy = a;  // NOLINT(performance-unnecessary-copy-initialization)
  // Equal data pointers show that copying a digest shares the stored text instead of allocating
  // again.
  EXPECT_EQ(copy.text().data(), a.text().data());
  const Digest zeros = *parse_digest_str(repeat('0', 64));
  const Digest fs = *parse_digest_str(repeat('f', 64));
  // Order follows the bytes of the text: '0' is 0x30 and 'f' is 0x66.
  EXPECT_LT(zeros, fs);
  EXPECT_EQ(*parse_digest_str(a.text()), a);  // separate allocation, equal text
  // The hash must agree with equality: a and its copy fall together, so three inserts leave two
  // elements.
  std::unordered_set<Digest> set{a, copy, zeros};
  EXPECT_EQ(set.size(), 2u);
}

// ---------------------------------------------------------------------------
// Tokens

TEST(TokenTest, TransactionIdFollowsThePortableTokenRule) {
  constexpr std::string_view kMessage = "transaction_id is not a portable non-empty token";
  // The limit is inclusive: 96 bytes pass and 97 fail. Punctuation is allowed inside a token, as
  // in "a:b.c-d_e", but the first byte must be a letter or digit. The two bytes of a UTF-8 é are
  // refused because the rule works on ASCII bytes. Length, first byte and character set all share
  // one message.
  const std::vector<TextCase> cases = {
      {"a:b.c-d_e", true, ""},
      {"0", true, ""},
      {repeat('x', 96), true, ""},
      {repeat('x', 97), false, kMessage},
      {"", false, kMessage},
      {"-abc", false, kMessage},
      {"_abc", false, kMessage},
      {".abc", false, kMessage},
      {":abc", false, kMessage},
      {"a/b", false, kMessage},
      {"a b", false, kMessage},
      {"a\xc3\xa9", false, kMessage},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    for (auto result : {parse_transaction_id(c.input),
                        parse_transaction_id_bytes(base::as_bytes(c.input))}) {
      if (c.accepted) {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->text(), c.input);
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), (ValidationError{"transaction_id", c.message}));
      }
    }
  }
}

// The length limit belongs to the kind of token: 128 bytes here against 96 for a transaction ID.
// The two kinds also word their errors differently, so a shared check must take its error from the
// caller.
TEST(TokenTest, ClientAndGroupIdsAllow128BytesWithTheirOwnErrors) {
  const std::string max = repeat('a', 128);
  const std::string over = repeat('a', 129);
  EXPECT_TRUE(parse_client_id_bytes(base::as_bytes(max)).has_value());
  EXPECT_TRUE(parse_group_id(max).has_value());
  EXPECT_TRUE(parse_group_id_bytes(base::as_bytes("g-1")).has_value());
  const ValidationError client{"client_id", "client_id is not a portable non-empty token"};
  const ValidationError group{"group_id", "local group_id is not a portable token"};
  EXPECT_EQ(parse_client_id_bytes(base::as_bytes(over)).error(), client);
  EXPECT_EQ(parse_client_id(std::string()).error(), client);
  EXPECT_EQ(parse_group_id(over).error(), group);
  EXPECT_EQ(parse_group_id_bytes(base::as_bytes("a/b")).error(), group);
}

TEST(TokenTest, CheckPortableTokenReturnsTheCallersError) {
  const ValidationError mine{"argument", "argument is bad"};
  // Three bytes pass with a limit of 3 and four do not, and the refusal hands back the caller's
  // own error, field name included.
  EXPECT_TRUE(check_portable_token(std::string_view("abc"), 3, mine).has_value());
  EXPECT_EQ(check_portable_token(std::string_view("abcd"), 3, mine).error(), mine);
}

// ---------------------------------------------------------------------------
// Local names, bucket keys and prefixes

constexpr std::string_view kLocalLength = "local name must contain between 1 and 1024 ASCII bytes";
// Local names have two messages. An empty or overlong name gets the length message, and any other
// broken rule gets this one.
constexpr std::string_view kLocalPath = "local name must be a relative portable path";
// Bucket keys report length and shape faults with this single text.
constexpr std::string_view kBucketMessage = "bucket key is not a portable relative name";

TEST(LocalNameTest, FollowsThePortablePathRule) {
  // Slash-separated segments may not be empty, "." or "..", which also rules out leading and
  // trailing slashes, yet ".hidden" and "_x" are fine. The NUL row passes an explicit length of 3;
  // without it the string would stop at "a" and be accepted.
  const std::vector<TextCase> cases = {
      {"branch/outbox/0001", true, ""},
      {"a", true, ""},
      {"_x/.hidden/a-b.c", true, ""},
      {repeat('a', 1024), true, ""},
      {"", false, kLocalLength},
      {repeat('a', 1025), false, kLocalLength},
      {"/branch", false, kLocalPath},
      {"branch/", false, kLocalPath},
      {"/", false, kLocalPath},
      {"branch//outbox", false, kLocalPath},
      {"branch/./outbox", false, kLocalPath},
      {"branch/../outbox", false, kLocalPath},
      {".", false, kLocalPath},
      {"..", false, kLocalPath},
      {"branch\\outbox", false, kLocalPath},
      {"branch:outbox", false, kLocalPath},
      {"branch/out box", false, kLocalPath},
      {"caf\xc3\xa9", false, kLocalPath},
      {std::string("a\0b", 3), false, kLocalPath},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    for (auto result : {parse_local_name(c.input), parse_local_name_bytes(base::as_bytes(c.input))}) {
      if (c.accepted) {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->text(), c.input);
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), (ValidationError{"local_name", c.message}));
      }
    }
  }
}

// Only the first byte of the whole key has to be alphanumeric, not the first of each segment:
// "pieces/_x/.y" passes while "_pieces/ab" fails. That is stricter than a local name, which may
// start with an underscore.
TEST(BucketKeyTest, RequiresAnAlphanumericFirstByteAndAtMost160Bytes) {
  const std::vector<TextCase> cases = {
      {"pieces/ab", true, ""},
      {"Z", true, ""},
      {"pieces/_x/.y", true, ""},
      {repeat('k', 160), true, ""},
      {repeat('k', 161), false, kBucketMessage},
      {"", false, kBucketMessage},
      {"_pieces/ab", false, kBucketMessage},
      {".pieces", false, kBucketMessage},
      {"-pieces", false, kBucketMessage},
      {"/pieces", false, kBucketMessage},
      {"pieces/", false, kBucketMessage},
      {"pieces//ab", false, kBucketMessage},
      {"pieces/..", false, kBucketMessage},
      {"pieces:ab", false, kBucketMessage},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = parse_bucket_key(c.input);
    if (c.accepted) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->text(), c.input);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), (ValidationError{"bucket_key", c.message}));
    }
  }
}

TEST(PrefixTest, LocalNamePrefixKeepsOneTrailingSlash) {
  // The results fit setting aside one trailing slash before applying the name rule. "branch//"
  // then leaves "branch/", a path fault; "/" leaves nothing, a length fault; and 1024 letters plus
  // a slash still pass although the text has 1025 bytes. A wholly empty prefix is accepted, unlike
  // an empty name.
  const std::vector<TextCase> cases = {
      {"", true, ""},
      {"branch/", true, ""},
      {"branch/outbox/", true, ""},
      {"branch/out", true, ""},
      {"branch//", false, kLocalPath},
      {"/", false, kLocalLength},
      {"/branch/", false, kLocalPath},
      {repeat('a', 1024) + "/", true, ""},
      {repeat('a', 1025), false, kLocalLength},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    // Text and byte views go to overloads of one name, so the argument type picks the parser.
    for (auto result : {parse_local_name_prefix(std::string_view(c.input)),
                        parse_local_name_prefix(base::as_bytes(c.input))}) {
      if (c.accepted) {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->text(), c.input);
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), (ValidationError{"local_name", c.message}));
      }
    }
  }
}

TEST(PrefixTest, BucketKeyPrefixUsesTheBucketKeyRule) {
  // An empty prefix is accepted although an empty key is not. "/" draws the same message as the
  // other faults, where a local name prefix would report its length.
  const std::vector<TextCase> cases = {
      {"", true, ""},
      {"pieces/", true, ""},
      {"revisions/00", true, ""},
      {"/", false, kBucketMessage},
      {"_pieces/", false, kBucketMessage},
      {"pieces//", false, kBucketMessage},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = parse_bucket_key_prefix(base::as_bytes(c.input));
    if (c.accepted) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->text(), c.input);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), (ValidationError{"bucket_key", c.message}));
    }
  }
}

TEST(PathTest, CheckPortableRelativeNameUsesTheCallersTexts) {
  // The limit is 8 bytes. Nine letters give the first text and the four-byte "a//b" gives the
  // second, so each caller text is tied to its own fault.
  auto check = [](std::string_view text) {
    return check_portable_relative_name(text, 8, "object", "too long", "bad path");
  };
  EXPECT_TRUE(check("a/b").has_value());
  EXPECT_EQ(check("abcdefghi").error(), (ValidationError{"object", "too long"}));
  EXPECT_EQ(check("a//b").error(), (ValidationError{"object", "bad path"}));
}

// ---------------------------------------------------------------------------
// Enumerations

TEST(EnumerationTest, EngineProfileMatchesExactly) {
  EXPECT_EQ(parse_engine_profile("rollback-v1"), EngineProfile::RollbackV1);
  EXPECT_EQ(parse_engine_profile("wal-exclusive-v1"), EngineProfile::WalExclusiveV1);
  EXPECT_EQ(engine_profile_text(EngineProfile::RollbackV1), "rollback-v1");
  EXPECT_EQ(engine_profile_text(EngineProfile::WalExclusiveV1), "wal-exclusive-v1");
  // No case folding, abbreviation or trimming: the last entry differs from a valid profile by one
  // trailing space.
  for (std::string_view bad : {"Rollback-v1", "wal", "", "rollback-v1 "}) {
    EXPECT_EQ(parse_engine_profile(bad).error(),
              (ValidationError{"engine_profile",
                               "engine_profile must be rollback-v1 or wal-exclusive-v1"}));
  }
}

TEST(EnumerationTest, RebaseKindAndPhaseRefuseWithInvalidRecord) {
  EXPECT_EQ(parse_rebase_kind("conflict"), RebaseKind::Conflict);
  EXPECT_EQ(parse_rebase_kind("resync"), RebaseKind::Resync);
  EXPECT_EQ(rebase_kind_text(RebaseKind::Resync), "resync");
  // These parsers return a WireError directly, where the engine profile parser above returns a
  // ValidationError.
  EXPECT_EQ(parse_rebase_kind("Conflict").error(),
            WireError::invalid_record("rebase kind is invalid"));
  EXPECT_EQ(parse_rebase_phase("staged"), RebasePhase::Staged);
  EXPECT_EQ(parse_rebase_phase("replaying"), RebasePhase::Replaying);
  EXPECT_EQ(rebase_phase_text(RebasePhase::Replaying), "replaying");
  EXPECT_EQ(parse_rebase_phase("").error(), WireError::invalid_record("rebase phase is invalid"));
  // The displayed form adds the error's category in front of the bare message.
  EXPECT_EQ(parse_rebase_phase("").error().display(), "invalid wire record: rebase phase is invalid");
}

TEST(EnumerationTest, ExecutionPhaseTexts) {
  for (ExecutionPhase phase : {ExecutionPhase::Prepare, ExecutionPhase::Bind, ExecutionPhase::Step}) {
    // Goes from value to text and back, which fails if two phases share a text or the two mappings
    // disagree.
    EXPECT_EQ(execution_phase_from_text(execution_phase_text(phase)), phase);
  }
  // Unknown text gives an empty optional and no error, so the caller has to decide how to report
  // it.
  EXPECT_EQ(execution_phase_from_text("Step"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Conversions

TEST(ConversionTest, ValidationErrorsCarryTheirMessage) {
  const ValidationError error{"digest", "digest must be a lowercase SHA-256 digest"};
  // The caller chooses the runtime error kind; the message passes through unchanged.
  base::Result<Digest> runtime =
      validation_to_runtime(parse_digest_str("x"), base::ErrorKind::ContractViolation);
  EXPECT_THAT(runtime, testing::FailsWith(base::ErrorKind::ContractViolation,
                                          "digest must be a lowercase SHA-256 digest"));
  // The wire form keeps only the message, as an invalid record.
  EXPECT_EQ(validation_error_to_wire(error),
            WireError::invalid_record("digest must be a lowercase SHA-256 digest"));
}

}  // namespace
}  // namespace quorvel::values
