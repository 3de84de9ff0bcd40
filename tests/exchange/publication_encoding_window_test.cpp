// The encoding window when memory runs out on an encoder: the failure reaches the
// drawing thread as the exception it was, every encoder is joined, and the drawing
// thread never waits for a result no encoder will deliver.
#include "exchange/publication_encoding_window.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "support/allocation_faults.h"
#include "support/child_process.h"
#include "support/watchdog.h"
#include "values/bucket_keys.h"

namespace quorvel::exchange {
namespace {

constexpr std::size_t kWindowPositions = 24;

base::Result<transfer::UploadObject> encode_position(std::size_t position) {
  const base::Bytes bytes = base::to_bytes("encoded position " + std::to_string(position) + " of the window");
  return transfer::UploadObject{
      values::bucket_object_key(values::BucketObjectKind::Piece, values::digest_of_bytes(bytes)), bytes};
}

// Draws the whole window while the Nth allocation of the encoders fails, for
// N = 1, 2, ... until one never fires: each draw hands out every position in
// order, or ends in the std::bad_alloc an encoder met.
std::string sweep_encoder_allocations() {
  const quorvel::testing::Watchdog watchdog(std::chrono::seconds(30), "the drawing thread");
  for (std::uint64_t nth = 1; nth < 10'000; ++nth) {
    std::size_t drawn = 0;
    bool threw = false;
    bool fired = false;
    {
      PieceEncodingWindow window(kWindowPositions, PieceEncoding{3}, encode_position);
      quorvel::testing::FailingAllocationOnOtherThreads fault(nth);
      try {
        for (;;) {
          auto next = window.next();
          if (!next) return "allocation " + std::to_string(nth) + ": an error result: " + next.error().message;
          if (!*next) break;
          if (!((*next)->bytes == encode_position(drawn)->bytes)) return "allocation " + std::to_string(nth) + ": out of order";
          ++drawn;
        }
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      fired = fault.fired();
    }
    if (!threw && drawn != kWindowPositions) return "allocation " + std::to_string(nth) + ": positions missing";
    if (threw && !fired) return "allocation " + std::to_string(nth) + ": threw without a failed allocation";
    if (!fired) return {};
  }
  return "the encoders never stopped allocating";
}

TEST(PieceEncodingWindowTest, AnEncoderOutOfMemoryEndsTheDrawWithThatFailure) {
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "needs the failing test allocator";
  EXPECT_EQ(quorvel::testing::run_in_child(sweep_encoder_allocations), "");
}

}  // namespace
}  // namespace quorvel::exchange
