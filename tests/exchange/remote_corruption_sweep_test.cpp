// Corruption sweep over a sealed published history: for every object in the bucket
// (and both cells), one byte at a time is flipped at several offsets, and a fresh
// reader then runs every read a consumer makes: the head snapshot, the retained
// history, each retained revision's page view, each page alone and all pages in one
// batch. Each read must either return content equal to what was published or fail,
// and then with exactly the error the damage determines (a record that no longer
// hashes to its name; the envelope field of a sealed piece that was hit), or with a
// typed damage error for a damaged cell. Damage to an object on the read path must
// be noticed, damage elsewhere (an older proof, a revision below the floor) must
// change nothing, and a damaged proof of the head only costs the fallback to the
// parent walk. Run under AddressSanitizer it also shows that no damage makes a
// reader touch memory it should not.
//
// By default five offsets per object run (version, flags and the first nonce byte
// of a piece envelope, the middle and the last byte). QV_REMOTE_SWEEP_OFFSETS=<n>
// adds n offsets spread over each object; "all" flips every byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "exchange/exchange_test_support.h"
#include "exchange/history_resolution.h"
#include "exchange/history_values.h"
#include "exchange/piece_reads.h"
#include "exchange/retained_reads.h"
#include "support/result_matchers.h"
#include "transfer/transfer_pool.h"

namespace quorvel::exchange {
namespace {

using base::ErrorKind;
using quorvel::testing::fixture_key;
using quorvel::testing::RemoteFixture;
using testing::fixture_must;
using testing::make_fixture;

// Offsets of the flips in an object of `size` bytes.
std::vector<std::size_t> sweep_offsets(std::size_t size) {
  std::set<std::size_t> offsets = {0, 1, 2, size / 2, size - 1};
  const char* extra = std::getenv("QV_REMOTE_SWEEP_OFFSETS");
  if (extra != nullptr && std::string(extra) == "all") {
    for (std::size_t i = 0; i < size; ++i) offsets.insert(i);
  } else if (extra != nullptr) {
    const std::size_t count = std::strtoull(extra, nullptr, 10);
    for (std::size_t i = 0; i < count; ++i) offsets.insert(size * (2 * i + 1) / (2 * count));
  }
  std::vector<std::size_t> out;
  for (std::size_t offset : offsets) {
    if (offset < size) out.push_back(offset);
  }
  return out;
}

// The one error every read that meets the damaged object must report: a record no
// longer hashes to its name; a sealed piece envelope (02 03, 12-byte nonce, then
// ciphertext and tag) fails where its byte was flipped.
base::RuntimeError expected_damage(const std::string& name, values::BucketObjectKind kind, std::size_t offset) {
  if (kind != values::BucketObjectKind::Piece) {
    return base::make_error(ErrorKind::Integrity,
                            "content-addressed object digest disagrees with its name");
  }
  if (offset == 0) {
    // The piece's chunk is format 2, so another version byte is damage to it.
    return base::make_error(ErrorKind::WrongKeyOrCorrupt,
                            "piece " + name.substr(name.find('/') + 1) +
                                " is damaged: its envelope version byte is 3 where its format-2 chunk requires 2");
  }
  // Flags 3 become 2: a sealed payload that is not compressed, whose opened bytes
  // (the zstd frame) are not a page.
  if (offset == 1) return base::make_error(ErrorKind::WrongKeyOrCorrupt, "piece plaintext has the wrong size");
  if (offset < 2 + values::kPieceNonceSize) {
    return base::make_error(ErrorKind::WrongKeyOrCorrupt, "piece nonce or key is incorrect");
  }
  return base::make_error(ErrorKind::WrongKeyOrCorrupt, "piece authentication failed");
}

// The kinds a damaged cell may produce; missing objects are always classified
// before they reach a consumer, so Missing is never among them.
bool typed_damage_error(const base::RuntimeError& error) {
  return !error.message.empty() &&
         (error.kind == ErrorKind::Integrity || error.kind == ErrorKind::WrongKeyOrCorrupt ||
          error.kind == ErrorKind::FormatVersionUnsupported);
}

// Reads objects one after another on the calling thread: the sweep runs thousands
// of batches, and the transfer pool's threads add nothing to what it checks.
class InlineBatchReader final : public transfer::ImmutableBatchReader {
 public:
  base::Result<std::vector<base::Bytes>> read_batch(storage::BucketStorageAdapter& adapter,
                                                    std::span<const std::string> names) override {
    std::vector<base::Bytes> out;
    for (const std::string& name : names) {
      QV_ASSIGN_OR_RETURN(values::BucketKey key,
                          values::validation_to_runtime(values::parse_bucket_key(name),
                                                        ErrorKind::InternalFailure));
      QV_ASSIGN_OR_RETURN(base::Bytes bytes, adapter.get(key));
      out.push_back(std::move(bytes));
    }
    return out;
  }
};

// The fixture's chain from the revision named `head` down to `floor` (or genesis),
// newest first; nothing when the head is unknown or the floor is not on the chain.
std::optional<std::vector<std::size_t>> published_chain(const RemoteFixture& fixture,
                                                        const values::Digest& head,
                                                        const std::optional<values::Digest>& floor) {
  std::optional<std::size_t> current;
  for (const auto& revision : fixture.revisions()) {
    if (revision.digest == head) current = revision.index;
  }
  std::vector<std::size_t> chain;
  while (current) {
    chain.push_back(*current);
    if (floor && fixture.revision(*current).digest == *floor) return chain;
    current = fixture.revision(*current).parent_index;
  }
  if (floor || chain.empty()) return std::nullopt;
  return chain;
}

// What one pass of reads saw.
struct ReadOutcome {
  int failures = 0;
};

// Counts a failed read and checks its error: the expected one when the damage
// determines it, else any typed damage error.
#define QV_SWEEP_CHECK_ERROR(result)                                                        \
  do {                                                                                      \
    ++outcome.failures;                                                                     \
    const base::RuntimeError& error = (result).error();                                    \
    if (expected) {                                                                         \
      EXPECT_EQ(error, *expected) << base::to_string(error);                                \
    } else {                                                                                \
      EXPECT_TRUE(typed_damage_error(error)) << base::to_string(error);                     \
    }                                                                                       \
  } while (0)

// Runs every consumer read with a fresh reader and checks what succeeds against the
// published content.
ReadOutcome read_everything(const RemoteFixture& fixture,
                            const std::optional<base::RuntimeError>& expected) {
  ReadOutcome outcome;
  RemoteReader reader = RemoteReader::with_batch_reader(
      fixture.bucket(), fixture.options().engine_profile, fixture.options().key,
      std::make_shared<InlineBatchReader>());

  auto head = resolve_remote_head_snapshot(reader);
  if (head) {
    EXPECT_TRUE(head->has_value());
    if (head->has_value()) {
      const HeadSnapshot& snapshot = **head;
      EXPECT_EQ(snapshot.head_bytes, fixture_must(fixture.store()->head_get()));
      auto chain = published_chain(fixture, snapshot.head.revision, std::nullopt);
      EXPECT_TRUE(chain.has_value());
      if (chain) {
        const auto& published = fixture.revision(chain->front());
        EXPECT_EQ(*snapshot.snapshot->piece_digests, published.piece_digests);
        EXPECT_EQ(snapshot.snapshot->revision->revision, published.record);
      }
    }
  } else {
    QV_SWEEP_CHECK_ERROR(head);
  }

  auto history = resolve_retained_history(reader);
  if (history) {
    EXPECT_NE(history->history, nullptr);
    if (history->history) {
      const CellObservation& cells = history->observation;
      auto chain = published_chain(fixture, cells.head->revision, cells.floor);
      EXPECT_TRUE(chain.has_value());
      if (chain) {
        std::vector<values::Digest> expected;
        for (std::size_t index : *chain) expected.push_back(fixture.revision(index).digest);
        EXPECT_EQ(testing::digests(history->history->revisions()), expected);
        for (std::size_t i = 0; i < chain->size(); ++i) {
          EXPECT_EQ(history->history->revisions()[i]->revision, fixture.revision((*chain)[i]).record);
        }
      }
    }
  } else {
    QV_SWEEP_CHECK_ERROR(history);
  }

  for (std::size_t index : fixture.retained_indexes()) {
    const auto& published = fixture.revision(index);
    auto view = read_retained_revision_snapshot(reader, published.digest);
    if (!view) {
      QV_SWEEP_CHECK_ERROR(view);
      continue;
    }
    EXPECT_EQ(*view->piece_digests, published.piece_digests);
    EXPECT_EQ(view->hot_pieces, published.record.hot_pieces());
    std::vector<values::PieceRequest> pairs;
    for (std::size_t page = 0; page < published.pages.size(); ++page) {
      pairs.push_back({page, published.piece_digests[page]});
      auto bytes = read_retained_piece(reader, published.digest, page, published.piece_digests[page]);
      if (bytes) {
        EXPECT_TRUE(*bytes == published.pages[page]) << "page " << page << " of revision " << index;
      } else {
        QV_SWEEP_CHECK_ERROR(bytes);
      }
    }
    auto requests = prepare_piece_requests(*view, pairs);
    EXPECT_TRUE(requests.has_value());
    if (!requests) continue;
    auto pages = read_pinned_revision_pieces_with_reader(reader, *requests);
    if (pages) {
      EXPECT_TRUE(*pages == published.pages) << "pages of revision " << index;
    } else {
      QV_SWEEP_CHECK_ERROR(pages);
    }
  }
  return outcome;
}
#undef QV_SWEEP_CHECK_ERROR  // file-local: the next source of a unity batch must not see it

// The keys every consumer read above touches when nothing is damaged: the objects of
// the retained revisions. The head's proof is read too, but its damage is absorbed by
// the parent walk.
std::set<std::string> read_path(const RemoteFixture& fixture) {
  std::set<std::string> keys;
  for (std::size_t index : fixture.retained_indexes()) {
    keys.insert(fixture.revision_key(index).str());
    keys.insert(fixture.manifest_key(index).str());
    for (const auto& key : fixture.chunk_keys(index)) keys.insert(key.str());
    for (const auto& key : fixture.piece_keys(index)) keys.insert(key.str());
  }
  return keys;
}

// The sweep reads on one thread only (InlineBatchReader), so ThreadSanitizer has
// nothing to find in it; its time goes to the other sanitizer builds.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST(RemoteCorruptionSweepTest, EveryReadReturnsPublishedContentOrTheErrorOfItsDamage) {
  if (kThreadSanitizer) GTEST_SKIP() << "single-threaded sweep";
  auto fixture = make_fixture({.revisions = 4,
                               .pages = 3,
                               .changed_pages = 1,
                               .pieces_per_chunk = 2,
                               .key = fixture_key(9),
                               .floor = 1});
  {
    SCOPED_TRACE("undamaged");
    EXPECT_EQ(read_everything(*fixture, std::nullopt).failures, 0);
  }
  const std::set<std::string> on_path = read_path(*fixture);
  std::size_t cases = 0;
  for (const auto& [name, kind] : fixture->objects()) {
    const values::BucketKey key = fixture_must(
        values::validation_to_runtime(values::parse_bucket_key(name), ErrorKind::InternalFailure));
    const base::Bytes original = fixture_must(fixture->read_object(key));
    for (std::size_t offset : sweep_offsets(original.size())) {
      SCOPED_TRACE(name + " @" + std::to_string(offset));
      fixture_must(fixture->flip_byte(key, offset));
      const ReadOutcome outcome = read_everything(*fixture, expected_damage(name, kind, offset));
      if (on_path.contains(name)) {
        EXPECT_GT(outcome.failures, 0) << "damage on the read path went unnoticed";
      } else {
        EXPECT_EQ(outcome.failures, 0) << "damage off the read path failed a read";
      }
      fixture_must(fixture->write_object(key, original));
      ++cases;
    }
  }
  EXPECT_GT(cases, fixture->objects().size());
}

TEST(RemoteCorruptionSweepTest, DamagedCellsNeverYieldWrongContent) {
  auto fixture = make_fixture({.revisions = 3, .pages = 2, .key = fixture_key(4), .floor = 1});
  const base::Bytes head = fixture_must(fixture->store()->head_get());
  const base::Bytes floor = fixture_must(fixture->store()->floor_get());
  for (bool is_head : {true, false}) {
    const base::Bytes& original = is_head ? head : floor;
    for (std::size_t offset : sweep_offsets(original.size())) {
      SCOPED_TRACE(std::string(is_head ? "head" : "floor") + " @" + std::to_string(offset));
      base::Bytes damaged = original;
      damaged[offset] ^= 0x01;
      fixture_must(is_head ? fixture->set_head_bytes(damaged) : fixture->set_floor_bytes(damaged));
      (void)read_everything(*fixture, std::nullopt);
      fixture_must(is_head ? fixture->set_head_bytes(original) : fixture->set_floor_bytes(original));
    }
  }
}

}  // namespace
}  // namespace quorvel::exchange
