// Whether the device's settings point to Russia.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>

#include "bridge/plugin_call.h"
#include "platform/environment.h"

namespace dd::region {

// The 26 IANA identifiers of Russia's time zones. Built once, on first use, thread-safely.
const std::unordered_set<std::string>& russiaTimeZones();

class Region {
 public:
  explicit Region(std::shared_ptr<platform::Environment> environment)
      : environment_(std::move(environment)) {}
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;

  // {"russia", "network": "", "sim": "", "tz", "country"} from the current time zone and the
  // current locale's region (upper-cased, "" when none), read afresh. Calling thread.
  void getRegion(const bridge::CallPtr& call) const;

 private:
  const std::shared_ptr<platform::Environment> environment_;
};

}  // namespace dd::region
