/*
 * Holds loaded images in one process-wide list; a mutex guards both adding and searching.
 */
#include "sim/pe/loaded_images.h"

#include <mutex>
#include <vector>

namespace zan::sim::pe {

namespace {

struct Kept {
    std::mutex mutex;
    // The vector may move its pointers as it grows, but each Image stays put, so references from
    // keep remain valid.
    std::vector<std::unique_ptr<Image>> images;
};

Kept& kept() {
    static Kept* instance = new Kept;  // never unloaded, as the images it holds
    return *instance;
}

}  // namespace

const Image& LoadedImages::keep(std::unique_ptr<Image> image) {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    k.images.push_back(std::move(image));
    return *k.images.back();
}

const Image* LoadedImages::containing(const void* address) {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    for (const auto& image : k.images) {
        if (image->contains(address)) return image.get();
    }
    return nullptr;
}

}  // namespace zan::sim::pe
