// A PE32 i386 image (a DLL or an executable built for the target) loaded into this process, so
// the simulated device can run the very files that ship.
//
// load() maps the headers and sections at the preferred base (or anywhere, applying the base
// relocations), binds every import by name through the caller's resolver, and gives each page
// the protection its sections ask for. It refuses, with one line naming the image and the
// reason, anything it cannot honour: not a PE32 i386 file, a 64-bit image, a TLS directory
// (thread-local data or TLS callbacks), delay-load or CLR imports, an import by ordinal or with
// no binding, a forwarded export, an unknown relocation type, a relocation needed where the
// image has none, or a damaged header or table. Every offset and size in the file is checked
// before use: a damaged file is refused, never followed.
//
// What the loader does not do: it calls no code. The entry routine and the exports are called
// by whoever loaded the image, in the image's conventions (the target's system calls are cdecl
// on x86). Code the image calls back, import bindings above all, keeps no 16-byte stack
// alignment: give every such function __attribute__((force_align_arg_pointer)) (PE_CALLBACK).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// For every function that PE code calls: the target's code keeps the stack only 4-byte aligned.
#define PE_CALLBACK __attribute__((force_align_arg_pointer))

namespace zan::sim::pe {

// The address the image is to call for `name` imported from `dll` (as the import table spells
// the library, e.g. "coredll.dll"), or null when there is none (the load is then refused).
using ImportResolver = std::function<void*(std::string_view dll, std::string_view name)>;

struct LoadOptions {
    std::string name = "image";    // how reasons and lock classes name the image
    bool forceRelocation = false;  // never map at the preferred base (to test relocation)
};

class Image {
  public:
    // The image, or null with *why set to one line "<name>: <reason>".
    static std::unique_ptr<Image> load(std::span<const std::uint8_t> file,
                                       const ImportResolver& resolve, std::string* why,
                                       const LoadOptions& options = {});
    static std::unique_ptr<Image> loadFile(const std::string& path, const ImportResolver& resolve,
                                           std::string* why, const LoadOptions& options = {});
    // Whether the bytes start as a PE file does ("MZ").
    static bool looksLikePe(std::span<const std::uint8_t> head);

    ~Image();  // unmaps the image
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    const std::string& name() const { return name_; }
    std::uintptr_t base() const { return base_; }
    std::uint32_t size() const { return size_; }
    std::uint32_t preferredBase() const { return preferredBase_; }
    bool relocated() const { return base_ != preferredBase_; }
    bool isDll() const { return isDll_; }

    // The entry routine's address, or null when the image has none.
    void* entryPoint() const;
    // An export by name, or null.
    void* exportAddress(std::string_view name) const;
    std::vector<std::string> exportNames() const;

    bool contains(const void* address) const {
        auto a = reinterpret_cast<std::uintptr_t>(address);
        return a >= base_ && a - base_ < size_;
    }
    // The offset of an address inside the image (contains() must hold).
    std::uint32_t rvaOf(const void* address) const {
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address) - base_);
    }
    // The section holding an offset ("" when none).
    std::string sectionOf(std::uint32_t rva) const;

  private:
    struct Section {
        std::string name;
        std::uint32_t rva;
        std::uint32_t size;
    };
    Image() = default;
    friend class Loader;

    std::string name_;
    std::uintptr_t base_ = 0;
    std::uint32_t size_ = 0;  // of the mapping: SizeOfImage rounded up to pages
    std::uint32_t preferredBase_ = 0;
    std::uint32_t entryRva_ = 0;
    bool isDll_ = false;
    std::map<std::string, std::uint32_t, std::less<>> exports_;  // name -> offset
    std::vector<Section> sections_;
};

}  // namespace zan::sim::pe
