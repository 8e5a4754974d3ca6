/*
 * Keeps a graph of lock classes and searches it whenever an edge is new, so a cycle is found by
 * the edge that closes it.
 */
#include "sim/kernel/lock_order.h"

namespace zan::sim {

std::string LockOrderGraph::addEdge(const std::string& held, const std::string& taking) {
    if (!edges_[held].insert(taking).second) return {};
    // A new edge held -> taking: a path taking -> ... -> held closes a cycle.
    std::vector<std::string> path;
    std::set<std::string> seen;
    // With A -> B and B -> C known, adding C -> A searches from A and finds A, B, C, giving "C ->
    // A -> B -> C".
    if (!findPath(taking, held, seen, path)) return {};
    std::string text = "lock order cycle: " + held;
    for (const auto& c : path) text += " -> " + c;
    if (!reported_.insert(text).second) return {};
    cycles_.push_back(text);
    return text;
}

bool LockOrderGraph::findPath(const std::string& from, const std::string& to,
                              std::set<std::string>& seen, std::vector<std::string>& path) const {
    path.push_back(from);
    if (from == to) return true;
    // A class already explored without reaching the target is not tried again, which also ends the
    // search when the graph holds older cycles. On failure the class is popped, so path keeps only
    // the successful route.
    if (seen.insert(from).second) {
        auto it = edges_.find(from);
        if (it != edges_.end()) {
            for (const auto& next : it->second) {
                if (findPath(next, to, seen, path)) return true;
            }
        }
    }
    path.pop_back();
    return false;
}

std::vector<std::string> LockOrderGraph::classes() const {
    std::vector<std::string> names;
    for (const auto& [name, id] : ids_) names.push_back(name);
    return names;
}

std::vector<std::pair<std::string, std::string>> LockOrderGraph::order() const {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [held, taken] : edges_) {
        for (const auto& t : taken) pairs.emplace_back(held, t);
    }
    return pairs;
}

}  // namespace zan::sim
