// Debug checks for programming errors.
//
// DD_DCHECK(cond) aborts with a message when `cond` is false in builds with checks on
// (DEDODURUR_DCHECKS, on by default in every build but a plain release one). In release
// builds the condition is not evaluated and the program goes on.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace dd::base {

[[noreturn]] inline void dcheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

constexpr bool kDchecksOn =
#if defined(DEDODURUR_DCHECKS)
    true;
#else
    false;
#endif

}  // namespace dd::base

#if defined(DEDODURUR_DCHECKS)
#define DD_DCHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::dd::base::dcheckFailed(#condition, __FILE__, __LINE__))
#else
#define DD_DCHECK(condition) static_cast<void>(sizeof(static_cast<bool>(condition)))
#endif
