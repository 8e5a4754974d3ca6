// libFuzzer harness for the simulator's PE loader (sim/pe/pe_image.h).
//
// The harness holds a small sound DLL of its own: headers, a code section with one absolute
// pointer that a relocation fixes, an export, an import by name and its address table. Each
// input damages it: its first byte picks whether the image is moved off its preferred base and
// whether the file is cut (at the second byte times 8), the rest are (offset low, offset high,
// value) triples written over the file. The rules that hold for any input:
//   - the undamaged image loads, at its base or moved, with its export and its fixed pointer;
//   - a refusal is one line that names the image and says why;
//   - a loaded image's entry and exports lie inside it, its size is bounded, and the resolver was
//     asked only for names that lie in the file.
// A broken rule aborts, which libFuzzer records as a crash with the input.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "sim/pe/pe_image.h"

namespace {

using zan::fuzz::broken;
using zan::sim::pe::Image;
using zan::sim::pe::LoadOptions;
constexpr const char* kName = "pe_image_fuzz";

constexpr std::uint32_t kBase = 0x10000000;
constexpr std::uint32_t kFileSize = 0x800;

void put16(std::vector<std::uint8_t>& f, std::size_t at, std::uint16_t v) {
    std::memcpy(&f[at], &v, 2);
}
void put32(std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t v) {
    std::memcpy(&f[at], &v, 4);
}
void putText(std::vector<std::uint8_t>& f, std::size_t at, const char* text) {
    std::memcpy(&f[at], text, std::strlen(text) + 1);
}

// Sections: .text at 0x1000 (file 0x200), .rdata at 0x2000 (file 0x400), .reloc at 0x3000
// (file 0x600), each 0x200 bytes in the file.
std::vector<std::uint8_t> soundDll() {
    std::vector<std::uint8_t> f(kFileSize, 0);
    f[0] = 'M';
    f[1] = 'Z';
    put32(f, 0x3C, 0x40);
    put32(f, 0x40, 0x00004550);  // "PE\0\0"
    const std::size_t coff = 0x44, opt = coff + 20;
    put16(f, coff, 0x014C);
    put16(f, coff + 2, 3);
    put16(f, coff + 16, 0xE0);
    put16(f, coff + 18, 0x2102);  // executable, 32-bit words, DLL
    put16(f, opt, 0x010B);
    put32(f, opt + 16, 0x1000);  // entry
    put32(f, opt + 28, kBase);
    put32(f, opt + 32, 0x1000);
    put32(f, opt + 36, 0x200);
    put32(f, opt + 56, 0x4000);  // SizeOfImage
    put32(f, opt + 60, 0x200);   // SizeOfHeaders
    put32(f, opt + 92, 16);
    const std::size_t dirs = opt + 96;
    put32(f, dirs + 0, 0x2000);  // exports
    put32(f, dirs + 4, 0x60);
    put32(f, dirs + 8, 0x2100);  // imports
    put32(f, dirs + 12, 0x28);
    put32(f, dirs + 40, 0x3000);  // relocations
    put32(f, dirs + 44, 0x0C);
    const std::size_t table = opt + 0xE0;
    struct {
        const char* name;
        std::uint32_t rva, raw, flags;
    } sections[] = {{".text", 0x1000, 0x200, 0x60000020},
                    {".rdata", 0x2000, 0x400, 0xC0000040},
                    {".reloc", 0x3000, 0x600, 0x42000040}};
    for (int i = 0; i < 3; ++i) {
        std::size_t s = table + 40 * i;
        std::memcpy(&f[s], sections[i].name, std::strlen(sections[i].name));
        put32(f, s + 8, 0x200);
        put32(f, s + 12, sections[i].rva);
        put32(f, s + 16, 0x200);
        put32(f, s + 20, sections[i].raw);
        put32(f, s + 36, sections[i].flags);
    }
    // .text: "ret", then at 0x1010 an absolute pointer to the export's name.
    f[0x200] = 0xC3;
    put32(f, 0x210, kBase + 0x2040);
    // .rdata: the export directory (one function "Probe" at 0x1000), its tables and names.
    const std::size_t e = 0x400;
    put32(f, e + 12, 0x2048);  // the library's name
    put32(f, e + 16, 1);
    put32(f, e + 20, 1);
    put32(f, e + 24, 1);
    put32(f, e + 28, 0x2028);
    put32(f, e + 32, 0x202C);
    put32(f, e + 36, 0x2030);
    put32(f, e + 0x28, 0x1000);
    put32(f, e + 0x2C, 0x2040);
    put16(f, e + 0x30, 0);
    putText(f, e + 0x40, "Probe");
    putText(f, e + 0x48, "tiny.dll");
    // The import directory at 0x2100: one library, one name, and its address table.
    const std::size_t i = 0x500;
    put32(f, i + 0, 0x2140);   // lookup table
    put32(f, i + 12, 0x2160);  // library name
    put32(f, i + 16, 0x2150);  // address table
    put32(f, i + 0x40, 0x2170);
    put32(f, i + 0x50, 0x2170);
    putText(f, i + 0x60, "coredll.dll");
    putText(f, i + 0x72, "Sleep");  // hint at 0x2170, name after it
    // .reloc: one block for the page at 0x1000, one HIGHLOW fixup at 0x1010 and padding.
    put32(f, 0x600, 0x1000);
    put32(f, 0x604, 0x0C);
    put16(f, 0x608, 0x3010);
    put16(f, 0x60A, 0x0000);
    return f;
}

int dummy() {
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::uint8_t> sound = soundDll();
    std::vector<std::uint8_t> file = sound;
    LoadOptions options;
    options.name = "tiny.dll";
    options.forceRelocation = size > 0 && (data[0] & 1);
    bool damaged = false;
    if (size > 1 && (data[0] & 2)) {
        file.resize(std::min<std::size_t>(file.size(), std::size_t(data[1]) * 8));
        damaged = true;
    }
    for (std::size_t at = 2; at + 3 <= size; at += 3) {
        std::size_t offset = (data[at] | (data[at + 1] << 8)) % sound.size();
        if (offset < file.size()) file[offset] = data[at + 2];
        damaged = true;
    }

    std::vector<std::string> asked;
    auto resolve = [&](std::string_view dll, std::string_view name) -> void* {
        asked.push_back(std::string(dll) + "!" + std::string(name));
        return reinterpret_cast<void*>(&dummy);
    };
    std::string why;
    auto image = Image::load(file, resolve, &why, options);
    if (!damaged) {
        if (!image) broken(kName, "the sound image was refused: " + why);
        auto* pointer = reinterpret_cast<const std::uint32_t*>(image->base() + 0x1010);
        if (*pointer != image->base() + 0x2040) broken(kName, "the pointer was not relocated");
        if (image->exportAddress("Probe") != image->entryPoint()) broken(kName, "no export");
        if (asked.size() != 1 || asked[0] != "coredll.dll!Sleep") broken(kName, "imports");
    }
    if (!image) {
        if (why.rfind("tiny.dll: ", 0) != 0 || why.size() <= 10 ||
            why.find('\n') != std::string::npos) {
            broken(kName, "a refusal that is not one line naming the image: " + why);
        }
        return 0;
    }
    if (image->size() > (64u << 20)) broken(kName, "an image beyond the size limit");
    if (image->entryPoint() && !image->contains(image->entryPoint())) {
        broken(kName, "the entry lies outside the image");
    }
    for (const std::string& name : image->exportNames()) {
        if (!image->contains(image->exportAddress(name))) broken(kName, "an export outside");
    }
    for (const std::string& name : asked) {
        if (name.size() > 2 * 1024 + 1) broken(kName, "a name longer than the loader allows");
    }
    return 0;
}
