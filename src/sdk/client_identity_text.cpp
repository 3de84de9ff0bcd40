// The texts of the client identity: the portable rule, trimming, and the generated
// identity with its random source.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "base/utf8.h"
#include "sdk/client_identity.h"
#include "values/domain.h"

namespace quorvel::sdk {

namespace {

// Checks and trims client identity texts and generates new ones of the form "client-" plus 32 hex
// digits. generate_client_identity gathers the random bytes, the resolved path, the host name and
// the process id, then hands them to generated_client_identity, which does the pure computation.
// That function joins the inputs into one seed, hashes it twice with different bases and XORs each
// hash with half of the random bytes. Trimming and checking are separate from generation and keep
// no state.
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
constexpr std::uint64_t kFnvFirstBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvSecondBasis = 0x84222325cbf29ce4ull;  // the first with its halves swapped

// Unsigned multiplication wraps modulo 2^64, which FNV-1a relies on. Empty input returns the basis
// unchanged.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t basis) {
  std::uint64_t hash = basis;
  for (const char c : bytes) {
    // Without the cast, a byte such as 0xC3 would be sign-extended where char is signed and would
    // flip the upper 56 bits too.
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;
  }
  return hash;
}

// Writes 16 digits with leading zeros, highest nibble first, so the width is fixed: 0x1F gives
// "000000000000001f".
void append_hex64(std::string& out, std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kDigits[(value >> shift) & 0xF]);
}

// Invalid UTF-8 sequences become U+FFFD, one per byte that starts no valid sequence.
std::string utf8_lossy(std::string_view text) {
  const base::ByteView bytes = base::as_bytes(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t length = base::utf8_sequence_length(bytes, pos);
    // Length 0 marks an invalid start; stepping one byte keeps the loop moving. The bytes 'a',
    // 0xFF, 'b' become 'a', U+FFFD, 'b', so the result can outgrow the reserved size.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
      continue;
    }
    out.append(text.substr(pos, length));
    pos += length;
  }
  return out;
}

bool is_unicode_space(std::uint32_t code_point) {
  return (code_point >= 0x09 && code_point <= 0x0D) || code_point == 0x20 || code_point == 0x85 ||
         code_point == 0xA0 || code_point == 0x1680 || (code_point >= 0x2000 && code_point <= 0x200A) ||
         code_point == 0x2028 || code_point == 0x2029 || code_point == 0x202F || code_point == 0x205F ||
         code_point == 0x3000;
}

// The code point of the valid sequence of `length` bytes at `p`.
std::uint32_t decode_code_point(const std::uint8_t* p, std::size_t length) {
  // Nothing is validated here, and any length other than 1 to 3 reads four bytes. Example: E2 80
  // 83 gives 0x2000 | 0 | 3 = U+2003, a space.
  switch (length) {
    case 1:
      return p[0];
    case 2:
      return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3:
      return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    default:
      return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  }
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

bool is_portable_identity(std::string_view text) {
  // Only success or failure matters to the caller, so an empty ValidationError is passed and the
  // result's content is dropped.
  return values::check_portable_token(text, values::kMaxClientIdBytes, values::ValidationError{}).has_value();
}

// The result is a view into the caller's buffer and must not outlive it. Text that is not valid
// UTF-8 loses only ASCII spaces, because its code points cannot be decoded reliably.
std::string_view trim_identity_text(std::string_view text) {
  const base::ByteView bytes = base::as_bytes(text);
  if (!base::is_utf8(bytes)) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
  }
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    const std::size_t length = base::utf8_sequence_length(bytes, begin);
    if (!is_unicode_space(decode_code_point(bytes.data() + begin, length))) break;
    begin += length;
  }
  std::size_t end = bytes.size();
  // For 'a' E2 80 83, end is 4 and start walks back from 3 to 1; U+2003 is a space, so end becomes
  // 1 and 'a' stops the loop. Text made only of spaces leaves begin at the end, and the result is
  // empty.
  while (end > begin) {
    // Step back over continuation bytes to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (bytes[start] & 0xC0u) == 0x80u) --start;
    if (!is_unicode_space(decode_code_point(bytes.data() + start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string generated_client_identity(std::string_view canonical_path, std::string_view host_name,
                                      std::uint64_t process_id, const std::array<std::uint8_t, 16>& random) {
  std::string seed = utf8_lossy(canonical_path);
  // The NUL separators keep the fields apart: path "ab" with host "c" and path "a" with host "bc"
  // would otherwise give the same seed.
  seed.push_back('\0');
  seed.append(host_name);
  seed.push_back('\0');
  seed += std::to_string(process_id);
  // The same path, host and process id give the same hashes, so only the random bytes tell two
  // such identities apart.
  const std::uint64_t first = fnv1a(seed, kFnvFirstBasis) ^ base::get_u64_le(random.data());
  const std::uint64_t second = fnv1a(seed, kFnvSecondBasis) ^ base::get_u64_le(random.data() + 8);
  std::string identity = "client-";
  append_hex64(identity, first);
  append_hex64(identity, second);
  return identity;
}

SdkResult<std::array<std::uint8_t, 16>> system_random_bytes() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  int last_error = 0;
  while (filled < bytes.size()) {
    // getrandom may return fewer bytes than asked, so each pass requests only the remainder.
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so EIO stands in for it.
    last_error = got < 0 ? errno : EIO;
    break;
  }
  if (filled == bytes.size()) return bytes;
  // Kernels without getrandom(2): the random device.
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // Starts over from the first byte, overwriting whatever getrandom had already delivered.
    filled = 0;
    while (filled < bytes.size()) {
      const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
      if (got > 0) {
        filled += static_cast<std::size_t>(got);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      last_error = got < 0 ? errno : EIO;
      break;
    }
    ::close(fd);
    if (filled == bytes.size()) return bytes;
  } else {
    last_error = errno;
  }
  return sdk_failure(error_code::kInternalFailure,
                     std::string("cannot read the system random source: ") + std::strerror(last_error));
}

SdkResult<std::string> generate_client_identity(platform::FileSystem& fs, const std::string& path) {
  auto random = system_random_bytes();
  if (!random) return std::unexpected(std::move(random).error());
  auto canonical = fs.real_path(path);
  // A path that cannot be resolved is not an error; the path as given goes into the seed.
  const std::string seed_path = canonical ? std::move(*canonical) : path;
  const char* host = std::getenv("HOSTNAME");
  // A missing or non-UTF-8 HOSTNAME counts as an empty host name.
  const std::string_view host_name = host != nullptr && base::is_utf8(std::string_view(host)) ? host : "";
  return generated_client_identity(seed_path, host_name, static_cast<std::uint64_t>(::getpid()), *random);
}

}  // namespace quorvel::sdk
