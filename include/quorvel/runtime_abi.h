/* quorvel Runtime ABI: the C functions that a host calls to open sessions, run
 * statements and synchronise with a bucket, and the records they exchange.
 *
 * Conventions: every operation returns a uint32_t status (0 for success, otherwise
 * an error code 1 to 25) and takes the caller's ErrorV1 record as its last
 * parameter. Records begin with a uint32_t structure size and a uint32_t ABI
 * version 1; each has an _init_v1 and a _size_v1 function.
 *
 * Only what is built today is declared here. */
#ifndef QUORVEL_RUNTIME_ABI_H
#define QUORVEL_RUNTIME_ABI_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QUORVEL_EXPORT __attribute__((visibility("default")))
#else
#define QUORVEL_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Returns 1, the version of the Runtime ABI. */
QUORVEL_EXPORT uint32_t quorvel_runtime_abi_version_v1(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_RUNTIME_ABI_H */
