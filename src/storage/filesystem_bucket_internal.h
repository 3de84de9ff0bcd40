// Pieces shared by the source files of the filesystem bucket store: the translation
// of I/O errors, the blocking file lock and the fixed names of cells and cell locks.
// Pure helpers; any thread may call them.
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/env.h"

namespace quorvel::storage {

inline constexpr std::string_view kHeadCellName = "head";
inline constexpr std::string_view kFloorCellName = "floor";
inline constexpr std::string_view kHeadLockName = "head.lock";
inline constexpr std::string_view kFloorLockName = "floor.lock";

// The one translation of a file system error of this store: kind unavailable,
// "bucket filesystem <label> failed: <system text>".
base::RuntimeError bucket_io_error(std::string_view label, const platform::IoError& error);

// Takes the exclusive flock of an open file, waiting for other holders.
platform::IoResult<> lock_file_blocking(platform::File& file);

}  // namespace quorvel::storage
