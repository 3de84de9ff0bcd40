// The public header's error-code constants against the library's own table of
// error kinds: every kind has exactly one QUORVEL_ERROR_<NAME>_V1, named after the
// kind's text name, whose value is the code the library reports for that kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quorvel/runtime_abi.h"

namespace quorvel::runtime_abi {
namespace {

using base::ErrorKind;

struct PublicCode {
  std::string_view name;  // NAME of QUORVEL_ERROR_<NAME>_V1
  std::uint32_t code;
};

#define QV_PUBLIC_CODE(NAME) PublicCode{#NAME, QUORVEL_ERROR_##NAME##_V1}
constexpr PublicCode kPublicCodes[] = {
    QV_PUBLIC_CODE(INTERNAL_FAILURE),
    QV_PUBLIC_CODE(MISSING),
    QV_PUBLIC_CODE(STORAGE_FULL),
    QV_PUBLIC_CODE(STORAGE_UNAVAILABLE),
    QV_PUBLIC_CODE(INTEGRITY_ERROR),
    QV_PUBLIC_CODE(CONFLICT),
    QV_PUBLIC_CODE(UNAVAILABLE),
    QV_PUBLIC_CODE(FORMAT_VERSION_UNSUPPORTED),
    QV_PUBLIC_CODE(KEY_REQUIRED),
    QV_PUBLIC_CODE(WRONG_KEY_OR_CORRUPT),
    QV_PUBLIC_CODE(REMOTE_READ_REQUIRED),
    QV_PUBLIC_CODE(READ_ONLY_REVISION),
    QV_PUBLIC_CODE(HISTORY_RETIRED),
    QV_PUBLIC_CODE(SYNC_DEFERRED),
    QV_PUBLIC_CODE(WRITE_CAPACITY_EXCEEDED),
    QV_PUBLIC_CODE(BUDGET_REFUSED),
    QV_PUBLIC_CODE(IDENTITY_REFUSED),
    QV_PUBLIC_CODE(CONTRACT_VIOLATION),
    QV_PUBLIC_CODE(IDENTITY_COLLISION),
    QV_PUBLIC_CODE(SQLITE_ERROR),
    QV_PUBLIC_CODE(REPLAY_MISMATCH),
    QV_PUBLIC_CODE(EXECUTION_ENGINE_ERROR),
    QV_PUBLIC_CODE(STORAGE_UNSUPPORTED),
    QV_PUBLIC_CODE(BUCKET_NOT_FOUND),
    QV_PUBLIC_CODE(INVALID_ARGUMENT),
};
#undef QV_PUBLIC_CODE

constexpr ErrorKind kKinds[] = {
#define QV_KIND(constant, text, code) ErrorKind::constant,
    QV_ERROR_KINDS(QV_KIND)
#undef QV_KIND
};

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

TEST(ErrorCodeConstantsTest, EveryKindHasOneConstantWithItsNameAndCode) {
  // As many constants as kinds, and every kind finds its own (kind names differ),
  // so no constant is left over either.
  ASSERT_EQ(std::size(kPublicCodes), std::size(kKinds));
  for (const ErrorKind kind : kKinds) {
    const std::string name = upper(base::error_kind_name(kind));
    const auto found = std::find_if(std::begin(kPublicCodes), std::end(kPublicCodes),
                                    [&](const PublicCode& c) { return c.name == name; });
    ASSERT_NE(found, std::end(kPublicCodes)) << "no QUORVEL_ERROR_" << name << "_V1";
    EXPECT_EQ(found->code, base::error_kind_code(kind)) << "QUORVEL_ERROR_" << name << "_V1";
  }
}

}  // namespace
}  // namespace quorvel::runtime_abi
