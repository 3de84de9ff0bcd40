/*
 * Drives a HostLocalAdapter against a fake host store and checks both directions of the callback
 * boundary. An adapter call goes out through the function pointers that FakeLocalHost::record()
 * fills in, lands in a static callback, which finds its host through user_data, and comes back as
 * emitted bytes, a numeric code and an error record that the adapter decodes into a result. Tests
 * set the fake's knobs before a call and read its observations after it. The fixture creates the
 * adapter on first use, and the order of close and destroy on release is part of what is checked.
 */
#include "storage/host_local_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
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

// The parse result is dereferenced without a check, here and in the two helpers below, so pass
// only text the parser accepts. Deliberately bad names go through FakeLocalHost::emitted instead.
values::LocalName name_of(std::string text) { return *values::parse_local_name(std::move(text)); }
values::LocalNamePrefix local_prefix_of(std::string_view text) {
  return *values::parse_local_name_prefix(text);
}
values::GroupId group_of(std::string text) { return *values::parse_group_id(std::move(text)); }


// One operation as the host saw it.
struct SeenOperation {
  // 1 is put, 2 is append and 3 is erase, as commit_cb applies them.
  std::uint32_t kind;
  std::uint32_t reserved;
  std::string name;
  // Kept apart from value, because a null pointer and an empty value both end up as an empty
  // string there.
  bool value_null;
  std::string value;
};

// An in-memory host local store behind a LocalAdapterV1, with knobs that make it
// misbehave in the ways a real host might.
struct FakeLocalHost {
  // The sorted map is what lets list_cb emit names in the strict lexical order the adapter
  // demands.
  std::map<std::string, std::string> values;
  // Group id to the full content first committed under it, so that a repeat can be told from a
  // different group reusing the id.
  std::map<std::string, std::vector<std::tuple<std::uint32_t, std::string, std::string>>> receipts;
  // Set by close_cb and consulted only by read_cb; list and commit keep working after a close.
  bool closed = false;

  // Misbehaviour.
  std::optional<std::uint32_t> code;               // returned instead of the normal code
  // The error record points straight into this string, so it must stay unchanged until the adapter
  // call has returned.
  std::string message;                             // written into the error record
  // Running last, it can override the message fields that finish() has just set.
  std::function<void(HostErrorV1&)> tamper;        // applied to the record last
  // Takes precedence over the stored values, and in read_cb over the closed check as well.
  std::optional<std::vector<std::string>> emitted;  // read/list emit exactly these
  bool emit_null = false;                          // emit (NULL, 3) first
  // The flag then keeps whatever the adapter put there before the call, and the applied knob below
  // has no effect.
  bool leave_applied = false;                      // do not write the applied flag
  std::optional<std::uint32_t> applied;            // write this applied flag
  bool throw_inside = false;                       // a C++ host that throws

  // Observations.
  std::vector<std::string> calls;
  // Runs parallel to calls: entry i is the callback depth seen on entry to call i.
  std::vector<std::uint32_t> depths;
  // What the adapter's emit function answered for each emission: 0 when accepted, 18 when refused.
  std::vector<std::uint32_t> emit_answers;
  std::vector<SeenOperation> operations;
  // Starts at a count no test commits, so a group of zero operations that reached the host can be
  // told from a commit that never arrived.
  std::uint64_t operation_count = 99;
  // A copy taken before counters_cb overwrites the snapshot, so it shows what the adapter filled
  // in beforehand.
  LocalCounterSnapshotV1 counters_seen{};

  // The record carries this object's address, so the fake must neither move nor go away while an
  // adapter made from the record is alive.
  LocalAdapterV1 record() {
    LocalAdapterV1 r{};
    r.struct_size = 64;
    r.abi_version = 1;
    r.user_data = this;
    r.read = &read_cb;
    r.list = &list_cb;
    r.commit = &commit_cb;
    r.close = &close_cb;
    r.counters = &counters_cb;
    r.destroy = &destroy_cb;
    return r;
  }

  static FakeLocalHost& self(void* user_data) { return *static_cast<FakeLocalHost*>(user_data); }

  // Logs the call before throwing, so a callback that throws still shows up in calls and depths.
  void enter(const char* call) {
    calls.push_back(call);
    depths.push_back(storage_callback_depth());
    if (throw_inside) throw std::runtime_error("host exploded");
  }

  // Common exit of the callbacks that return a code. It only replaces the answer: by the time it
  // runs, the callback has done its work on the store, so a commit with code set to 6 has still
  // changed values and receipts.
  std::uint32_t finish(HostErrorV1* error, std::uint32_t normal) {
    std::uint32_t result = code.value_or(normal);
    // With no message set, the record is left as the adapter prepared it, and the adapter supplies
    // its default text.
    if (!message.empty()) {
      error->message = reinterpret_cast<const std::uint8_t*>(message.data());
      error->message_len = message.size();
    }
    if (tamper) tamper(*error);
    return result;
  }

  // Keeps emitting after a refusal and notes each answer, which lets a test see that the adapter
  // goes on refusing once one emission was bad.
  void emit_all(const std::vector<std::string>& items, HostEmitV1 emit, void* context) {
    if (emit_null) emit_answers.push_back(emit(context, nullptr, 3));
    for (const std::string& item : items) {
      emit_answers.push_back(
          emit(context, reinterpret_cast<const std::uint8_t*>(item.data()), item.size()));
    }
  }

  // Picks the first that applies: the forced emissions, the closed refusal (4), a missing name
  // (2), the stored value. The first and last report success unless code overrides them.
  static std::uint32_t read_cb(void* user_data, const std::uint8_t* name, std::uint64_t len,
                               HostEmitV1 emit, void* context, HostErrorV1* error) {
    FakeLocalHost& host = self(user_data);
    host.enter("read");
    if (host.emitted) {
      host.emit_all(*host.emitted, emit, context);
      return host.finish(error, 0);
    }
    if (host.closed) return host.finish(error, 4);
    auto it = host.values.find(text_of(name, len));
    if (it == host.values.end()) {
      // Emits nothing for a missing name, apart from the null emission when emit_null is set.
      host.emit_all({}, emit, context);
      return host.finish(error, 2);
    }
    // The bytes live in a temporary vector that ends with this statement, so the adapter can't
    // rely on the emitted pointer after the callback.
    host.emit_all({it->second}, emit, context);
    return host.finish(error, 0);
  }

  // Forced names skip the prefix filter, so that names outside the prefix can reach the adapter's
  // own check.
  static std::uint32_t list_cb(void* user_data, const std::uint8_t* prefix, std::uint64_t len,
                               HostEmitV1 emit, void* context, HostErrorV1* error) {
    FakeLocalHost& host = self(user_data);
    host.enter("list");
    std::vector<std::string> names;
    if (host.emitted) {
      names = *host.emitted;
    } else {
      const std::string wanted = text_of(prefix, len);
      for (const auto& [name, value] : host.values) {
        if (name.starts_with(wanted)) names.push_back(name);
      }
    }
    host.emit_all(names, emit, context);
    return host.finish(error, 0);
  }

  // Copies the group into plain strings first, then decides by its id: a new id is applied and
  // recorded, a known id with equal content changes nothing, and a known id with other content is
  // refused.
  static std::uint32_t commit_cb(void* user_data, const std::uint8_t* group, std::uint64_t group_len,
                                 const LocalOperationV1* ops, std::uint64_t count,
                                 std::uint32_t* applied, HostErrorV1* error) {
    FakeLocalHost& host = self(user_data);
    host.enter("commit");
    host.operation_count = count;
    // Only the latest commit is kept for inspection.
    host.operations.clear();
    std::vector<std::tuple<std::uint32_t, std::string, std::string>> content;
    for (std::uint64_t i = 0; i < count; ++i) {
      const LocalOperationV1& op = ops[i];
      host.operations.push_back({op.kind, op.reserved, text_of(op.name, op.name_len),
                                 op.value == nullptr, text_of(op.value, op.value_len)});
      content.emplace_back(op.kind, text_of(op.name, op.name_len), text_of(op.value, op.value_len));
    }
    // 1 reports that this call applied the group, 0 that an earlier call already had.
    std::uint32_t flag = 1;
    const std::string id = text_of(group, group_len);
    if (auto it = host.receipts.find(id); it != host.receipts.end()) {
      // The refusal comes before any change to values or receipts. 19 is the code for an identity
      // collision.
      if (it->second != content) return host.finish(error, 19);
      flag = 0;
    } else {
      // Order matters: a put of "one" followed by an append of "two" on the same name leaves
      // "onetwo". An append to an absent name creates it, and erasing an absent name does nothing.
      for (const auto& [kind, name, value] : content) {
        if (kind == 1) host.values[name] = value;
        if (kind == 2) host.values[name] += value;
        if (kind == 3) host.values.erase(name);
      }
      host.receipts[id] = content;
    }
    // Overrides the reported flag only; the store has already been updated normally.
    if (host.applied) flag = *host.applied;
    if (!host.leave_applied) *applied = flag;
    return host.finish(error, 0);
  }

  // Marks the host closed even when code makes the call report failure, so later reads are refused
  // either way.
  static std::uint32_t close_cb(void* user_data, HostErrorV1* error) {
    FakeLocalHost& host = self(user_data);
    host.enter("close");
    host.closed = true;
    return host.finish(error, 0);
  }

  // Has no return code and no error record, so it bypasses finish() and the code, message and
  // tamper knobs don't affect it.
  static void counters_cb(void* user_data, LocalCounterSnapshotV1* snapshot) {
    FakeLocalHost& host = self(user_data);
    host.enter("counters");
    host.counters_seen = *snapshot;
    // Gives every slot its own value, 100 for the first up to 111 for the last, so a field mapped
    // to the wrong slot shows up.
    for (std::size_t i = 0; i < 12; ++i) snapshot->counters[i] = 100 + i;
    snapshot->struct_size = 0;  // the header is not checked
  }

  // Logs by hand instead of calling enter(), so throw_inside can't make it throw while the adapter
  // is being released.
  static void destroy_cb(void* user_data) {
    FakeLocalHost& host = self(user_data);
    host.calls.push_back("destroy");
    host.depths.push_back(storage_callback_depth());
  }
};

class HostLocalAdapterTest : public ::testing::Test {
 protected:
  // Creates the adapter on the first call, which leaves a test free to set knobs before any
  // callback can run. The record is a local, so the adapter outlives it, while host_ is reached
  // through user_data for as long as the adapter exists.
  HostLocalAdapter& adapter() {
    if (!adapter_) {
      const LocalAdapterV1 record = host_.record();
      auto made = make_host_local_adapter(&record);
      EXPECT_THAT(made, IsOk());
      adapter_ = std::move(*made);
    }
    return *adapter_;
  }

  // Declared before adapter_ so that it is destroyed after it: releasing the adapter still calls
  // close and destroy on this object.
  FakeLocalHost host_;
  std::unique_ptr<HostLocalAdapter> adapter_;
};

// The "size before version" case damages both fields and expects the size message, which pins the
// order of the checks.
TEST(HostLocalAdapterValidateTest, RefusesBadRecordsInOrder) {
  FakeLocalHost host;
  struct Case {
    const char* label;
    std::function<void(LocalAdapterV1&)> damage;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"size", [](LocalAdapterV1& r) { r.struct_size = 63; }, "local adapter has the wrong structure size"},
      {"size before version",
       [](LocalAdapterV1& r) {
         r.struct_size = 104;
         r.abi_version = 2;
       },
       "local adapter has the wrong structure size"},
      {"version", [](LocalAdapterV1& r) { r.abi_version = 0; }, "local adapter has an unsupported ABI version"},
      {"read", [](LocalAdapterV1& r) { r.read = nullptr; }, "local adapter is missing a required callback"},
      {"list", [](LocalAdapterV1& r) { r.list = nullptr; }, "local adapter is missing a required callback"},
      {"commit", [](LocalAdapterV1& r) { r.commit = nullptr; }, "local adapter is missing a required callback"},
      {"close", [](LocalAdapterV1& r) { r.close = nullptr; }, "local adapter is missing a required callback"},
      {"counters", [](LocalAdapterV1& r) { r.counters = nullptr; }, "local adapter is missing a required callback"},
      {"destroy", [](LocalAdapterV1& r) { r.destroy = nullptr; }, "local adapter is missing a required callback"},
  };
  for (const Case& c : cases) {
    // Each case damages a fresh record, so one case's damage can't hide another's.
    LocalAdapterV1 record = host.record();
    c.damage(record);
    EXPECT_THAT(host_local_adapter_validate(&record), FailsWith(ErrorKind::ContractViolation, c.message))
        << c.label;
  }
  EXPECT_THAT(host_local_adapter_validate(nullptr),
              FailsWith(ErrorKind::ContractViolation, "local adapter is null"));
  const LocalAdapterV1 good = host.record();
  EXPECT_THAT(host_local_adapter_validate(&good), IsOk());
  // Validation looks at the record only and must not invoke a callback.
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(HostLocalAdapterTest, ForwardsGroupsReadsAndListings) {
  const std::vector<LocalOperation> ops = {
      LocalOperation::put(name_of("branch/a"), base::to_bytes("one")),
      LocalOperation::append(name_of("branch/a"), base::to_bytes("two")),
      LocalOperation::put(name_of("branch/b/c"), {}),
      LocalOperation::erase(name_of("vfs/x")),
  };
  EXPECT_EQ(adapter().commit(group_of("branch-op-1"), ops), base::Result<bool>(true));

  // Asserted rather than expected, because the lines below index into operations.
  ASSERT_EQ(host_.operation_count, 4u);
  EXPECT_EQ(host_.operations[0].kind, 1u);
  EXPECT_EQ(host_.operations[1].kind, 2u);
  EXPECT_EQ(host_.operations[3].kind, 3u);
  for (const SeenOperation& op : host_.operations) EXPECT_EQ(op.reserved, 0u);
  EXPECT_EQ(host_.operations[0].name, "branch/a");
  EXPECT_EQ(host_.operations[1].value, "two");
  // An erase reaches the host with a null value pointer, not merely an empty value.
  EXPECT_TRUE(host_.operations[3].value_null);

  EXPECT_EQ(adapter().read(name_of("branch/a")), base::Result<base::Bytes>(base::to_bytes("onetwo")));
  // A stored empty value is a successful read, unlike the missing name that follows.
  EXPECT_EQ(adapter().read(name_of("branch/b/c")), base::Result<base::Bytes>(base::Bytes{}));
  EXPECT_THAT(adapter().read(name_of("branch/zz")),
              FailsWith(ErrorKind::Missing, "host local adapter returned missing"));

  QV_ASSERT_OK_AND_ASSIGN(auto names, adapter().list(local_prefix_of("branch/")));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].text(), "branch/a");
  EXPECT_EQ(names[1].text(), "branch/b/c");

  // The same group again is answered from the host's receipts.
  EXPECT_EQ(adapter().commit(group_of("branch-op-1"), ops), base::Result<bool>(false));
}

// operation_count moves from its initial 99 to 0, which proves that the adapter didn't answer an
// empty group on its own.
TEST_F(HostLocalAdapterTest, EmptyGroupReachesTheHost) {
  EXPECT_EQ(adapter().commit(group_of("g1"), {}), base::Result<bool>(true));
  EXPECT_EQ(host_.operation_count, 0u);
}

// The fake returns 0 for both no emission and two, so the refusal has to come from the adapter's
// own count.
TEST_F(HostLocalAdapterTest, ReadMustEmitExactlyOneValue) {
  for (const auto& emitted : {std::vector<std::string>{}, std::vector<std::string>{"x", "y"}}) {
    host_.emitted = emitted;
    EXPECT_THAT(adapter().read(name_of("branch/a")),
                FailsWith(ErrorKind::ContractViolation,
                          "host local read callback must emit exactly one value"));
  }
}

TEST_F(HostLocalAdapterTest, ListOutputIsChecked) {
  struct Case {
    std::string prefix;
    std::vector<std::string> emitted;
    const char* message;  // nullptr: accepted
  };
  // One message covers a descending name, a duplicate and a name outside the prefix. "vfsx" sorts
  // after "vfs/a" but lacks the slash, so it fails on the prefix alone.
  const char* kOrder = "host local list must emit matching names in strict lexical order";
  // Some cases also pin the order of the checks. After "b", the name "a//b" is both malformed and
  // out of order, and the malformed name is what gets reported. Bytes that are valid UTF-8 but not
  // ASCII fail as an invalid name, while a stray 0xff fails earlier as non-UTF-8.
  const std::vector<Case> cases = {
      {"", {"a/b", "a/b/c", "a/c"}, nullptr},
      {"", {"b", "a"}, kOrder},
      {"", {"a", "a"}, kOrder},
      {"vfs/", {"branch/x"}, kOrder},
      {"vfs/", {"vfs/a", "vfsx"}, kOrder},
      {"", {"b", "a//b"}, "host local list emitted an invalid local_name: local name must be a relative portable path"},
      {"", {""}, "host local list emitted an invalid local_name: local name must contain between 1 and 1024 ASCII bytes"},
      {"", {std::string(1025, 'a')}, "host local list emitted an invalid local_name: local name must contain between 1 and 1024 ASCII bytes"},
      {"", {"caf\xc3\xa9"}, "host local list emitted an invalid local_name: local name must be a relative portable path"},
      {"", {"a", "\xff"}, "host local list emitted a non-UTF-8 name"},
      {"", {"\xc0\xae"}, "host local list emitted a non-UTF-8 name"},  // overlong "."
  };
  for (const Case& c : cases) {
    host_.emitted = c.emitted;
    auto listed = adapter().list(local_prefix_of(c.prefix));
    if (c.message == nullptr) {
      EXPECT_THAT(listed, IsOk());
    } else {
      EXPECT_THAT(listed, FailsWith(ErrorKind::ContractViolation, c.message)) << c.emitted.back();
    }
  }
}

// The host also returns 4, yet the bad emission is what gets reported. The first 18 answers the
// null emission; the other two refuse names that would have been accepted on their own.
TEST_F(HostLocalAdapterTest, NullEmissionWinsOverHostCodeAndRefusesLaterEmits) {
  host_.emitted = std::vector<std::string>{"branch/a", "branch/b"};
  host_.emit_null = true;
  host_.code = 4;
  EXPECT_THAT(adapter().list(local_prefix_of("")),
              FailsWith(ErrorKind::ContractViolation,
                        "host adapter emission data is null for a nonempty slice"));
  EXPECT_THAT(host_.emit_answers, ElementsAre(18u, 18u, 18u));
}

// Calls the emit function directly. Null data is fine when the length is 0 and yields one empty
// value, whereas a null context is answered with 18.
TEST_F(HostLocalAdapterTest, EmptyEmissionWithNullPointerIsAccepted) {
  HostEmission emission(kLocalEmitNullData);
  EXPECT_EQ(host_emit(&emission, nullptr, 0), 0u);
  EXPECT_EQ(host_emit(nullptr, nullptr, 0), 18u);
  ASSERT_EQ(emission.values.size(), 1u);
  EXPECT_TRUE(emission.values[0].empty());
}

TEST_F(HostLocalAdapterTest, HostErrorsAreDecoded) {
  // The three bytes encode a surrogate code point, which UTF-8 forbids.
  static const std::string kNotUtf8 = "bad \xed\xa0\x80 surrogate";
  struct Case {
    const char* label;
    std::uint32_t code;
    std::string message;
    std::function<void(HostErrorV1&)> tamper;
    ErrorKind kind;
    std::string expected;
  };
  // The two cases with code 0 show that the record's header is checked on success too. The store
  // is empty, so those reads emit nothing, and the header error still comes ahead of the complaint
  // about the number of values.
  const std::vector<Case> cases = {
      {"size on success", 0, "", [](HostErrorV1& e) { e.struct_size = 0; }, ErrorKind::ContractViolation,
       "host adapter error has the wrong structure size"},
      {"version on success", 0, "", [](HostErrorV1& e) { e.abi_version = 2; }, ErrorKind::ContractViolation,
       "host adapter error has an unsupported ABI version"},
      {"unknown 25", 25, "", nullptr, ErrorKind::ContractViolation, "host adapter returned an unknown error code"},
      {"unknown 22", 22, "", nullptr, ErrorKind::ContractViolation, "host adapter returned an unknown error code"},
      {"bucket_not_found", 24, "", nullptr, ErrorKind::BucketNotFound, "host local adapter returned bucket_not_found"},
      {"full", 3, "", nullptr, ErrorKind::StorageFull, "host local adapter returned storage_full"},
      {"host message", 4, "disk went away", nullptr, ErrorKind::StorageUnavailable, "disk went away"},
      {"18 is contract_violation", 18, "", nullptr, ErrorKind::ContractViolation,
       "host local adapter returned contract_violation"},
      {"null message", 5, "", [](HostErrorV1& e) { e.message_len = 3; }, ErrorKind::ContractViolation,
       "host adapter error message data is null for a nonempty slice"},
      {"non-UTF-8 message", 5, kNotUtf8, nullptr, ErrorKind::ContractViolation,
       "host adapter error message is not UTF-8"},
  };
  // All three knobs are replaced on every pass, so nothing carries over from the case before. The
  // forced code also replaces the 2 that the empty store would give.
  for (const Case& c : cases) {
    host_.code = c.code;
    host_.message = c.message;
    host_.tamper = c.tamper;
    EXPECT_THAT(adapter().read(name_of("branch/a")), FailsWith(c.kind, c.expected)) << c.label;
  }
}

TEST_F(HostLocalAdapterTest, SqliteCodeCarriesItsDetail) {
  host_.code = 20;
  // An extended SQLite code holds the primary one in its low byte: 2067 is 8 * 256 + 19.
  host_.tamper = [](HostErrorV1& e) {
    e.sqlite_primary = 19;
    e.sqlite_extended = 2067;
  };
  auto result = adapter().commit(group_of("g"), {});
  EXPECT_THAT(result, FailsWith(ErrorKind::Sqlite, "host local adapter returned sqlite_error"));
  EXPECT_EQ(result.error().detail, base::ErrorDetail(base::SqliteDetail{19, 2067}));

  // Other codes ignore the SQLite fields.
  host_.code = 1;
  // tamper is still installed and fills both SQLite fields again, so the missing detail is due to
  // the code alone.
  auto other = adapter().commit(group_of("g"), {});
  EXPECT_EQ(other.error().detail, base::ErrorDetail(base::NoDetail{}));
}

TEST_F(HostLocalAdapterTest, AppliedFlagMustBeZeroOrOne) {
  const char* kMessage = "host local commit callback returned an invalid applied flag";
  // The callback succeeds without touching the flag, and the adapter must notice that instead of
  // reporting a stale answer.
  host_.leave_applied = true;
  EXPECT_THAT(adapter().commit(group_of("g1"), {}), FailsWith(ErrorKind::ContractViolation, kMessage));
  host_.leave_applied = false;
  host_.applied = 2;
  EXPECT_THAT(adapter().commit(group_of("g2"), {}), FailsWith(ErrorKind::ContractViolation, kMessage));
  // A host error wins over the flag check.
  host_.code = 6;
  // applied is still 2 here, so both errors are present and the host's code is the one reported.
  EXPECT_THAT(adapter().commit(group_of("g3"), {}),
              FailsWith(ErrorKind::Conflict, "host local adapter returned conflict"));
}

// The second close succeeds without reaching the host, and the release at the end doesn't close
// again, hence the single "close" in calls.
TEST_F(HostLocalAdapterTest, CloseCallsTheHostOnceEvenWhenItFails) {
  host_.code = 4;
  EXPECT_THAT(adapter().close(),
              FailsWith(ErrorKind::StorageUnavailable, "host local adapter returned storage_unavailable"));
  // With the forced code gone, the refused read further down comes from the fake's closed state.
  host_.code.reset();
  EXPECT_THAT(adapter().close(), IsOk());
  // Still forwarded after close; the host refuses.
  EXPECT_THAT(adapter().read(name_of("branch/a")),
              FailsWith(ErrorKind::StorageUnavailable, "host local adapter returned storage_unavailable"));
  adapter_.reset();
  EXPECT_THAT(host_.calls, ElementsAre("close", "read", "destroy"));
}

TEST_F(HostLocalAdapterTest, ReleaseClosesThenDestroys) {
  // Called only to create the adapter; without it there would be nothing to release.
  adapter();
  host_.code = 4;  // a failing close is dropped on release
  adapter_.reset();
  EXPECT_THAT(host_.calls, ElementsAre("close", "destroy"));
}

// The fake writes 0 into struct_size on its way out, and the counters are still accepted.
TEST_F(HostLocalAdapterTest, CountersArePrefilledAndTakenAsWritten) {
  const LocalCounterSnapshot counters = adapter().counters();
  EXPECT_EQ(host_.counters_seen.struct_size, 104u);
  EXPECT_EQ(host_.counters_seen.abi_version, 1u);
  for (std::uint64_t slot : host_.counters_seen.counters) EXPECT_EQ(slot, 0u);
  // The first and the last slot, 100 + 0 and 100 + 11, anchor the mapping at both ends.
  EXPECT_EQ(counters.reads, 100u);
  EXPECT_EQ(counters.compaction_bytes_reclaimed, 111u);
}

// Takes the read, list and commit calls down failure paths: a missing name, names out of order,
// and an applied flag left unwritten. Counters and close then run normally.
TEST_F(HostLocalAdapterTest, DepthIsRaisedInsideEveryCallbackAndRestoredOnEveryPath) {
  ASSERT_EQ(storage_callback_depth(), 0u);
  EXPECT_THAT(adapter().read(name_of("branch/missing")), FailsWith(ErrorKind::Missing,
                                                                   "host local adapter returned missing"));
  host_.emitted = std::vector<std::string>{"b", "a"};
  EXPECT_FALSE(adapter().list(local_prefix_of("")));
  host_.emitted.reset();
  host_.leave_applied = true;
  EXPECT_FALSE(adapter().commit(group_of("g"), {}));
  adapter().counters();
  EXPECT_THAT(adapter().close(), IsOk());
  EXPECT_EQ(storage_callback_depth(), 0u);

  // A host that unwinds out of its callback still leaves the depth where it was.
  host_.throw_inside = true;
  // The host's exception passes through the adapter to the caller unchanged.
  EXPECT_THROW((void)adapter().read(name_of("branch/a")), std::runtime_error);
  EXPECT_EQ(storage_callback_depth(), 0u);
  host_.throw_inside = false;

  adapter_.reset();
  EXPECT_EQ(storage_callback_depth(), 0u);
  // The second "read" is the one that threw. No second "close" appears, because the adapter was
  // closed before its release.
  EXPECT_THAT(host_.calls, ElementsAre("read", "list", "commit", "counters", "close", "read", "destroy"));
  for (std::uint32_t depth : host_.depths) EXPECT_EQ(depth, 1u);
}

TEST(HostErrorDecodeTest, EveryTableCodeMapsToItsKind) {
  const std::vector<std::pair<std::uint32_t, ErrorKind>> table = {
      {1, ErrorKind::InternalFailure},        {2, ErrorKind::Missing},
      {3, ErrorKind::StorageFull},            {4, ErrorKind::StorageUnavailable},
      {5, ErrorKind::Integrity},              {6, ErrorKind::Conflict},
      {7, ErrorKind::Unavailable},            {8, ErrorKind::FormatVersionUnsupported},
      {9, ErrorKind::KeyRequired},            {10, ErrorKind::WrongKeyOrCorrupt},
      {11, ErrorKind::RemoteReadRequired},    {12, ErrorKind::ReadOnlyRevision},
      {13, ErrorKind::HistoryRetired},        {14, ErrorKind::SyncDeferred},
      {15, ErrorKind::WriteCapacityExceeded}, {16, ErrorKind::BudgetRefused},
      {17, ErrorKind::IdentityRefused},       {18, ErrorKind::ContractViolation},
      {19, ErrorKind::IdentityCollision},     {20, ErrorKind::Sqlite},
      {21, ErrorKind::ExecutionEngine},       {23, ErrorKind::StorageUnsupported},
      {24, ErrorKind::BucketNotFound},
  };
  for (const auto& [code, kind] : table) {
    HostErrorV1 record;
    prefill_host_error(record);
    // With no message in the record, the text is built from the name of the error kind.
    const std::string expected =
        std::string("host local adapter returned ") + std::string(base::error_kind_name(kind));
    EXPECT_THAT(host_adapter_error_decode(code, record), FailsWith(kind, expected)) << code;
  }
  // 22 is a gap inside the table, 25 and 26 lie just past its end, and the last is the largest
  // 32-bit code.
  for (std::uint32_t code : {22u, 25u, 26u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(host_code_kind(code)) << code;
  }
  HostErrorV1 record;
  prefill_host_error(record);
  EXPECT_THAT(host_adapter_error_decode(0, record), IsOk());
}

}  // namespace
}  // namespace quorvel::storage
