// Wall-clock cost of loading a board's registry as it grows: many values in one key, many keys
// of one value, as a board object and as .reg text. Each figure should grow in proportion to N
// (N log N at worst): ten times the entries, about ten times the time.
//
//     build/bench/registry_load_bench [N ...]     (default: 10000 100000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/device.h"
#include "sim/registry.h"

using namespace zan::sim;
using nlohmann::json;

namespace {

double secondsFor(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

json valuesInOneKey(std::size_t n) {
    json values = json::object();
    for (std::size_t i = 0; i < n; ++i) values["Value" + std::to_string(i)] = i;
    return {{"registry", {{"Bench\\One", values}}}};
}

json keysOfOneValue(std::size_t n) {
    json keys = json::object();
    for (std::size_t i = 0; i < n; ++i) keys["Bench\\Key" + std::to_string(i)] = {{"V", i}};
    return {{"registry", keys}};
}

json regText(std::size_t n, bool manyKeys) {
    std::string text = "REGEDIT4\n";
    if (!manyKeys) text += "[HKEY_LOCAL_MACHINE\\Bench\\One]\n";
    for (std::size_t i = 0; i < n; ++i) {
        if (manyKeys) text += "[HKEY_LOCAL_MACHINE\\Bench\\Key" + std::to_string(i) + "]\n";
        text += "\"Value" + std::to_string(manyKeys ? 0 : i) + "\"=dword:1\n";
    }
    return {{"registry", text}};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {10000, 100000};
    const struct {
        const char* what;
        std::function<json(std::size_t)> board;
    } shapes[] = {
        {"values in one key (object)", valuesInOneKey},
        {"keys of one value (object)", keysOfOneValue},
        {"values in one key (.reg)", [](std::size_t n) { return regText(n, false); }},
        {"keys of one value (.reg)", [](std::size_t n) { return regText(n, true); }},
    };
    for (const auto& shape : shapes) {
        for (std::size_t n : sizes) {
            json board = shape.board(n);
            Device& device = Device::create();
            double wall = secondsFor([&] { buildBoard(device, board); });
            std::printf("%-28s N=%-7zu %8.3f s wall, %6.2f us per entry\n", shape.what, n, wall,
                        wall * 1e6 / static_cast<double>(n));
        }
    }
    return 0;
}
