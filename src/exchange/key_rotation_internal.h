// Helpers shared by the key-rotation sources (key_rotation.cpp,
// key_rotation_genesis.cpp, key_rotation_target.cpp); not part of the exchange's
// interface. Same threading as key_rotation.h: the caller's thread holds the context.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "base/result.h"
#include "exchange/key_rotation.h"
#include "transfer/immutable_write_pool.h"

namespace quorvel::exchange::rotation_detail {

// An upload source over objects already in memory, drawn in order.
class QueuedObjects final : public transfer::UploadSource {
 public:
  explicit QueuedObjects(std::vector<transfer::UploadObject> objects)
      : objects_(std::move(objects)) {}

  base::Result<std::optional<transfer::UploadObject>> next() override {
    if (cursor_ == objects_.size()) return std::optional<transfer::UploadObject>();
    return std::optional<transfer::UploadObject>(std::move(objects_[cursor_++]));
  }

 private:
  std::vector<transfer::UploadObject> objects_;
  std::size_t cursor_ = 0;
};

// One upload run of the source's objects into the target with the context's write
// executor. A put that conflicts with a stored object fails the run with
// contract_violation "key-rotation target holds objects of another rotation: <key>".
base::Result<> upload_to_target(KeyRotationContext& context, transfer::UploadSource& objects);

}  // namespace quorvel::exchange::rotation_detail
