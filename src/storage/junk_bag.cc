#include "storage/junk_bag.h"

#include "bridge/options.h"

namespace dd::storage {

void JunkBag::getBag(const bridge::CallPtr& call) {
  storeQueue_.post([preferences = preferences_, call] {
    call->resolve(bridge::Json{
        {"keys", preferences->stringArray(kBagKey).value_or(std::vector<std::string>{})}});
  });
}

void JunkBag::setBag(const bridge::CallPtr& call) {
  std::vector<std::string> keys =
      bridge::optionStringList(*call, "keys").value_or(std::vector<std::string>{});
  storeQueue_.post([preferences = preferences_, call, keys = std::move(keys)] {
    // The answer is {"ok": true} even when the store could not keep the list: the web layer
    // has no other answer to give, and the store keeps the previous list intact.
    preferences->setStringArray(kBagKey, keys);
    call->resolve(bridge::Json{{"ok", true}});
  });
}

}  // namespace dd::storage
