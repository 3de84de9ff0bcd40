/*
 * Runs the adapter built by host_bucket_adapter_validate against an in-memory fake host, checking
 * both what the adapter hands to the host and how it judges what comes back. A call on the adapter
 * reaches one of the fake's static callbacks, which finds its FakeBucketHost through user_data,
 * logs the call, then answers from the stored objects and cells or from a misbehaviour knob. The
 * host's status code, error record, emitted bytes and flags travel back through the adapter and
 * become the Result that a test compares. Knobs stay set until the test changes them, so the order
 * of steps inside a test matters.
 */
#include "storage/host_bucket_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_adapter_test_support.h"
#include "storage/host_errors.h"
#include "support/result_matchers.h"

namespace quorvel::storage {
namespace {

using base::ErrorKind;
using testing::FailsWith;
using testing::IsOk;
using ::testing::ElementsAre;
using test::text_of;

// The parse result is dereferenced unchecked, so pass only text that parses as a bucket key.
// Deliberately bad keys go in through FakeBucketHost::emitted instead.
values::BucketKey key_of(std::string text) { return *values::parse_bucket_key(std::move(text)); }
values::BucketKeyPrefix prefix_of(std::string_view text) {
  return *values::parse_bucket_key_prefix(text);
}
base::Bytes bytes_of(std::string_view text) { return base::to_bytes(text); }

// What a swap callback was handed.
struct SeenSwap {
  // Kept as the raw byte, so a test can check for exactly 0 or 1 rather than just for truth.
  std::uint8_t has_expected;
  // Recorded apart from the length, because text_of turns both a null pointer and an empty slice
  // into "".
  bool expected_null;
  std::uint64_t expected_len;
  std::string new_bytes;
};

// An in-memory host bucket behind a BucketAdapterV1, with knobs that make it
// misbehave. Callbacks take a mutex so that threads may share it.
struct FakeBucketHost {
  // Not recursive: enter() takes and releases it by itself, and the callback body then locks it
  // again for its own work.
  std::mutex mutex;
  std::map<std::string, std::string> objects;
  std::optional<std::string> head, floor;

  // Misbehaviour.
  std::optional<std::uint32_t> code;
  // finish() puts a pointer to these bytes in the error record, so the string has to stay alive
  // and unchanged until the adapter has read the error. As a member of the host it outlives the
  // callback.
  std::string message;
  // Runs after the message has been filled in, so it can overwrite any field of the error record,
  // including the message pointer and length.
  std::function<void(HostErrorV1&)> tamper;
  std::optional<std::vector<std::string>> emitted;  // get/list/cell reads emit exactly these
  bool emit_null = false;
  std::optional<std::uint32_t> flag;  // exists/swapped flag written instead of the real one
  bool leave_flag = false;
  int pair_head_emits = -1;   // cell_pair: emit the head this many times (-1: as stored)
  int pair_floor_emits = -1;
  bool pair_null_floor = false;  // cell_pair: emit (NULL, 1) through the floor context
  std::latch* rendezvous = nullptr;  // get waits here, inside the callback

  // Observations.
  std::vector<std::string> calls;
  // The callback depth seen by the calling thread at each entry, plus a second sample per get when
  // a rendezvous is set.
  std::vector<std::uint32_t> depths;
  std::vector<SeenSwap> swaps;
  BucketCounterSnapshotV1 counters_seen{};

  BucketAdapterV1 record(bool with_cell_pair = true) {
    BucketAdapterV1 r{};
    r.struct_size = 104;
    r.abi_version = 1;
    // The record points back at this object, so the host must stay at the same address and outlive
    // any adapter made from the record.
    r.user_data = this;
    r.get = &get_cb;
    r.put = &put_cb;
    r.exists = &exists_cb;
    r.list = &list_cb;
    r.delete_object = &delete_cb;
    r.head_get = &head_get_cb;
    r.head_swap = &head_swap_cb;
    r.floor_get = &floor_get_cb;
    r.floor_swap = &floor_swap_cb;
    // The one callback a record may leave null; validation still accepts it.
    r.cell_pair = with_cell_pair ? &cell_pair_cb : nullptr;
    r.counters = &counters_cb;
    return r;
  }

  static FakeBucketHost& self(void* user_data) { return *static_cast<FakeBucketHost*>(user_data); }

  // Call this before locking the mutex in a callback. It locks the mutex itself, so calling it
  // with the lock held would deadlock.
  void enter(const char* call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
    depths.push_back(storage_callback_depth());
  }

  // Ends a callback that reports a status. It is called with the mutex held, and a set code
  // replaces the normal status even when the operation itself has already taken effect. With no
  // message and no tamper, the error record stays as the adapter prepared it.
  std::uint32_t finish(HostErrorV1* error, std::uint32_t normal) {
    if (!message.empty()) {
      error->message = reinterpret_cast<const std::uint8_t*>(message.data());
      error->message_len = message.size();
    }
    if (tamper) tamper(*error);
    return code.value_or(normal);
  }

  void emit_all(const std::vector<std::string>& items, HostEmitV1 emit, void* context) {
    // Null data with length 3 is a malformed slice. It goes out ahead of the regular items, so the
    // adapter sees the bad emission first and then valid ones.
    if (emit_null) emit(context, nullptr, 3);
    for (const std::string& item : items) {
      emit(context, reinterpret_cast<const std::uint8_t*>(item.data()), item.size());
    }
  }

  void write_flag(std::uint32_t* out, bool value) {
    // Leaves whatever the adapter stored in the flag before the call, which shows how it treats a
    // host that forgets to answer.
    if (leave_flag) return;
    *out = flag.value_or(value ? 1 : 0);
  }

  static std::uint32_t get_cb(void* user_data, const std::uint8_t* key, std::uint64_t len,
                              HostEmitV1 emit, void* context, HostErrorV1* error) {
    FakeBucketHost& host = self(user_data);
    host.enter("get");
    if (host.rendezvous != nullptr) {
      // The mutex must not be held here. If the first thread waited with it locked, the second
      // would block in enter() and the latch would never reach zero.
      host.rendezvous->arrive_and_wait();
      // Both threads are inside a callback now; each sees only its own depth.
      std::lock_guard lock(host.mutex);
      host.depths.push_back(storage_callback_depth());
    }
    std::lock_guard lock(host.mutex);
    // The override comes before the lookup, so a get succeeds with these values even for a key
    // that was never stored.
    if (host.emitted) {
      host.emit_all(*host.emitted, emit, context);
      return host.finish(error, 0);
    }
    auto it = host.objects.find(text_of(key, len));
    // Status 2 without any emission is how the fake reports an absent object; the adapter turns it
    // into ErrorKind::Missing.
    if (it == host.objects.end()) return host.finish(error, 2);
    host.emit_all({it->second}, emit, context);
    return host.finish(error, 0);
  }

  static std::uint32_t put_cb(void* user_data, const std::uint8_t* key, std::uint64_t key_len,
                              const std::uint8_t* bytes, std::uint64_t len, HostErrorV1* error) {
    FakeBucketHost& host = self(user_data);
    host.enter("put");
    std::lock_guard lock(host.mutex);
    const std::string name = text_of(key, key_len);
    const std::string value = text_of(bytes, len);
    // emplace leaves an existing entry alone. Putting the same bytes again therefore succeeds,
    // while different bytes under the same key return 6, a conflict, and the stored value
    // survives.
    auto [it, inserted] = host.objects.emplace(name, value);
    if (!inserted && it->second != value) return host.finish(error, 6);
    return host.finish(error, 0);
  }

  static std::uint32_t exists_cb(void* user_data, const std::uint8_t* key, std::uint64_t len,
                                 std::uint32_t* exists, HostErrorV1* error) {
    FakeBucketHost& host = self(user_data);
    host.enter("exists");
    std::lock_guard lock(host.mutex);
    host.write_flag(exists, host.objects.contains(text_of(key, len)));
    return host.finish(error, 0);
  }

  static std::uint32_t list_cb(void* user_data, const std::uint8_t* prefix, std::uint64_t len,
                               HostEmitV1 emit, void* context, HostErrorV1* error) {
    FakeBucketHost& host = self(user_data);
    host.enter("list");
    std::lock_guard lock(host.mutex);
    std::vector<std::string> keys;
    if (host.emitted) {
      keys = *host.emitted;
    } else {
      // std::map iterates in ascending key order, so an untampered listing meets the strict
      // lexical order the adapter demands without a sort.
      for (const auto& [key, value] : host.objects) {
        if (key.starts_with(text_of(prefix, len))) keys.push_back(key);
      }
    }
    host.emit_all(keys, emit, context);
    return host.finish(error, 0);
  }

  static std::uint32_t delete_cb(void* user_data, const std::uint8_t* key, std::uint64_t len,
                                 HostErrorV1* error) {
    FakeBucketHost& host = self(user_data);
    host.enter("delete");
    std::lock_guard lock(host.mutex);
    // Erasing an absent key does nothing and still reports success, so deletes can be repeated.
    host.objects.erase(text_of(key, len));
    return host.finish(error, 0);
  }

  // Shared by the head and floor reads. It takes the mutex itself, so its callers may only have
  // called enter(), which has released the lock by then.
  std::uint32_t cell_get(std::optional<std::string>& cell, HostEmitV1 emit, void* context,
                         HostErrorV1* error) {
    std::lock_guard lock(mutex);
    if (emitted) {
      emit_all(*emitted, emit, context);
      return finish(error, 0);
    }
    if (!cell) return finish(error, 2);
    emit_all({*cell}, emit, context);
    return finish(error, 0);
  }

  std::uint32_t cell_swap(std::optional<std::string>& cell, std::uint8_t has_expected,
                          const std::uint8_t* expected, std::uint64_t expected_len,
                          const std::uint8_t* new_bytes, std::uint64_t new_len,
                          std::uint32_t* swapped, HostErrorV1* error) {
    std::lock_guard lock(mutex);
    // Logged before the comparison, so refused swaps also count towards the indexes in swaps.
    swaps.push_back({has_expected, expected == nullptr, expected_len, text_of(new_bytes, new_len)});
    // With an expectation the cell must exist and match it byte for byte; without one the cell
    // must be empty. With the head at "h1", a swap that expects nothing is refused, and one that
    // expects "h1" goes through.
    const bool holds = has_expected ? (cell && *cell == text_of(expected, expected_len)) : !cell;
    // The cell changes according to the real comparison, whatever flag write_flag then reports.
    if (holds) cell = text_of(new_bytes, new_len);
    write_flag(swapped, holds);
    return finish(error, 0);
  }

  static std::uint32_t head_get_cb(void* user_data, HostEmitV1 emit, void* context,
                                   HostErrorV1* error) {
    FakeBucketHost& host = self(user_data);
    host.enter("head_get");
    return host.cell_get(host.head, emit, context, error);
  }
  static std::uint32_t floor_get_cb(void* user_data, HostEmitV1 emit, void* context,
                                    HostErrorV1* error) {
    FakeBucketHost& host = self(user_data);
    host.enter("floor_get");
    return host.cell_get(host.floor, emit, context, error);
  }
  static std::uint32_t head_swap_cb(void* user_data, std::uint8_t has_expected,
                                    const std::uint8_t* expected, std::uint64_t expected_len,
                                    const std::uint8_t* new_bytes, std::uint64_t new_len,
                                    std::uint32_t* swapped, HostErrorV1* error) {
    FakeBucketHost& host = self(user_data);
    host.enter("head_swap");
    return host.cell_swap(host.head, has_expected, expected, expected_len, new_bytes, new_len,
                          swapped, error);
  }
  static std::uint32_t floor_swap_cb(void* user_data, std::uint8_t has_expected,
                                     const std::uint8_t* expected, std::uint64_t expected_len,
                                     const std::uint8_t* new_bytes, std::uint64_t new_len,
                                     std::uint32_t* swapped, HostErrorV1* error) {
    FakeBucketHost& host = self(user_data);
    host.enter("floor_swap");
    return host.cell_swap(host.floor, has_expected, expected, expected_len, new_bytes, new_len,
                          swapped, error);
  }

  static std::uint32_t cell_pair_cb(void* user_data, HostEmitV1 head_emit, void* head_context,
                                    HostEmitV1 floor_emit, void* floor_context,
                                    HostErrorV1* error) {
    FakeBucketHost& host = self(user_data);
    host.enter("cell_pair");
    std::lock_guard lock(host.mutex);
    auto emit_cell = [](const std::optional<std::string>& cell, int times, HostEmitV1 emit,
                        void* context) {
      // A negative count follows the stored state: one emission for a set cell, none for an unset
      // one. An explicit count emits even when the cell is unset, in which case each emission is
      // an empty slice with a non-null pointer.
      if (times < 0) times = cell ? 1 : 0;
      const std::string value = cell.value_or("");
      for (int i = 0; i < times; ++i) {
        emit(context, reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
      }
    };
    emit_cell(host.head, host.pair_head_emits, head_emit, head_context);
    // Length 1 with null data is malformed. It is sent only through the floor context, so the
    // error has to be picked up from that context and not from the head's.
    if (host.pair_null_floor) floor_emit(floor_context, nullptr, 1);
    emit_cell(host.floor, host.pair_floor_emits, floor_emit, floor_context);
    return host.finish(error, 0);
  }

  static void counters_cb(void* user_data, BucketCounterSnapshotV1* snapshot) {
    FakeBucketHost& host = self(user_data);
    host.enter("counters");
    // Copied before the slots are overwritten, to keep what the adapter had prepared.
    host.counters_seen = *snapshot;
    for (std::size_t i = 0; i < 16; ++i) snapshot->counters[i] = 200 + i;
    snapshot->abi_version = 7;  // the header is not checked
  }
};

class HostBucketAdapterTest : public ::testing::Test {
 protected:
  // Builds the adapter on first use and returns the same one afterwards. with_cell_pair therefore
  // counts only in the first call of a test; later calls ignore it.
  HostBucketAdapter& adapter(bool with_cell_pair = true) {
    if (!adapter_) {
      // This record is gone once the block ends, while the adapter is used for the rest of the
      // test, so the adapter must not depend on the record's address.
      const BucketAdapterV1 record = host_.record(with_cell_pair);
      auto made = host_bucket_adapter_validate(&record);
      // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
      // cannot be used in a function that returns a reference.
      EXPECT_THAT(made, IsOk());
      adapter_ = std::move(*made);
    }
    return *adapter_;
  }

  // Declared before adapter_ so that it is destroyed after it; the adapter's callbacks carry a
  // pointer to this host.
  FakeBucketHost host_;
  std::unique_ptr<HostBucketAdapter> adapter_;
};

TEST(HostBucketAdapterValidateTest, RefusesBadRecordsInOrder) {
  FakeBucketHost host;
  using Damage = std::function<void(BucketAdapterV1&)>;
  const char* kMissing = "bucket adapter is missing a required callback";
  const std::vector<std::pair<Damage, const char*>> cases = {
      {[](BucketAdapterV1& r) { r.struct_size = 64; }, "bucket adapter has the wrong structure size"},
      {[](BucketAdapterV1& r) { r.abi_version = 2; }, "bucket adapter has an unsupported ABI version"},
      {[](BucketAdapterV1& r) { r.get = nullptr; }, kMissing},
      {[](BucketAdapterV1& r) { r.put = nullptr; }, kMissing},
      {[](BucketAdapterV1& r) { r.exists = nullptr; }, kMissing},
      {[](BucketAdapterV1& r) { r.list = nullptr; }, kMissing},
      {[](BucketAdapterV1& r) { r.delete_object = nullptr; }, kMissing},
      {[](BucketAdapterV1& r) { r.head_get = nullptr; }, kMissing},
      {[](BucketAdapterV1& r) { r.head_swap = nullptr; }, kMissing},
      {[](BucketAdapterV1& r) { r.floor_get = nullptr; }, kMissing},
      {[](BucketAdapterV1& r) { r.floor_swap = nullptr; }, kMissing},
      {[](BucketAdapterV1& r) { r.counters = nullptr; }, kMissing},
  };
  for (const auto& [damage, message] : cases) {
    // A fresh record for each case, so exactly one field is bad and the message can be traced to
    // it.
    BucketAdapterV1 record = host.record();
    damage(record);
    EXPECT_THAT(host_bucket_adapter_validate(&record), FailsWith(ErrorKind::ContractViolation, message));
  }
  EXPECT_THAT(host_bucket_adapter_validate(nullptr),
              FailsWith(ErrorKind::ContractViolation, "bucket adapter is null"));
  // A null cell_pair is not a missing required callback, unlike the other ten.
  const BucketAdapterV1 without_pair = host.record(false);
  EXPECT_THAT(host_bucket_adapter_validate(&without_pair), IsOk());
}

TEST_F(HostBucketAdapterTest, ObjectsRoundTrip) {
  EXPECT_THAT(adapter().put(key_of("pieces/ab"), bytes_of("piece")), IsOk());
  // Repeating an identical put has to succeed; only different bytes for a stored key are a
  // conflict, as the put of "other" below shows.
  EXPECT_THAT(adapter().put(key_of("pieces/ab"), bytes_of("piece")), IsOk());
  EXPECT_THAT(adapter().put(key_of("revisions/1"), bytes_of("rev")), IsOk());
  EXPECT_EQ(adapter().get(key_of("pieces/ab")), base::Result<base::Bytes>(bytes_of("piece")));
  EXPECT_EQ(adapter().exists(key_of("pieces/ab")), base::Result<bool>(true));
  EXPECT_EQ(adapter().exists(key_of("pieces/zz")), base::Result<bool>(false));

  QV_ASSERT_OK_AND_ASSIGN(auto keys, adapter().list(prefix_of("pieces/")));
  // "revisions/1" is stored too, so a count of one shows that the prefix reached the host.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].text(), "pieces/ab");

  EXPECT_THAT(adapter().delete_object(key_of("pieces/ab")), IsOk());
  EXPECT_THAT(adapter().get(key_of("pieces/ab")),
              FailsWith(ErrorKind::Missing, "host bucket adapter returned missing"));
  EXPECT_THAT(adapter().put(key_of("revisions/1"), bytes_of("other")),
              FailsWith(ErrorKind::Conflict, "host bucket adapter returned conflict"));
  EXPECT_THAT(adapter().close(), IsOk());
  EXPECT_EQ(std::count(host_.calls.begin(), host_.calls.end(), "close"), 0);
}

TEST_F(HostBucketAdapterTest, GetLikeCallsMustEmitExactlyOneValue) {
  // Tries one value too few and one too many. The host reports success both times, so the count
  // alone causes the failure.
  for (const auto& emitted : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
    host_.emitted = emitted;
    EXPECT_THAT(adapter().get(key_of("k")),
                FailsWith(ErrorKind::ContractViolation, "host bucket get callback must emit exactly one value"));
    EXPECT_THAT(adapter().head_get(), FailsWith(ErrorKind::ContractViolation,
                                                "host bucket head-get callback must emit exactly one value"));
    EXPECT_THAT(adapter().floor_get(), FailsWith(ErrorKind::ContractViolation,
                                                 "host bucket floor-get callback must emit exactly one value"));
  }
  // Now the head is simply unset and the host returns 2 with nothing emitted. That must come out
  // as Missing, not as a wrong number of values, so a host error has to take precedence over the
  // count.
  host_.emitted.reset();
  EXPECT_THAT(adapter().head_get(), FailsWith(ErrorKind::Missing, "host bucket adapter returned missing"));
}

TEST_F(HostBucketAdapterTest, NullEmissionIsRefusedWithTheBucketText) {
  host_.emitted = std::vector<std::string>{"x"};
  host_.emit_null = true;
  // Three things are wrong at once: a null slice, two emissions in total, and a failing host code.
  // The null slice is the one that must be reported.
  host_.code = 7;
  EXPECT_THAT(adapter().get(key_of("k")),
              FailsWith(ErrorKind::ContractViolation, "host bucket emission data is null for a nonempty slice"));
}

TEST_F(HostBucketAdapterTest, ListOutputIsChecked) {
  const char* kOrder = "host bucket list must emit matching keys in strict lexical order";
  const char* kInvalid = "host bucket list emitted an invalid bucket_key: bucket key is not a portable relative name";
  struct Case {
    std::string prefix;
    std::vector<std::string> emitted;
    // A null message means the listing must be accepted.
    const char* message;
  };
  const std::vector<Case> cases = {
      {"", {"a", "a/b", "b"}, nullptr},
      {"", {"b", "a"}, kOrder},
      {"", {"a", "a"}, kOrder},
      {"pieces/", {"revisions/1"}, kOrder},
      {"", {"_x"}, kInvalid},
      {"", {".x"}, kInvalid},
      {"", {std::string(161, 'a')}, kInvalid},
      {"", {"b", "a", "_x"}, kInvalid},  // every key is validated before the order
      {"", {"a\xff"}, "host bucket list emitted a non-UTF-8 key"},
  };
  for (const Case& c : cases) {
    // The fake emits these without applying the prefix, which is how "revisions/1" can be returned
    // for "pieces/".
    host_.emitted = c.emitted;
    auto listed = adapter().list(prefix_of(c.prefix));
    if (c.message == nullptr) {
      EXPECT_THAT(listed, IsOk());
    } else {
      EXPECT_THAT(listed, FailsWith(ErrorKind::ContractViolation, c.message)) << c.emitted.back();
    }
  }
  // The longest accepted key: 160 characters pass, while the 161 in the table above are refused.
  host_.emitted = std::vector<std::string>{std::string(160, 'a')};
  EXPECT_THAT(adapter().list(prefix_of("")), IsOk());
}

TEST_F(HostBucketAdapterTest, ExistsFlagMustBeZeroOrOne) {
  const char* kMessage = "host bucket exists callback returned an invalid exists flag";
  // An untouched flag must be refused like a wrong one. The adapter therefore has to preset it to
  // something other than 0 or 1, or a silent host would be taken as having answered.
  host_.leave_flag = true;
  EXPECT_THAT(adapter().exists(key_of("k")), FailsWith(ErrorKind::ContractViolation, kMessage));
  host_.leave_flag = false;
  host_.flag = 2;
  EXPECT_THAT(adapter().exists(key_of("k")), FailsWith(ErrorKind::ContractViolation, kMessage));
}

TEST_F(HostBucketAdapterTest, SwapsPassTheExpectationAndCheckTheFlag) {
  EXPECT_EQ(adapter().head_swap(std::nullopt, bytes_of("h1")), base::Result<bool>(true));
  ASSERT_EQ(host_.swaps.size(), 1u);
  EXPECT_EQ(host_.swaps[0].has_expected, 0);
  EXPECT_EQ(host_.swaps[0].expected_len, 0u);
  EXPECT_TRUE(host_.swaps[0].expected_null);

  // The head now holds "h1", so expecting an empty cell fails. A lost swap is an ordinary false
  // result, not an error.
  EXPECT_EQ(adapter().head_swap(std::nullopt, bytes_of("h2")), base::Result<bool>(false));
  const base::Bytes h1 = bytes_of("h1");
  EXPECT_EQ(adapter().head_swap(base::ByteView(h1), bytes_of("h2")), base::Result<bool>(true));
  // Index 2 because the refused swap was logged as well: entry 0 set "h1", entry 1 was refused,
  // entry 2 replaced "h1" with "h2".
  EXPECT_EQ(host_.swaps[2].has_expected, 1);
  EXPECT_EQ(host_.swaps[2].expected_len, 2u);
  EXPECT_EQ(adapter().head_get(), base::Result<base::Bytes>(bytes_of("h2")));

  // Expecting an empty floor succeeds although the head is set, so the two cells are kept apart.
  EXPECT_EQ(adapter().floor_swap(std::nullopt, bytes_of("f1")), base::Result<bool>(true));
  EXPECT_EQ(adapter().floor_get(), base::Result<base::Bytes>(bytes_of("f1")));

  const char* kMessage = "host bucket cell-swap callback returned an invalid swapped flag";
  host_.leave_flag = true;
  EXPECT_THAT(adapter().head_swap(std::nullopt, bytes_of("x")), FailsWith(ErrorKind::ContractViolation, kMessage));
  host_.leave_flag = false;
  host_.flag = 3;
  EXPECT_THAT(adapter().floor_swap(std::nullopt, bytes_of("x")), FailsWith(ErrorKind::ContractViolation, kMessage));
}

TEST_F(HostBucketAdapterTest, CellPair) {
  // Only the head is set. The floor emits nothing, and the pair must show that as nullopt rather
  // than as empty bytes or a failure.
  host_.head = "h";
  EXPECT_EQ(adapter().cell_pair(),
            base::Result<std::optional<BucketCellPair>>(BucketCellPair{bytes_of("h"), std::nullopt}));

  host_.pair_head_emits = 2;
  EXPECT_THAT(adapter().cell_pair(), FailsWith(ErrorKind::ContractViolation,
                                               "host bucket cell-pair callback may emit each cell at most once"));
  host_.pair_head_emits = -1;
  // The floor is still unset, so this sends two empty slices; even empty emissions count towards
  // the limit.
  host_.pair_floor_emits = 2;
  EXPECT_THAT(adapter().cell_pair(), FailsWith(ErrorKind::ContractViolation,
                                               "host bucket cell-pair callback may emit each cell at most once"));

  // An emission error of a context wins over the host code.
  host_.pair_floor_emits = -1;
  host_.pair_null_floor = true;
  host_.code = 4;
  EXPECT_THAT(adapter().cell_pair(), FailsWith(ErrorKind::ContractViolation,
                                               "host bucket emission data is null for a nonempty slice"));
  // Code 4 stays set. With the bad slice gone, the same host code now decides the result.
  host_.pair_null_floor = false;
  EXPECT_THAT(adapter().cell_pair(),
              FailsWith(ErrorKind::StorageUnavailable, "host bucket adapter returned storage_unavailable"));
}

TEST_F(HostBucketAdapterTest, MissingCellPairIsUnsupportedAndFallsBack) {
  host_.head = "h";
  // This first call fixes the adapter without cell_pair for the whole test. The answer is a
  // successful nullopt, given without entering the host at all.
  EXPECT_EQ(adapter(false).cell_pair(), base::Result<std::optional<BucketCellPair>>(std::nullopt));
  EXPECT_TRUE(host_.calls.empty());
  // The fallback reads the cells one by one, head first. The floor read returns missing, which
  // becomes an empty floor in the pair instead of failing the whole read.
  EXPECT_EQ(read_cell_pair(adapter()), base::Result<BucketCellPair>(BucketCellPair{bytes_of("h"), std::nullopt}));
  EXPECT_THAT(host_.calls, ElementsAre("head_get", "floor_get"));
}

TEST_F(HostBucketAdapterTest, HostErrorsUseTheBucketTexts) {
  struct Case {
    std::uint32_t code;
    std::function<void(HostErrorV1&)> tamper;
    ErrorKind kind;
    const char* message;
  };
  // The first two cases return code 0, so a malformed error record is refused even when the host
  // reports success. Code 24 is known and 25 is not, which pins the upper end of the known codes.
  const std::vector<Case> cases = {
      {0, [](HostErrorV1& e) { e.struct_size = 31; }, ErrorKind::ContractViolation,
       "host adapter error has the wrong structure size"},
      {0, [](HostErrorV1& e) { e.abi_version = 0; }, ErrorKind::ContractViolation,
       "host adapter error has an unsupported ABI version"},
      {25, nullptr, ErrorKind::ContractViolation, "host adapter returned an unknown error code"},
      {6, nullptr, ErrorKind::Conflict, "host bucket adapter returned conflict"},
      {24, nullptr, ErrorKind::BucketNotFound, "host bucket adapter returned bucket_not_found"},
      {7, [](HostErrorV1& e) { e.message_len = 1; }, ErrorKind::ContractViolation,
       "host adapter error message data is null for a nonempty slice"},
  };
  for (const Case& c : cases) {
    host_.code = c.code;
    // A null entry becomes an empty std::function, which finish() skips; this also clears the
    // tamper of the previous case.
    host_.tamper = c.tamper;
    EXPECT_THAT(adapter().put(key_of("k"), bytes_of("v")), FailsWith(c.kind, c.message)) << c.code;
  }
  host_.code = 20;
  // A message from the host replaces the generic "host bucket adapter returned ..." text used in
  // the cases above.
  host_.message = "constraint failed";
  host_.tamper = [](HostErrorV1& e) {
    e.sqlite_primary = 19;
    e.sqlite_extended = 2067;
  };
  auto result = adapter().delete_object(key_of("k"));
  EXPECT_THAT(result, FailsWith(ErrorKind::Sqlite, "constraint failed"));
  // Both SQLite codes have to arrive unchanged and in this order: primary 19, extended 2067.
  EXPECT_EQ(result.error().detail, base::ErrorDetail(base::SqliteDetail{19, 2067}));
}

TEST_F(HostBucketAdapterTest, CountersArePrefilledAndTakenAsWritten) {
  const BucketCounterSnapshot counters = adapter().counters();
  EXPECT_EQ(host_.counters_seen.struct_size, 136u);
  EXPECT_EQ(host_.counters_seen.abi_version, 1u);
  // The slots must be zero on entry, so a host that fills only some of them does not leave stray
  // values in the rest.
  for (std::uint64_t slot : host_.counters_seen.counters) EXPECT_EQ(slot, 0u);
  // The fake writes 200 + i to slot i, so the first and last slots are 200 and 215. It also
  // changes the ABI version in the header, which must not affect the result.
  EXPECT_EQ(counters[0], 200u);
  EXPECT_EQ(counters[15], 215u);
}

TEST_F(HostBucketAdapterTest, DepthIsRaisedInsideEveryCallback) {
  // Lets head_get succeed further down; the floor stays unset so that floor_get can fail.
  host_.head = "h";
  EXPECT_THAT(adapter().put(key_of("k"), bytes_of("v")), IsOk());
  EXPECT_THAT(adapter().get(key_of("k")), IsOk());
  EXPECT_THAT(adapter().exists(key_of("k")), IsOk());
  EXPECT_THAT(adapter().list(prefix_of("")), IsOk());
  EXPECT_THAT(adapter().delete_object(key_of("k")), IsOk());
  EXPECT_THAT(adapter().head_get(), IsOk());
  // The head is already set, so this swap is refused. IsOk still holds, because false is a
  // successful result.
  EXPECT_THAT(adapter().head_swap(std::nullopt, bytes_of("x")), IsOk());
  EXPECT_FALSE(adapter().floor_get());  // missing: an error path
  EXPECT_THAT(adapter().floor_swap(std::nullopt, bytes_of("x")), IsOk());
  EXPECT_THAT(adapter().cell_pair(), IsOk());
  adapter().counters();
  // One call for each callback in the record, so a callback added later needs a line here as well.
  EXPECT_EQ(host_.calls.size(), 11u);
  for (std::uint32_t depth : host_.depths) EXPECT_EQ(depth, 1u);
  // Back to zero after successful calls and the failed floor_get alike, so the depth is also
  // lowered on an error path.
  EXPECT_EQ(storage_callback_depth(), 0u);
}

TEST_F(HostBucketAdapterTest, DepthIsPerThreadUnderConcurrentCalls) {
  host_.objects["k"] = "v";
  // The count must equal the number of worker threads, each of which arrives once. With fewer
  // arrivals the waiting threads would never be released.
  std::latch both_inside(2);
  host_.rendezvous = &both_inside;
  // The adapter is built here, on the main thread, because the fixture's lazy creation is not
  // synchronized.
  HostBucketAdapter& shared = adapter();
  std::atomic<int> ok{0};
  auto worker = [&] {
    // Each worker can add two: one for the right value and one for a depth of zero after the call.
    // Two workers give 4.
    if (shared.get(key_of("k")) == base::Result<base::Bytes>(bytes_of("v"))) ++ok;
    if (storage_callback_depth() == 0) ++ok;
  };
  std::thread a(worker), b(worker);
  // Both joins have to come before host_.depths is read without the lock, and before the latch on
  // this stack frame goes away.
  a.join();
  b.join();
  EXPECT_EQ(ok.load(), 4);
  ASSERT_EQ(host_.depths.size(), 4u);  // on entry and at the rendezvous, per thread
  for (std::uint32_t depth : host_.depths) EXPECT_EQ(depth, 1u);
}

}  // namespace
}  // namespace quorvel::storage
