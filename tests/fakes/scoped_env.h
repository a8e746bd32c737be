// One environment variable set (or unset) for the life of the object. The tests of a binary
// share one process environment, so each puts back what it found.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace dd::testing {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it when `value` is empty (std::nullopt).
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  // Puts back the value found at construction, or unsets the variable if there was none.
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
    // The C library reads TZ once and caches the zone; localtime_r and friends see a change
    // only after tzset().
    if (name_ == "TZ") tzset();
  }

  const std::string name_;
  std::optional<std::string> old_;
};

}  // namespace dd::testing
