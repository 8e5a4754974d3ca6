// The seed sweep's runner: checks seeds of the stress scenario (tests/support/stress_scenario.h),
// each in two forked runs whose trace hashes must agree, and prints for every failing seed what
// failed and the command that reproduces it.
//
//   zan_stress --seed N                  one seed
//   zan_stress --from A --count C        seeds A .. A+C-1
//   zan_stress --seed N --in-process     one run in this process, for a debugger
// Exit status: 0 when every seed passed, 1 when one failed, 2 for a bad command line.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/stress_scenario.h"

namespace {

bool parseNumber(const char* text, std::uint64_t& out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    out = std::strtoull(text, &end, 10);
    return *end == '\0' && text[0] != '-';
}

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s --seed N [--in-process] | --from A --count C\n", program);
    return 2;
}

void printProblems(const zan::test::StressResult& r) {
    for (const std::string& p : r.problems) std::printf("  %s\n", p.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t from = 0, count = 0;
    bool haveSeed = false, haveFrom = false, haveCount = false, inProcess = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seed" && i + 1 < argc && parseNumber(argv[i + 1], from)) {
            haveSeed = true;
            count = 1;
            ++i;
        } else if (a == "--from" && i + 1 < argc && parseNumber(argv[i + 1], from)) {
            haveFrom = true;
            ++i;
        } else if (a == "--count" && i + 1 < argc && parseNumber(argv[i + 1], count)) {
            haveCount = true;
            ++i;
        } else if (a == "--in-process") {
            inProcess = true;
        } else {
            return usage(argv[0]);
        }
    }
    if (haveSeed == (haveFrom || haveCount) || haveFrom != haveCount) return usage(argv[0]);
    if (inProcess && !haveSeed) return usage(argv[0]);

    if (inProcess) {
        zan::test::StressResult r = zan::test::runStressScenario(from);
        std::printf("seed %llu: %s, trace hash %016llx, %llu bytes moved, %.3f virtual s\n",
                    static_cast<unsigned long long>(r.seed), r.ok() ? "ok" : "FAILED",
                    static_cast<unsigned long long>(r.traceHash),
                    static_cast<unsigned long long>(r.bytesMoved), r.virtualNs / 1e9);
        printProblems(r);
        return r.ok() ? 0 : 1;
    }

    const auto start = std::chrono::steady_clock::now();
    std::uint64_t failed = 0;
    for (std::uint64_t seed = from; seed < from + count; ++seed) {
        zan::test::StressResult r = zan::test::checkStressSeed(seed);
        if (count == 1) {
            std::printf("seed %llu: %s, trace hash %016llx, %llu bytes moved, %.3f virtual s\n",
                        static_cast<unsigned long long>(seed), r.ok() ? "ok" : "FAILED",
                        static_cast<unsigned long long>(r.traceHash),
                        static_cast<unsigned long long>(r.bytesMoved), r.virtualNs / 1e9);
        }
        if (!r.ok()) {
            ++failed;
            if (count != 1)
                std::printf("seed %llu FAILED\n", static_cast<unsigned long long>(seed));
            printProblems(r);
            std::printf("  reproduce: %s --seed %llu\n", argv[0],
                        static_cast<unsigned long long>(seed));
        }
        std::fflush(stdout);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (count != 1) {
        std::printf("seeds %llu..%llu: %llu passed, %llu failed (%.1f s)\n",
                    static_cast<unsigned long long>(from),
                    static_cast<unsigned long long>(from + count - 1),
                    static_cast<unsigned long long>(count - failed),
                    static_cast<unsigned long long>(failed), seconds);
    }
    return failed == 0 ? 0 : 1;
}
