// Whether a run of bytes holds only characters of the standard base64 alphabet
// (A-Z a-z 0-9 + /; "=" is not one of them). The check of canonical base64 spends
// nearly all its time here on long texts (sealed recipes, statement parameters
// of bulk writes), so the scan takes 16 bytes at a time with SSE2 where the target
// has it and falls back to a table lookup per byte elsewhere and for the tail.
// Pure; any thread.
#pragma once

#include <cstddef>

namespace quorvel::values {

bool base64_alphabet_only(const unsigned char* bytes, std::size_t size);

// The per-byte form (the fallback and the tail of the vector scan), kept callable
// so tests can compare the two on the same bytes.
bool base64_alphabet_only_scalar(const unsigned char* bytes, std::size_t size);

}  // namespace quorvel::values
