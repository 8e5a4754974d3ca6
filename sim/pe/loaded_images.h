// The PE images loaded into this process for good: the driver library and the programs the
// simulated device runs. Like a library the device manager loads, they stay mapped for the
// life of the process; lock classes and misuse reports name places inside them.
#pragma once

#include <memory>

#include "sim/pe/pe_image.h"

namespace zan::sim::pe {

class LoadedImages {
  public:
    // Keeps the image for the life of the process; gives it back.
    static const Image& keep(std::unique_ptr<Image> image);
    // The kept image an address lies in, or null.
    static const Image* containing(const void* address);
};

}  // namespace zan::sim::pe
