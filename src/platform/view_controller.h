// A screen of the user interface that the platform can present a sheet over (the
// limited-library picker). The web bridge's view controller is one.
#pragma once

namespace dd::platform {

class ViewController {
 public:
  ViewController() = default;
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;
  virtual ~ViewController() = default;
};

}  // namespace dd::platform
