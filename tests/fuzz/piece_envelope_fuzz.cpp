// Opens arbitrary envelope bytes as a piece, without a key and with one. The first
// input byte picks the expected piece (the zero page or a fixed table-like page);
// the rest is the envelope. Opening must never crash, and whatever it accepts must
// be exactly 65,536 bytes whose digest is the expected one.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "values/piece_codec.h"

namespace {

using quorvel::base::Bytes;
using quorvel::base::ByteView;
namespace values = quorvel::values;

Bytes table_page() {
  Bytes page(values::kPieceSize, 0);
  for (std::size_t i = 100; i < page.size() / 2; ++i) page[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 7));
  return page;
}

const std::array<std::string, 2>& digests() {
  static const std::array<std::string, 2> kDigests = {values::sha256_hex(Bytes(values::kPieceSize, 0)),
                                                     values::sha256_hex(table_page())};
  return kDigests;
}

// Key 00 01 02 ... 1f, the key the sealed seeds were made with.
constexpr std::array<std::uint8_t, 32> kKey = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                               11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                               22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

void check_opened(const values::WireResult<Bytes>& opened, const std::string& digest) {
  if (!opened) return;
  if (opened->size() != values::kPieceSize || values::sha256_hex(*opened) != digest) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string& digest = digests()[data[0] % 2];
  const ByteView envelope(data + 1, size - 1);
  check_opened(values::open_piece(digest, envelope, std::nullopt), digest);
  check_opened(values::open_piece(digest, envelope, values::EncryptionKeyView(kKey)), digest);
  return 0;
}
