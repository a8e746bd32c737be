/*
 * Resolves both calls at once with fixed answers, reading none of their options and asking nothing
 * of any library.
 */
#include "library/classification.h"

#include <cstdint>

namespace dd::library {

using bridge::Json;

void classify(const bridge::CallPtr& call) {
  call->resolve(Json{{"score", 0.0}, {"sensitive", false}});
}

void analyzePhotos(const bridge::CallPtr& call) {
  call->resolve(Json{{"items", Json::array()}, {"cached", std::int64_t{0}}, {"unsupported", true}});
}

}  // namespace dd::library
