// A sample of the seed sweep (the whole sweep is `make stress`): the stress scenario under a
// few hundred scheduler seeds, in shards that ctest runs in parallel. Each seed runs twice in
// forked processes; a failure names the seed and the command that reproduces it.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/stress_scenario.h"

namespace zan::test {
namespace {

constexpr std::uint64_t kSeedsPerShard = 30;
constexpr int kShards = 8;

class StressSample : public ::testing::TestWithParam<int> {};

TEST_P(StressSample, EverySeedAccountsForItsBytesAndRepeatsItsTrace) {
    const std::uint64_t first = 1 + GetParam() * kSeedsPerShard;
    for (std::uint64_t seed = first; seed < first + kSeedsPerShard; ++seed) {
        StressResult r = checkStressSeed(seed);
        if (r.ok()) continue;
        std::string problems;
        for (const std::string& p : r.problems) problems += "\n  " + p;
        ADD_FAILURE() << "seed " << seed << ":" << problems
                      << "\n  reproduce: build/tests/zan_stress --seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, StressSample, ::testing::Range(0, kShards));

}  // namespace
}  // namespace zan::test
