// Publication of real local branches' frozen prefixes into filesystem bucket
// directories: the first publication's exact head and upload order, a history that
// grows by normal uploads, publishing a published prefix again (also after the
// publisher restarted before it could apply), two publishers racing on one base, and
// the head checks that end a publication before any upload.
#include "exchange/publication.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "exchange/cleaning_tenure.h"
#include "exchange/piece_reads.h"
#include "exchange/publication_test_support.h"
#include "exchange/retained_reads.h"
#include "values/ancestry_proof.h"
#include "values/bucket_keys.h"

namespace quorvel::exchange {
namespace {

using base::ErrorKind;
using quorvel::testing::CountingBucket;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using testing::as_not_published;
using testing::as_published;
using testing::BucketDirectory;
using testing::context_for;
using testing::edit_head;
using testing::keys_of;
using testing::publication_page;
using testing::Publisher;
using testing::read_head;
using testing::RecordingBucket;
using testing::write_executor;

// Byte i is 3 * i + 1 cut to eight bits (1, 4, 7 and so on), so every call gives the same key. A
// test can put it in a context and know that it differs from a publisher created without a key.
branch::EncryptionKey sealing_key() {
  branch::EncryptionKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(3 * i + 1);
  return key;
}

// Publishes with a platform executor and asserts a Published outcome into `lhs`.
#define QV_PUBLISH_OK(lhs, context, prepared, concurrency)                                  \
  QV_ASSERT_OK_AND_ASSIGN(auto QV_CONCAT(qv_outcome_, __LINE__),                             \
                          publish_frozen_prefix(context, prepared, *write_executor(concurrency))); \
  ASSERT_NE(as_published(QV_CONCAT(qv_outcome_, __LINE__)), nullptr);                       \
  lhs = *as_published(QV_CONCAT(qv_outcome_, __LINE__))

// Runs the same publication with and without a key, each time with its own publisher and
// directory. The expectations are shared: sealing must change neither the order of the puts nor
// the form of the head.
TEST(PublicationTest, FirstPublicationWritesTheExactHeadAfterEveryObjectInOrder) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    Publisher publisher("client-1", sealed ? std::optional(sealing_key()) : std::nullopt);
    // 300 pages: two chunks, page 7 rewritten by the second commit.
    std::map<std::uint64_t, std::uint32_t> pages;
    // Page n is built from seed 1000 + n, so the seeds run from 1000 to 1299 and no two pages
    // share a piece. The second commit's seed 5 lies outside that range, so page 7 gets content no
    // other page has.
    for (std::uint64_t page = 0; page < 300; ++page) pages.emplace(page, 1000 + page);
    publisher.commit("t1", pages, 300);
    publisher.commit("t2", {{7, 5}}, 300);
    auto prepared = publisher.prepare();
    ASSERT_TRUE(prepared.has_value());

    BucketDirectory directory;
    auto bucket = std::make_shared<RecordingBucket>(directory.open());
    auto context = context_for(publisher, bucket);
    // A concurrency of 1 keeps the puts in stream order, which the exact comparison of put_keys()
    // below depends on. With more writers, pieces and chunks could land in another order.
    QV_PUBLISH_OK(branch::Published outcome, context, *prepared, 1);
    const values::Digest& id = prepared->identifier();
    EXPECT_EQ(outcome.identifier, id);
    EXPECT_EQ(outcome.revision, id);
    // A first publication has no parent, so its base is empty, and it starts the head at epoch 0.
    EXPECT_EQ(outcome.base, std::nullopt);
    EXPECT_EQ(outcome.epoch, 0u);
    // Both commits travel in one revision, and their transaction ids are listed in commit order.
    EXPECT_EQ(outcome.transaction_ids, (std::vector{testing::txid("t1"), testing::txid("t2")}));
    EXPECT_EQ(outcome.plan, prepared->shared_plan());

    // The head names the revision and a proof of it alone; there is no floor.
    auto head_bytes = bucket->head_get();
    ASSERT_TRUE(head_bytes.has_value());
    auto head = values::decode_head(*head_bytes);
    // The second condition guards the dereference below: a head may decode and still carry no
    // proof digest.
    ASSERT_TRUE(head.has_value() && head->ancestry_proof.has_value());
    const values::Digest proof_digest = *head->ancestry_proof;
    // Comparing the raw text instead of the decoded fields also pins the key order, the lack of
    // whitespace and the absence of any further field.
    EXPECT_EQ(std::string(base::as_text(*head_bytes)),
              "{\"ancestry_proof\":\"" + proof_digest.str() + "\",\"epoch\":0,\"revision\":\"" +
                  id.str() + "\",\"state\":\"open\"}");
    // A bucket without a floor answers with the error kind Missing, not with an empty value.
    EXPECT_EQ(bucket->floor_get().error().kind, ErrorKind::Missing);
    auto proof_bytes = bucket->get(values::bucket_object_key(values::BucketObjectKind::AncestryProof,
                                                             proof_digest));
    ASSERT_TRUE(proof_bytes.has_value());
    auto proof = values::decode_ancestry_proof(*proof_bytes);
    ASSERT_TRUE(proof.has_value());
    EXPECT_EQ(proof->predecessor(), std::nullopt);
    EXPECT_EQ(proof->revisions(), std::vector{id});

    // Pieces, chunks, proof, manifest, revision: each once, in that order.
    const branch::PublicationPlan& plan = prepared->plan().publication;
    // The two commits wrote 301 page versions, but the plan counts 300 pieces: page 7's first
    // content, from seed 1007, was replaced before the prefix was published and is not uploaded.
    EXPECT_EQ(plan.new_pieces.size(), 300u);
    // The expected list follows the plan's own order and is not sorted, so a put that is missing,
    // repeated or out of place fails the comparison. The revision comes last, after the objects it
    // depends on.
    std::vector<std::string> expected = keys_of("pieces", plan.new_pieces);
    for (const auto& key : keys_of("chunks", plan.touched_chunks)) expected.push_back(key);
    expected.push_back("proofs/" + proof_digest.str());
    expected.push_back("manifests/" + plan.manifest_digest.str());
    expected.push_back("revisions/" + id.str());
    EXPECT_EQ(plan.touched_chunks.size(), 2u);
    EXPECT_EQ(bucket->put_keys(), expected);
    // One swap means the first attempt won and no retry hid behind the result.
    EXPECT_EQ(bucket->swaps(), 1u);

    // A reader of the remote sees the published image, page for page.
    auto reader = RemoteReader::create(directory.open(), values::EngineProfile::RollbackV1,
                                       publisher.key(), 2);
    // This reader works on its own adapter over the same directory and gets the publisher's key,
    // so the checks below depend on what was stored and not on state held by the recording bucket.
    ASSERT_TRUE(reader.has_value());
    QV_ASSERT_OK_AND_ASSIGN(auto snapshot, resolve_remote_head_snapshot(*reader));
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(*snapshot->snapshot->piece_digests, prepared->snapshot_pieces());
    // Page 7 is the one page both commits wrote. Reading it back must give the content of seed 5
    // from the second commit, not that of seed 1007 from the first.
    QV_ASSERT_OK_AND_ASSIGN(auto page7, read_retained_piece(*reader, id, 7, plan.snapshot_pieces[7]));
    EXPECT_EQ(page7, publication_page(5));

    // Applying it makes the revision the base and empties the outbox.
    EXPECT_THAT(publisher.apply(outcome), IsOk());
    EXPECT_EQ(publisher.branch().base_revision, id);
    EXPECT_TRUE(publisher.branch().outbox.empty());
    EXPECT_EQ(publisher.branch().frozen_prefix, nullptr);
  }
}

// Publishes a 600-page image, applies it, then publishes a one-page change through the same
// context. The second upload must grow with the change, not with the image.
TEST(PublicationTest, AChildPublicationUploadsOnlyWhatItsCommitsWrote) {
  Publisher publisher;
  std::map<std::uint64_t, std::uint32_t> pages;
  // Seeds 1 to 600 give each page its own piece. Seed 9000, used for page 300 later, is not among
  // them, so that commit adds exactly one new piece.
  for (std::uint64_t page = 0; page < 600; ++page) pages.emplace(page, page + 1);
  publisher.commit("t1", pages, 600);
  BucketDirectory directory;
  auto bucket = std::make_shared<RecordingBucket>(directory.open());
  auto context = context_for(publisher, bucket);
  auto first = publisher.prepare();
  ASSERT_TRUE(first.has_value());
  QV_PUBLISH_OK(branch::Published genesis, context, *first, 4);
  // The apply has to come before the next commit is prepared: it makes the genesis revision the
  // branch's base, and the second prefix is built on that base.
  ASSERT_THAT(publisher.apply(genesis), IsOk());

  publisher.commit("t2", {{300, 9000}}, 600);
  auto second = publisher.prepare();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->base(), genesis.revision);
  // Drops the record of the genesis upload, so put_keys() below holds the child's puts alone.
  bucket->reset();
  QV_PUBLISH_OK(branch::Published child, context, *second, 1);  // one writer: puts in stream order
  EXPECT_EQ(child.base, genesis.revision);
  // Publishing carries the head's epoch over instead of raising it, so the child stays at 0.
  EXPECT_EQ(child.epoch, 0u);

  // One piece and the chunk holding page 300.
  const branch::PublicationPlan& plan = second->plan().publication;
  ASSERT_EQ(plan.new_pieces.size(), 1u);
  ASSERT_EQ(plan.touched_chunks.size(), 1u);
  // Page 300 falls in the second chunk of the image, index 1. The other chunks keep their digests
  // and are not sent again.
  EXPECT_EQ(plan.touched_chunks[0].digest, second->binding.prefix->chunk_digests[1]);
  const values::Head head = read_head(*bucket);
  EXPECT_EQ(bucket->put_keys(),
            (std::vector<std::string>{"pieces/" + plan.new_pieces[0].str(),
                                      "chunks/" + plan.touched_chunks[0].digest.str(),
                                      "proofs/" + head.ancestry_proof->str(),
                                      "manifests/" + plan.manifest_digest.str(),
                                      "revisions/" + child.revision.str()}));
  // The proof covers the whole retained history, oldest first.
  auto proof_bytes = bucket->get(values::bucket_object_key(values::BucketObjectKind::AncestryProof,
                                                           *head.ancestry_proof));
  ASSERT_TRUE(proof_bytes.has_value());
  auto proof = values::decode_ancestry_proof(*proof_bytes);
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->predecessor(), std::nullopt);
  // The child's proof lists the genesis revision again and has no predecessor, so a reader needs
  // this one object to follow the history back to its start.
  EXPECT_EQ(proof->revisions(), (std::vector{genesis.revision, child.revision}));
  EXPECT_EQ(plan.revision.parent(), genesis.revision);
}

// Covers publishing when the head already names the prefix's own revision: the call must report
// Published again and leave the bucket as it is, whether the publisher kept running or was
// reopened.
TEST(PublicationTest, APublishedPrefixPublishesAgainWithoutAnyPut) {
  Publisher publisher;
  publisher.commit("t1", {{0, 1}, {1, 2}}, 2);
  auto prepared = publisher.prepare();
  ASSERT_TRUE(prepared.has_value());
  BucketDirectory directory;
  auto first_context = context_for(publisher, directory.open());
  // The outcome is not applied here. The branch therefore still holds its frozen prefix, which the
  // restart part below needs.
  QV_PUBLISH_OK(branch::Published first, first_context, *prepared, 4);

  for (bool retention : {false, true}) {
    SCOPED_TRACE(retention ? "with retention" : "without retention");
    // A new recorder for each round starts with no puts and no swaps, so the zero checks speak for
    // this round alone.
    auto bucket = std::make_shared<RecordingBucket>(directory.open());
    auto context = context_for(publisher, bucket, retention);
    QV_PUBLISH_OK(branch::Published again, context, *prepared, 4);
    EXPECT_TRUE(branch::same_published_outcome(again, first));
    EXPECT_TRUE(bucket->put_keys().empty());
    EXPECT_EQ(bucket->swaps(), 0u);
  }

  // Killed between the swap and the apply: the reopened branch still holds the
  // frozen prefix, which prepares to the same revision and publishes with no put.
  publisher.reopen();
  // Without a frozen prefix that survived the reopen, the prepare below would not be testing a
  // resumed publication.
  ASSERT_NE(publisher.branch().frozen_prefix, nullptr);
  auto reprepared = publisher.prepare();
  ASSERT_TRUE(reprepared.has_value());
  // The identifier must come out the same after a restart, because that is how the head is
  // recognised as this prefix's own. A different one would make the head look like another
  // writer's revision and end in NotPublished.
  EXPECT_EQ(reprepared->identifier(), prepared->identifier());
  auto bucket = std::make_shared<RecordingBucket>(directory.open());
  auto context = context_for(publisher, bucket);
  QV_PUBLISH_OK(branch::Published after_restart, context, *reprepared, 4);
  EXPECT_TRUE(bucket->put_keys().empty());
  // Optional(true) asks for more than IsOk(): the call must succeed and its value must be true, so
  // a successful false would fail here.
  EXPECT_THAT(publisher.apply(after_restart), ::testing::Optional(true));
  EXPECT_TRUE(publisher.branch().outbox.empty());
  EXPECT_EQ(publisher.branch().base_revision, first.revision);
}

// The head moves from epoch 0 to 5 between two reads of the same publication. With retention on,
// the outcome must report the later state.
TEST(PublicationTest, WithRetentionAPublishedHeadIsCheckedAgainOnCellsThatMoved) {
  Publisher publisher;
  publisher.commit("t1", {{0, 1}}, 1);
  auto prepared = publisher.prepare();
  ASSERT_TRUE(prepared.has_value());
  BucketDirectory directory;
  auto first_context = context_for(publisher, directory.open());
  QV_PUBLISH_OK(branch::Published first, first_context, *prepared, 2);
  EXPECT_EQ(first.epoch, 0u);

  // The head's epoch moves right after the publication's first cell read.
  auto target = directory.open();
  auto hooked = std::make_shared<quorvel::testing::CellHookBucket>(target);
  auto moved = std::make_shared<bool>(false);
  // The hook runs after a cell read, so the publication has already received epoch 0 when the head
  // changes. The flag limits the edit to the first head read; otherwise each later head read would
  // write the head again.
  hooked->after = [target, moved](quorvel::testing::CellRead read, std::uint64_t) {
    if (read == quorvel::testing::CellRead::Head && !*moved) {
      *moved = true;
      // The edit goes to the inner bucket, not the hooked one, so its own cell accesses do not run
      // this hook again.
      edit_head(*target, [](values::Head& head) { head.epoch = 5; });
    }
  };
  auto bucket = std::make_shared<RecordingBucket>(hooked);
  auto context = context_for(publisher, bucket, /*retention=*/true);
  QV_PUBLISH_OK(branch::Published again, context, *prepared, 2);
  // An outcome built from the first read would say 0. The value 5 shows that the head was read
  // again after it moved.
  EXPECT_EQ(again.epoch, 5u);
  EXPECT_TRUE(bucket->put_keys().empty());
  EXPECT_EQ(bucket->swaps(), 0u);
}

// The two commits change different pages, 0 and 1, and still cannot both be published on one base:
// the contest is over the head's revision, not over page contents.
TEST(PublicationTest, TwoPublishersOnOneBaseOnePublishesTheOtherIsToldWhoWon) {
  BucketDirectory directory;
  Publisher first("client-1");
  first.commit("g", {{0, 1}, {1, 2}}, 2);
  auto genesis_sync = first.prepare();
  ASSERT_TRUE(genesis_sync.has_value());
  auto genesis_context = context_for(first, directory.open());
  QV_PUBLISH_OK(branch::Published genesis, genesis_context, *genesis_sync, 4);
  ASSERT_THAT(first.apply(genesis), IsOk());

  Publisher second("client-2");
  // The second publisher takes over the genesis as its base from the digest and piece list alone,
  // without having published or applied it itself.
  second.install_base(genesis.revision, genesis_sync->snapshot_pieces());
  first.commit("a1", {{0, 10}}, 2);
  second.commit("b1", {{1, 20}}, 2);
  auto prepared_a = first.prepare();
  auto prepared_b = second.prepare();
  ASSERT_TRUE(prepared_a.has_value() && prepared_b.has_value());

  // Each publisher holds its own adapter over the directory, as two processes would.
  auto context_a = context_for(first, directory.open());
  auto context_b = context_for(second, directory.open());
  // Both outcomes start as failures, so one that its thread did not assign cannot pass the IsOk()
  // checks below.
  base::Result<branch::PublicationOutcome> outcome_a = base::fail(ErrorKind::InternalFailure, "");
  base::Result<branch::PublicationOutcome> outcome_b = base::fail(ErrorKind::InternalFailure, "");
  {
    // The executors are declared before the threads that use them and both threads are joined
    // inside this block, so the executors outlive their use. Each thread writes its own outcome,
    // which is read after the joins.
    auto executor_a = write_executor(4);
    auto executor_b = write_executor(4);
    std::thread a([&] { outcome_a = publish_frozen_prefix(context_a, *prepared_a, *executor_a); });
    std::thread b([&] { outcome_b = publish_frozen_prefix(context_b, *prepared_b, *executor_b); });
    a.join();
    b.join();
  }
  ASSERT_THAT(outcome_a, IsOk());
  ASSERT_THAT(outcome_b, IsOk());
  // Scheduling decides who wins, so everything below is chosen through a_won and holds for either
  // result.
  const bool a_won = as_published(*outcome_a) != nullptr;
  const branch::PublicationOutcome& winner = a_won ? *outcome_a : *outcome_b;
  const branch::PublicationOutcome& loser = a_won ? *outcome_b : *outcome_a;
  const branch::PreparedSync& losing_sync = a_won ? *prepared_b : *prepared_a;
  // This check and the one on lost together demand exactly one winner. If both lost, a_won is
  // false and outcome_b, taken as the winner, fails here. If both won, outcome_b is taken as the
  // loser and lost is null.
  ASSERT_NE(as_published(winner), nullptr);
  const branch::NotPublished* lost = as_not_published(loser);
  ASSERT_NE(lost, nullptr);
  // The loser may meet the winner's revision at its first head check or after losing the swap.
  // Both paths must give this same outcome, so the test does not depend on timing.
  EXPECT_EQ(*lost, (branch::NotPublished{.remote_epoch = 0,
                                         .reason = "remote head is not the prepared base",
                                         .identifier = losing_sync.identifier(),
                                         .base = genesis.revision,
                                         .remote_revision = as_published(winner)->revision}));
  EXPECT_EQ(read_head(*directory.open()).revision, as_published(winner)->revision);

  // The winner applies; the loser keeps its frozen commit for its rebase.
  Publisher& winning = a_won ? first : second;
  Publisher& losing = a_won ? second : first;
  EXPECT_THAT(winning.apply(*as_published(winner)), ::testing::Optional(true));
  // Losing must not consume the commit: it stays in the outbox and frozen.
  EXPECT_EQ(losing.branch().outbox.size(), 1u);
  EXPECT_NE(losing.branch().frozen_prefix, nullptr);
}

TEST(PublicationTest, HeadChecksEndThePublicationBeforeAnyUpload) {
  BucketDirectory directory;
  Publisher first("client-1");
  first.commit("g", {{0, 1}}, 1);
  auto genesis_sync = first.prepare();
  ASSERT_TRUE(genesis_sync.has_value());

  // A prefix with a base against a bucket without head.
  Publisher based("client-2");
  // The base is the digest of an arbitrary word, a revision this bucket does not hold. The branch
  // needs no more than the digest and a piece list to build on it.
  based.install_base(values::digest_of_bytes(base::as_bytes(std::string_view("elsewhere"))),
                     genesis_sync->snapshot_pieces());
  based.commit("b1", {{0, 2}}, 1);
  auto based_sync = based.prepare();
  ASSERT_TRUE(based_sync.has_value());
  {
    auto bucket = std::make_shared<RecordingBucket>(directory.open());
    auto context = context_for(based, bucket);
    auto executor = write_executor(2);
    QV_ASSERT_OK_AND_ASSIGN(auto outcome, publish_frozen_prefix(context, *based_sync, *executor));
    ASSERT_NE(as_not_published(outcome), nullptr);
    // A missing head is reported as an empty epoch and an empty revision, which keeps it apart
    // from a head at epoch 0.
    EXPECT_EQ(*as_not_published(outcome),
              (branch::NotPublished{.remote_epoch = std::nullopt,
                                    .reason = "remote head is not the prepared base",
                                    .identifier = based_sync->identifier(),
                                    .base = based_sync->base(),
                                    .remote_revision = std::nullopt}));
    EXPECT_TRUE(bucket->put_keys().empty());
  }

  auto genesis_context = context_for(first, directory.open());
  QV_PUBLISH_OK(branch::Published genesis, genesis_context, *genesis_sync, 4);
  // Moving the epoch to 6 lets the next check tell an epoch read from the head from a default of
  // 0.
  edit_head(*directory.open(), [](values::Head& head) { head.epoch = 6; });

  // A genesis prefix against a bucket that has a head.
  Publisher fresh("client-3");
  fresh.commit("f1", {{0, 3}}, 1);
  auto fresh_sync = fresh.prepare();
  ASSERT_TRUE(fresh_sync.has_value());
  {
    auto bucket = std::make_shared<RecordingBucket>(directory.open());
    auto context = context_for(fresh, bucket);
    auto executor = write_executor(2);
    QV_ASSERT_OK_AND_ASSIGN(auto outcome, publish_frozen_prefix(context, *fresh_sync, *executor));
    ASSERT_NE(as_not_published(outcome), nullptr);
    // The prefix has no base while the bucket has a head, so the mismatch runs the other way from
    // the case above: base is empty and the remote fields are filled.
    EXPECT_EQ(*as_not_published(outcome),
              (branch::NotPublished{.remote_epoch = 6,
                                    .reason = "remote head is not the prepared base",
                                    .identifier = fresh_sync->identifier(),
                                    .base = std::nullopt,
                                    .remote_revision = genesis.revision}));
    EXPECT_TRUE(bucket->put_keys().empty());
  }

  // A head in a cleaning tenure defers.
  edit_head(*directory.open(), [](values::Head& head) { head.state = values::HeadState::Cleaning; });
  {
    auto context = context_for(fresh, directory.open());
    auto executor = write_executor(2);
    // The fresh prefix still does not match the head's revision, yet the result is now
    // SyncDeferred and not NotPublished: the cleaning state is checked before the base is
    // compared.
    EXPECT_THAT(publish_frozen_prefix(context, *fresh_sync, *executor),
                FailsWith(ErrorKind::SyncDeferred, cleaning_tenure_message(kCleaningTenureTakeoverNanos)));
  }
}

// All three calls share one counting bucket, so the zero counts at the end cover the two identity
// failures and the interrupted resolution together.
TEST(PublicationTest, IdentityAndInterruptedResolutionAreCheckedBeforeTheBucketIsRead) {
  Publisher publisher;
  publisher.commit("t1", {{0, 1}}, 1);
  auto prepared = publisher.prepare();
  ASSERT_TRUE(prepared.has_value());
  BucketDirectory directory;
  auto bucket = std::make_shared<CountingBucket>(directory.open());
  auto executor = write_executor(2);

  auto other_key = context_for(publisher, bucket);
  // The context starts out matching the publisher, which has no key, and changes this one field,
  // so the key alone must be enough to reject it.
  other_key.identity.key = sealing_key();
  EXPECT_THAT(publish_frozen_prefix(other_key, *prepared, *executor),
              FailsWith(ErrorKind::ContractViolation,
                        "exchange context belongs to another remote identity"));
  auto other_profile = context_for(publisher, bucket);
  // Here the key matches and the engine profile alone differs; the error is the same.
  other_profile.identity.engine_profile = values::EngineProfile::WalExclusiveV1;
  EXPECT_THAT(publish_frozen_prefix(other_profile, *prepared, *executor),
              FailsWith(ErrorKind::ContractViolation,
                        "exchange context belongs to another remote identity"));

  // Works on a copy, so the original stays without an interrupted resolution for the opposite
  // check further down.
  branch::PreparedSync interrupted = *prepared;
  const values::Digest remote = values::digest_of_bytes(base::as_bytes(std::string_view("remote")));
  interrupted.interrupted_resolution = branch::InterruptedResolution{remote, 12};
  auto context = context_for(publisher, bucket);
  QV_ASSERT_OK_AND_ASSIGN(auto outcome, publish_frozen_prefix(context, interrupted, *executor));
  ASSERT_NE(as_not_published(outcome), nullptr);
  // The epoch 12 and the remote revision come from the stored resolution. The bucket is empty, so
  // reading it could not have supplied them.
  EXPECT_EQ(*as_not_published(outcome),
            (branch::NotPublished{
                .remote_epoch = 12,
                .reason = "a conflict resolution was interrupted; resolve_conflict() completes it",
                .identifier = prepared->identifier(),
                .base = std::nullopt,
                .remote_revision = remote}));
  EXPECT_EQ(interrupted_resolution_outcome(*prepared), std::nullopt);
  EXPECT_EQ(bucket->counts().cell_reads(), 0u);
  EXPECT_EQ(bucket->counts().puts, 0u);
}

// The head matches the second publisher's base, so the head check passes and the reused
// transaction ids are what ends the publication.
TEST(PublicationTest, AFrozenTransactionIdAlreadyInTheRetainedHistoryCollides) {
  BucketDirectory directory;
  Publisher first("client-1");
  first.commit("a", {{0, 1}}, 1);
  first.commit("b", {{0, 2}}, 1);
  auto genesis_sync = first.prepare();
  ASSERT_TRUE(genesis_sync.has_value());
  auto genesis_context = context_for(first, directory.open());
  QV_PUBLISH_OK(branch::Published genesis, genesis_context, *genesis_sync, 4);

  Publisher second("client-2");
  second.install_base(genesis.revision, genesis_sync->snapshot_pieces());
  second.commit("c", {{0, 3}}, 1);
  // Both b and a are already in the genesis, and b comes first in this branch's commit order. The
  // error must still name a, so the reported id is not simply the first collision among the frozen
  // commits.
  second.commit("b", {{0, 4}}, 1);
  second.commit("a", {{0, 5}}, 1);
  auto prepared = second.prepare();
  ASSERT_TRUE(prepared.has_value());
  auto bucket = std::make_shared<RecordingBucket>(directory.open());
  auto context = context_for(second, bucket);
  auto executor = write_executor(2);
  auto outcome = publish_frozen_prefix(context, *prepared, *executor);
  ASSERT_THAT(outcome, FailsWith(ErrorKind::IdentityCollision, "identity collision: a"));
  // The id is also carried as a structured detail, so a caller need not parse it out of the
  // message.
  EXPECT_EQ(outcome.error().detail, base::ErrorDetail(base::IdentifierDetail{"a"}));
  // The collision is found before the upload starts: nothing is stored, and the head still names
  // the genesis.
  EXPECT_TRUE(bucket->put_keys().empty());
  EXPECT_EQ(read_head(*bucket).revision, genesis.revision);
}

}  // namespace
}  // namespace quorvel::exchange

#undef QV_PUBLISH_OK  // file-local: the next source of a unity batch must not see it
