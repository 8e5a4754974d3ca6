// The order in which the simulated kernel's locks are taken, by lock class (the site of each
// LockInit): every "held A while taking B" seen in a run, and the cycles those pairs close, each
// reported once, so that an ordering fault shows even when no deadlock happened.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zan::sim {

class LockOrderGraph {
  public:
    // The class as a number from 1, for the check's fast path.
    std::uint32_t classId(const std::string& cls) {
        auto [it, added] = ids_.emplace(cls, static_cast<std::uint32_t>(ids_.size() + 1));
        return it->second;
    }

    // Records that class `taking` was taken while class `held` was held; false when that was
    // known already. Called at every lock taken with another held, so kept inline.
    bool learn(std::uint32_t held, std::uint32_t taking) {
        if (taking >= known_.size()) known_.resize(taking + 1);
        std::vector<std::uint32_t>& heldBits = known_[taking];
        std::uint32_t word = held / 32;
        std::uint32_t bit = std::uint32_t(1) << (held % 32);
        if (word >= heldBits.size()) heldBits.resize(word + 1);
        if (heldBits[word] & bit) return false;
        heldBits[word] |= bit;
        return true;
    }

    // Adds the edge held -> taking of a pair learn() found new. Gives the text of the cycle the
    // edge closes ("lock order cycle: A -> B -> A") the first time that cycle is seen, else "".
    std::string addEdge(const std::string& held, const std::string& taking);

    const std::vector<std::string>& cycles() const { return cycles_; }
    std::vector<std::string> classes() const;                        // in name order
    std::vector<std::pair<std::string, std::string>> order() const;  // (held, taken), in name order

  private:
    bool findPath(const std::string& from, const std::string& to, std::set<std::string>& seen,
                  std::vector<std::string>& path) const;

    std::map<std::string, std::uint32_t> ids_;
    // The pairs learnt: per taken class, a bit per held class.
    std::vector<std::vector<std::uint32_t>> known_;
    std::map<std::string, std::set<std::string>> edges_;  // class -> classes taken while held
    std::set<std::string> reported_;
    std::vector<std::string> cycles_;
};

}  // namespace zan::sim
