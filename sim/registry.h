// The device's registry: an in-memory HKLM tree.
#pragma once

namespace zan::sim {

class Registry {
public:
    Registry() = default;
};

}  // namespace zan::sim
