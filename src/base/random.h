// Random bytes from the kernel, and the random identifiers made of them.
#pragma once

#include <span>
#include <string>

#include "base/result.h"

namespace dd::base {

// Fills `bytes` from the kernel's random source (getrandom(2), which waits only until the pool
// is first seeded). The errno of getrandom when the kernel refuses (no such call, a seccomp
// filter): callers that hand out secrets must not go on with anything weaker.
Status fillRandom(std::span<unsigned char> bytes);

// A new random (version 4, RFC 4122 variant) UUID as 36 upper-case characters, 8-4-4-4-12.
// Where the kernel gives no random bytes, std::random_device stands in: these name things,
// they guard nothing. Any thread.
std::string randomUuid();

// A new time-ordered (version 7, RFC 9562) UUID in the same form: the milliseconds since 1970
// first, then 74 random bits. Identifiers made one after another sort near one another, so a
// large run of them goes into an index as appends rather than as writes all over it. Any thread.
std::string timeOrderedUuid();

}  // namespace dd::base
