// Grouping of stored hashes at library sizes up to 200,000: the time of one groups answer's
// search, and its growth fitted by Google Benchmark (it must be no worse than n log n), on a
// library as they are, on copies of one picture (goal: 100,000 within 2 s), and on a library
// whose times were all lost to one copy date.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "similarity/grouping.h"
#include "similarity/perceptual.h"

namespace {

// Hashes of a library: most pictures unrelated, one in five with a few near copies or a
// burst a minute apart, a shot every few minutes.
std::vector<dd::similarity::Candidate> library(std::size_t n) {
  std::mt19937_64 random(42);
  std::vector<dd::similarity::Candidate> out;
  out.reserve(n);
  double time = 1.6e9;
  while (out.size() < n) {
    const std::uint64_t centre = random();
    const int members = random() % 5 == 0 ? 2 + static_cast<int>(random() % 4) : 1;
    for (int m = 0; m < members && out.size() < n; ++m) {
      dd::similarity::Candidate c;
      std::uint64_t hash = centre;
      for (int f = static_cast<int>(random() % 8); f > 0; --f) hash ^= 1ULL << (random() % 64);
      c.hash = hash;
      time += 30 + static_cast<double>(random() % 600);
      c.time = time;
      out.push_back(c);
    }
  }
  return out;
}

// n copies of one small picture, taken at once: one hash, one miniature.
std::vector<dd::similarity::Candidate> copies(std::size_t n) {
  dd::similarity::Candidate c;
  c.hash = 0x3c3c5a5a0f0fa5a5ULL;
  c.miniature.resize(dd::similarity::kMiniatureSide * dd::similarity::kMiniatureSide);
  for (std::size_t i = 0; i < c.miniature.size(); ++i) c.miniature[i] = static_cast<char>(i);
  c.time = 1.6e9;
  c.sharpness = 300;
  return std::vector<dd::similarity::Candidate>(n, c);
}

// The library with every time the same, as a copy that lost them leaves it.
std::vector<dd::similarity::Candidate> oneTime(std::size_t n) {
  auto out = library(n);
  for (auto& c : out) c.time = 1.6e9;
  return out;
}

enum class Input { kLibrary, kCopies, kOneTime };

void BM_Groups(benchmark::State& state, dd::similarity::GroupKind kind, int distance,
               Input input = Input::kLibrary) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto candidates = input == Input::kCopies    ? copies(n)
                          : input == Input::kOneTime ? oneTime(n)
                                                     : library(n);
  dd::similarity::GroupRules rules;
  rules.kind = kind;
  rules.distance = distance;
  std::size_t groups = 0;
  for (auto _ : state) {
    groups = dd::similarity::findGroups(candidates, rules).size();
    benchmark::DoNotOptimize(groups);
  }
  state.counters["groups"] = static_cast<double>(groups);
  state.SetComplexityN(state.range(0));
}

// Each input at 12,500 to 200,000 candidates, and at the 100,000 the goals name; the growth
// that Google Benchmark fits is the n log n check.
const bool kRegistered = [] {
  using dd::similarity::GroupKind;
  struct Run {
    const char* name;
    GroupKind kind;
    int distance;
    Input input;
  };
  for (const Run& run : {Run{"duplicates", GroupKind::kDuplicates, 4, Input::kLibrary},
                         Run{"similar", GroupKind::kSimilar, 10, Input::kLibrary},
                         Run{"duplicates_copies", GroupKind::kDuplicates, 4, Input::kCopies},
                         Run{"similar_copies", GroupKind::kSimilar, 10, Input::kCopies},
                         Run{"similar_one_time", GroupKind::kSimilar, 10, Input::kOneTime}}) {
    benchmark::RegisterBenchmark(
        (std::string("BM_Groups/") + run.name).c_str(),
        [run](benchmark::State& state) { BM_Groups(state, run.kind, run.distance, run.input); })
        ->RangeMultiplier(2)
        ->Range(12'500, 200'000)
        ->Arg(100'000)
        ->Unit(benchmark::kMillisecond)
        ->Complexity(benchmark::oNLogN);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
