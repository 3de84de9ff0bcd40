// A local commit whose outcome is unknown, as the Application ABI reports it: the
// host applies the commit group and then loses its answer. The statement's error
// keeps its code and says that the commit may be durable and that the session must
// be reopened to learn it; the reopen shows the row once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/error_mapping.h"
#include "sdk/sdk_error.h"
#include "sdk/statement_target.h"
#include "session/host_local_adapter_fixture.h"
#include "statement_test_support.h"

namespace quorvel::sdk {
namespace {

constexpr char kLostAnswer[] = "host commit answer was lost";
constexpr char kAmbiguousMessage[] =
    "host commit answer was lost; the local commit may be durable: close and reopen the session to learn its "
    "outcome";

// The fixture's store whose next commit, once armed, applies and then fails.
struct LosingHost {
  ::quorvel::testing::TempDir root;
  TestLocalStore* store = test_local_store_new();
  bool lose_next_answer = false;

  LosingHost() = default;
  LosingHost(const LosingHost&) = delete;
  LosingHost& operator=(const LosingHost&) = delete;
  ~LosingHost() { test_local_store_free(store); }

  static LosingHost& self(void* user) { return *static_cast<LosingHost*>(user); }

  LocalAdapterV1 record() {
    LocalAdapterV1 adapter;
    test_local_store_adapter(store, &adapter);
    adapter.user_data = this;
    adapter.read = [](void* u, const uint8_t* n, uint64_t len, HostEmitV1 e, void* c, HostErrorV1* err) {
      return test_local_read(self(u).store, n, len, e, c, err);
    };
    adapter.list = [](void* u, const uint8_t* p, uint64_t len, HostEmitV1 e, void* c, HostErrorV1* err) {
      return test_local_list(self(u).store, p, len, e, c, err);
    };
    adapter.commit = [](void* u, const uint8_t* g, uint64_t glen, const LocalOperationV1* ops, uint64_t count,
                        uint32_t* applied, HostErrorV1* err) -> uint32_t {
      LosingHost& host = self(u);
      const uint32_t code = test_local_commit(host.store, g, glen, ops, count, applied, err);
      if (code != 0 || !host.lose_next_answer) return code;
      host.lose_next_answer = false;
      err->message = reinterpret_cast<const uint8_t*>(kLostAnswer);
      err->message_len = std::strlen(kLostAnswer);
      return 4;  // storage_unavailable
    };
    adapter.close = [](void* u, HostErrorV1* err) { return test_local_close(self(u).store, err); };
    adapter.counters = [](void* u, LocalCounterSnapshotV1* snapshot) { test_local_counters(self(u).store, snapshot); };
    adapter.destroy = [](void* u) { test_local_destroy(self(u).store); };
    return adapter;
  }

  // A WAL session over the store, held as the SDK holds its sessions.
  std::shared_ptr<SessionHolder> open() {
    const std::string path = root.path();
    const std::string client = "client-1";
    OpenOptionsV1 options;
    quorvel_runtime_open_options_init_v1(&options);
    options.root = reinterpret_cast<const std::uint8_t*>(path.data());
    options.root_len = path.size();
    options.client_id = reinterpret_cast<const std::uint8_t*>(client.data());
    options.client_id_len = client.size();
    options.engine_profile = 2;
    AttachmentOptionsV1 attachment;
    quorvel_runtime_attachment_options_init_v1(&attachment);
    LocalAdapterV1 adapter = record();
    std::uint64_t session = 0;
    const auto opened = call_runtime([&](ErrorV1* error) {
      return quorvel_runtime_session_open_with_local_configured_v1(&options, &attachment, &adapter, &session, error);
    });
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
    return std::make_shared<SessionHolder>(session, SessionHolder::Settings{});
  }
};

std::vector<std::vector<SdkValue>> rows_of(StatementTarget& target, std::string_view sql) {
  auto rows = target.execute(sql, {});
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message);
  if (!rows) return {};
  return rows->to_value_rows();
}

TEST(AmbiguousLocalCommitTest, TheStatementsOwnErrorSaysTheCommitMayBeDurable) {
  LosingHost host;
  {
    SessionStatementTarget target(host.open());
    ASSERT_TRUE(target.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)", {}).has_value());
    host.lose_next_answer = true;
    auto lost = target.execute("INSERT INTO t (v) VALUES ('lost answer')", {});
    ASSERT_FALSE(lost.has_value());
    EXPECT_FALSE(host.lose_next_answer);
    EXPECT_EQ(lost.error().code, 4u);
    EXPECT_EQ(lost.error().message, kAmbiguousMessage);
    // What the Application ABI makes of it: the code storage_unavailable always maps
    // to, with the message unchanged.
    const SdkError mapped = map_runtime_error(lost.error());
    EXPECT_EQ(mapped.code, error_code::kTemporarilyUnavailable);
    EXPECT_EQ(mapped.message, kAmbiguousMessage);
    // Its remediation says to reopen first: the code's usual "retry" could write it twice.
    EXPECT_EQ(mapped.remediation,
              "The commit may already be durable: close and reopen the database to learn its outcome before "
              "writing it again.");
  }
  SessionStatementTarget reopened(host.open());
  EXPECT_EQ(rows_of(reopened, "SELECT count(*) FROM t WHERE v = 'lost answer'"),
            (std::vector<std::vector<SdkValue>>{{SdkValue::integer(1)}}));
}

}  // namespace
}  // namespace quorvel::sdk
