// The identifiers behind a list of asset URIs, shared by the methods that take "uris".
#pragma once

#include <string>
#include <vector>

#include "library/asset_identity.h"

namespace dd::library {

// localIdentifierFromUri of each URI, in order with duplicates.
inline std::vector<std::string> identifiersForUris(const std::vector<std::string>& uris) {
  std::vector<std::string> identifiers;
  identifiers.reserve(uris.size());
  for (const auto& uri : uris) identifiers.push_back(localIdentifierFromUri(uri));
  return identifiers;
}

}  // namespace dd::library
