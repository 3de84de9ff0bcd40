// Every operation export of the Application ABI, refusing what it must refuse:
// cases generated from one table of exports (export_table_types.h). Each case checks
// the exact code, message, remediation and category; that the three buffers of
// the error record were filled and all go back with quorvel_error_release_v1;
// that the outputs hold their cleared values afterwards (or stay untouched when
// the output itself was refused); and that the same call with no error record
// fails the same way and leaves no buffer behind. Beside them: the table covers
// every export the public header declares, and a panic inside an export comes out
// as its fixed message and poisons the object it held.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/sync_point.h"
#include "export_table_types.h"
#include "export_table_rows.h"
#include "export_table_world.h"
#include "support/temp_dir.h"

namespace quorvel::application_abi::export_table {
namespace {

class ExportTable : public ::testing::TestWithParam<Probe> {
 protected:
  static void SetUpTestSuite() { open_world(); }
  static void TearDownTestSuite() { close_world(); }
};

Call prepare(const Probe& probe) {
  Call call;
  if (probe.row.kind != Kind::None) call.handle = handle_of(probe.row.kind, Role::Live);
  if (probe.row.record) call.out_size = probe.row.record->size;
  if (probe.row.defaults) probe.row.defaults(call);
  probe.change(call);
  return call;
}

bool all_garbage(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i)
    if (bytes[i] != kGarbage) return false;
  return true;
}

bool all_zero(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

// Whether output `slot` holds its cleared value.
bool cleared(const ExportRow& row, const Outputs& out, unsigned slot) {
  switch (slot) {
    case kHandleSlot: return out.handle == 0;
    case kCountSlot: return out.count == 0;
    case kKindSlot: return out.kind == 0;
    case kCount32Slot: return out.count32 == 0;
    case kSliceSlot: return out.slice.data == nullptr && out.slice.length == 0;
    case kBufferSlot: return all_zero(&out.buffer, sizeof out.buffer);
    case kRevisionSlot: return all_zero(out.revision.data(), out.revision.size());
    case kRecordSlot: {
      std::array<std::uint8_t, 512> expected;
      expected.fill(kGarbage);
      row.record->clear(expected.data());
      return std::memcmp(expected.data(), out.record.data(), row.record->size) == 0;
    }
  }
  return false;
}

bool untouched(const Outputs& out, unsigned slot) {
  switch (slot) {
    case kHandleSlot: return out.handle == kGarbage64;
    case kCountSlot: return out.count == kGarbage64;
    case kKindSlot: return out.kind == kGarbage32;
    case kCount32Slot: return out.count32 == kGarbage32;
    case kSliceSlot: return out.slice.length == kGarbage64;
    case kBufferSlot: return out.buffer.token == kGarbage64;
    case kRevisionSlot: return all_garbage(out.revision.data(), out.revision.size());
    case kRecordSlot: return all_garbage(out.record.data(), out.record.size());
  }
  return false;
}

TEST_P(ExportTable, RefusesWithItsErrorAndLeavesClearedOutputs) {
  const Probe& probe = GetParam();
  const std::size_t buffers_before = test::registered_buffers();

  // A record with stale header words: the export resets it before anything else.
  QuorvelErrorV1 error;
  quorvel_error_init_v1(&error);
  error.category = 9;
  error.reserved0 = 5;
  error.reserved1 = 7;
  Call call = prepare(probe);
  ASSERT_EQ(probe.row.invoke(call, &error), 1u) << "the call succeeded";
  EXPECT_NE(error.code.token, 0u);
  EXPECT_NE(error.message.token, 0u);
  EXPECT_NE(error.remediation.token, 0u);
  EXPECT_EQ(test::take_error(error), probe.expected);
  EXPECT_TRUE(test::is_reset(error));

  for (std::size_t i = 0; i < probe.row.outputs.size(); ++i) {
    const unsigned slot = probe.row.outputs[i];
    if (call.null_out[i]) continue;
    if (probe.untouched & slot)
      EXPECT_TRUE(untouched(call.out, slot)) << "output " << i << " was written";
    else
      EXPECT_TRUE(cleared(probe.row, call.out, slot)) << "output " << i << " is not cleared";
  }

  Call again = prepare(probe);
  EXPECT_EQ(probe.row.invoke(again, nullptr), 1u);
  EXPECT_EQ(test::registered_buffers(), buffers_before);
  // A refused call touches no file: the path the opens are given (also cut short at
  // a NUL byte) never comes into existence.
  EXPECT_FALSE(std::filesystem::exists(world_unused_path())) << "a refused call created " << world_unused_path();
}

INSTANTIATE_TEST_SUITE_P(Exports, ExportTable, ::testing::ValuesIn(generate_probes()),
                         [](const ::testing::TestParamInfo<Probe>& info) { return info.param.name; });

// The names of the public header's exports that take a QuorvelErrorV1.
std::set<std::string> declared_exports() {
  std::ifstream header(QV_SOURCE_DIR "/include/quorvel/application_abi_v1.h");
  std::stringstream text;
  text << header.rdbuf();
  const std::string source = text.str();
  std::set<std::string> names;
  const std::regex declaration(R"(QUORVEL_EXPORT\s+uint32_t\s+(quorvel_\w+_v1)\s*\(([^;]*)\);)");
  for (auto it = std::sregex_iterator(source.begin(), source.end(), declaration); it != std::sregex_iterator(); ++it)
    if ((*it)[2].str().find("QuorvelErrorV1*") != std::string::npos) names.insert((*it)[1].str());
  names.erase("quorvel_error_release_v1");  // takes the record it releases, not an error record
  return names;
}

TEST(ExportTableCoverage, EveryExportOfTheHeaderHasARow) {
  std::set<std::string> rows;
  for (const ExportRow& row : export_rows()) rows.insert(row.name);
  const std::set<std::string> declared = declared_exports();
  ASSERT_GT(declared.size(), 60u);
  for (const std::string& name : declared) EXPECT_TRUE(rows.count(name) == 1) << name << " has no row in the table";
  for (const std::string& name : rows) EXPECT_TRUE(declared.count(name) == 1) << name << " is not declared";
}

// A panic inside the SDK open, raised on the calling thread while the Remote's
// entry is locked: the export reports the fixed message, registers nothing, and
// the Remote's poisoned lock is reported by the next call on it; the Remote still
// closes and releases, so the caller can always give it back.
TEST(ExportTablePanic, PanicInsideAnOpenIsReportedAndPoisonsTheRemote) {
  ::quorvel::testing::TempDir dir;
  const std::string bucket = dir.path() + "/bucket";
  const std::string path = dir.path() + "/database";
  QuorvelErrorV1 error;
  std::uint64_t remote = 0;
  ASSERT_EQ(quorvel_remote_from_directory_v1(bucket.c_str(), bucket.size(),
                                             nullptr, &remote, &error),
            0u);

  base::SyncPoints& points = base::SyncPoints::instance();
  points.set_callback("open_database:identity-resolved", [] { throw std::runtime_error("injected"); });
  points.enable();
  std::uint64_t database = kGarbage64;
  const std::uint32_t result =
      quorvel_open_v1(reinterpret_cast<const std::uint8_t*>(path.data()), path.size(), remote, nullptr, &database, &error);
  points.reset();
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(database, 0u);
  EXPECT_EQ(test::take_error(error), test::internal_failure_texts("panic crossed the quorvel Application ABI boundary"));

  QuorvelRemoteStatusV1 status;
  EXPECT_EQ(quorvel_remote_status_v1(remote, &status, sizeof status, &error), 1u);
  EXPECT_EQ(test::take_error(error), test::internal_failure_texts("remote lock is poisoned"));
  EXPECT_EQ(quorvel_remote_close_v1(remote, &error), 0u) << test::take_error(error);
  EXPECT_EQ(quorvel_remote_release_v1(remote, &error), 0u) << test::take_error(error);
}

}  // namespace
}  // namespace quorvel::application_abi::export_table
