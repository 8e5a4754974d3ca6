/*
 * Turns the bytes of a 32-bit i386 PE file into an image mapped in this process. Image::load makes
 * a Loader whose steps run in a fixed order: check the headers, reserve memory, copy the sections,
 * relocate, bind imports, collect exports, and set page protections last. The first step that
 * fails records a reason and stops the load, and the Loader then unmaps what it had mapped. On
 * success the mapping passes to the new Image, which unmaps it when destroyed and answers lookups
 * from the tables gathered during the load.
 */
#include "sim/pe/pe_image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

namespace zan::sim::pe {

namespace {

// PE/COFF values used here.
constexpr std::uint16_t kMachineI386 = 0x014C;
constexpr std::uint16_t kMagicPe32 = 0x010B;
constexpr std::uint16_t kMagicPe32Plus = 0x020B;
constexpr std::uint16_t kFileRelocsStripped = 0x0001;
constexpr std::uint16_t kFileDll = 0x2000;
constexpr std::uint32_t kScnExecute = 0x20000000;
constexpr std::uint32_t kScnRead = 0x40000000;
constexpr std::uint32_t kScnWrite = 0x80000000;
constexpr std::uint32_t kScnUninitialised = 0x00000080;
constexpr std::uint16_t kRelAbsolute = 0;
constexpr std::uint16_t kRelHighLow = 3;
constexpr std::uint32_t kOrdinalFlag = 0x80000000;

// Positions in the optional header's list of data directories, used as indices into directories_.
enum Directory : std::uint32_t {
    kExportDir = 0,
    kImportDir = 1,
    kRelocDir = 5,
    kTlsDir = 9,
    kDelayImportDir = 13,
    kClrDir = 14,
};

// Limits that no sound image of this kind comes near; beyond them a file is taken as damaged.
constexpr std::uint32_t kMaxImageSize = 64u << 20;
constexpr std::uint16_t kMaxSections = 96;
constexpr std::size_t kMaxNameLength = 1024;
constexpr std::uint32_t kMaxExports = 65536;
constexpr std::uint32_t kMaxImports = 65536;  // over all libraries

std::uint32_t pageSize() {
    // Asked of the system once. Mapping size and protections are counted in these host pages, not
    // in the image's SectionAlignment.
    static const auto size = static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE));
    return size;
}

std::uint32_t roundUp(std::uint32_t value, std::uint32_t to) {
    // With to = 0x1000, 0x5400 gives 0x63FF / 0x1000 = 6 pages, so 0x6000; an exact multiple such
    // as 0x5000 stays as it is.
    return (value + to - 1) / to * to;
}

// Bounded little-endian reads over a block of bytes: a read outside it gives nothing.
class Bytes {
  public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool has(std::uint64_t offset, std::uint64_t length) const {
        // Subtracting rather than adding offset and length avoids a wrapped sum. With 10 bytes,
        // offset 8 and length 2 pass, while offset 9 and length 2 fail, as only 1 byte is left.
        return offset <= size_ && length <= size_ - offset;
    }
    std::optional<std::uint16_t> u16(std::uint64_t offset) const {
        if (!has(offset, 2)) return std::nullopt;
        return static_cast<std::uint16_t>(data_[offset] | (data_[offset + 1] << 8));
    }
    std::optional<std::uint32_t> u32(std::uint64_t offset) const {
        if (!has(offset, 4)) return std::nullopt;
        return std::uint32_t(data_[offset]) | (std::uint32_t(data_[offset + 1]) << 8) |
               (std::uint32_t(data_[offset + 2]) << 16) | (std::uint32_t(data_[offset + 3]) << 24);
    }
    // A NUL-ended text starting at offset, at most kMaxNameLength characters.
    std::optional<std::string_view> text(std::uint64_t offset) const {
        if (offset >= size_) return std::nullopt;
        // One more than the longest name, so the NUL after exactly 1024 characters is still found.
        // A longer name, or one that meets the end of the block first, gives nothing.
        std::size_t limit = std::min<std::size_t>(size_ - offset, kMaxNameLength + 1);
        const auto* start = reinterpret_cast<const char*>(data_ + offset);
        const void* end = std::memchr(start, 0, limit);
        if (!end) return std::nullopt;
        // The view points into the block itself and is good only while that memory stays mapped
        // and readable.
        return std::string_view(start, static_cast<const char*>(end) - start);
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// A size of 0 stands for an absent table; entries past the count given in the file keep that
// default.
struct DataDirectory {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
};

// rva and virtualSize place the section in memory, rawOffset and rawSize in the file. readHeaders
// checks both placements, so the later steps use them without checking again.
struct SectionHeader {
    std::string name;
    std::uint32_t virtualSize;
    std::uint32_t rva;
    std::uint32_t rawSize;
    std::uint32_t rawOffset;
    std::uint32_t characteristics;
};

// Printable text for a reason: a damaged file's names may hold anything.
std::string printable(std::string_view text) {
    std::string out;
    for (char c : text) out += (c >= 0x20 && c < 0x7F) ? c : '?';
    return out;
}

std::string hex(std::uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%X", value);
    return buffer;
}

}  // namespace

// One load: the steps in order, each giving false with the reason set.
class Loader {
  public:
    Loader(std::span<const std::uint8_t> file, const ImportResolver& resolve,
           const LoadOptions& options)
        : file_(file.data(), file.size()), resolve_(resolve), options_(options) {}

    ~Loader() {
        // Unmaps after a failed step; run clears mapping_ on success, so the image's memory is not
        // released here.
        if (mapping_) munmap(mapping_, mappingSize_);
    }

    std::unique_ptr<Image> run(std::string* why) {
        // Relocation and binding write into the mapping and readExports reads it, so protect,
        // which may take those rights away, must come last. why must not be null, because a
        // failure writes through it; a successful load leaves it untouched.
        if (!readHeaders() || !map() || !copySections() || !relocate() || !bindImports() ||
            !readExports() || !protect()) {
            *why = options_.name + ": " + reason_;
            return nullptr;
        }
        auto image = std::unique_ptr<Image>(new Image);
        image->name_ = options_.name;
        image->base_ = reinterpret_cast<std::uintptr_t>(mapping_);
        image->size_ = mappingSize_;
        image->preferredBase_ = imageBase_;
        image->entryRva_ = entryRva_;
        image->isDll_ = (fileCharacteristics_ & kFileDll) != 0;
        image->exports_ = std::move(exports_);
        for (const SectionHeader& s : sections_) {
            // The larger of the two sizes is the extent readHeaders checked, so sectionOf covers
            // the same range.
            image->sections_.push_back({s.name, s.rva, std::max(s.virtualSize, s.rawSize)});
        }
        mapping_ = nullptr;  // the image owns it now
        return image;
    }

  private:
    // Gives false so that a step can record its reason and fail in one statement.
    bool refuse(std::string reason) {
        reason_ = std::move(reason);
        return false;
    }

    // ---- headers (read from the file) -------------------------------------------------------
    bool readHeaders() {
        if (file_.size() < 2 || !Image::looksLikePe({file_bytes(), 2})) {
            return refuse("not a PE file (no \"MZ\" at the start)");
        }
        auto peOffset = file_.u32(0x3C);
        if (!peOffset) return refuse("truncated DOS header");
        auto signature = file_.u32(*peOffset);
        if (!signature || *signature != 0x00004550u) {
            return refuse("no PE signature at the offset the DOS header gives");
        }
        // 64-bit from here on, so an offset near the top of 32 bits cannot wrap round to the start
        // of the file and pass the bounds checks.
        const std::uint64_t coff = std::uint64_t(*peOffset) + 4;
        auto machine = file_.u16(coff);
        auto sectionCount = file_.u16(coff + 2);
        auto optionalSize = file_.u16(coff + 16);
        auto characteristics = file_.u16(coff + 18);
        if (!machine || !sectionCount || !optionalSize || !characteristics) {
            return refuse("truncated COFF header");
        }
        const std::uint64_t opt = coff + 20;
        auto magic = file_.u16(opt);
        if (!magic) return refuse("truncated optional header");
        // Tested before the machine, so that a 64-bit image is refused as such and not merely for
        // its machine number.
        if (*magic == kMagicPe32Plus) return refuse("a 64-bit (PE32+) image");
        if (*magic != kMagicPe32) return refuse("optional header magic " + hex(*magic));
        if (*machine != kMachineI386) return refuse("machine " + hex(*machine) + " is not i386");
        fileCharacteristics_ = *characteristics;

        // The fixed part of the PE32 optional header is 96 bytes; the data directories follow.
        if (*optionalSize < 96 || !file_.has(opt, *optionalSize)) {
            return refuse("truncated optional header");
        }
        // The check above guarantees the 96 fixed bytes are present, so these reads have a value
        // and are dereferenced directly.
        entryRva_ = *file_.u32(opt + 16);
        imageBase_ = *file_.u32(opt + 28);
        sectionAlignment_ = *file_.u32(opt + 32);
        sizeOfImage_ = *file_.u32(opt + 56);
        sizeOfHeaders_ = *file_.u32(opt + 60);
        std::uint32_t directoryCount = *file_.u32(opt + 92);
        // directories_ has 16 entries. The cap also keeps the product below small: 16 directories
        // need 96 + 8 * 16 = 224 bytes of optional header.
        directoryCount = std::min<std::uint32_t>(directoryCount, 16);
        if (96 + 8 * directoryCount > *optionalSize) {
            return refuse("the optional header is too short for its data directories");
        }
        for (std::uint32_t i = 0; i < directoryCount; ++i) {
            directories_[i].rva = *file_.u32(opt + 96 + 8 * i);
            directories_[i].size = *file_.u32(opt + 100 + 8 * i);
        }
        if (sizeOfImage_ == 0 || sizeOfImage_ > kMaxImageSize) {
            return refuse("SizeOfImage " + hex(sizeOfImage_) + " is out of range");
        }
        // A power of two has a single bit set, which the mask clears: 0x1000 & 0x0FFF is 0, but
        // 0x1800 & 0x17FF leaves 0x1000.
        if (sectionAlignment_ == 0 || (sectionAlignment_ & (sectionAlignment_ - 1)) != 0) {
            return refuse("SectionAlignment " + hex(sectionAlignment_) + " is not a power of two");
        }
        // An entry RVA of 0 passes here; entryPoint later reports it as null.
        if (entryRva_ >= sizeOfImage_) return refuse("the entry point lies outside the image");
        // No step of the loader handles thread-local data, delayed imports or CLR code, so images
        // that carry them are refused up front rather than loaded half prepared.
        if (directories_[kTlsDir].size != 0) {
            return refuse("has a TLS directory (thread-local data or TLS callbacks)");
        }
        if (directories_[kDelayImportDir].size != 0) return refuse("has delay-load imports");
        if (directories_[kClrDir].size != 0) return refuse("is a .NET (CLR) image");
        for (std::uint32_t i = 0; i < 16; ++i) {
            const DataDirectory& d = directories_[i];
            // The first comparison keeps the subtraction from wrapping. In an image of 0x6000
            // bytes, a directory at 0x5000 may have 0x1000 bytes but not 0x1001. relocate relies
            // on this when it reads block headers.
            if (d.size != 0 && (d.rva >= sizeOfImage_ || d.size > sizeOfImage_ - d.rva)) {
                return refuse("data directory " + std::to_string(i) + " lies outside the image");
            }
        }

        if (*sectionCount == 0 || *sectionCount > kMaxSections) {
            return refuse(std::to_string(*sectionCount) + " sections");
        }
        // The section table follows the optional header at the size the file states, which may be
        // more than the directories take up.
        const std::uint64_t table = opt + *optionalSize;
        if (!file_.has(table, std::uint64_t(*sectionCount) * 40)) {
            return refuse("truncated section table");
        }
        for (std::uint16_t i = 0; i < *sectionCount; ++i) {
            const std::uint64_t at = table + 40 * std::uint64_t(i);
            SectionHeader s;
            const auto* raw = reinterpret_cast<const char*>(file_bytes() + at);
            // A name that fills all 8 bytes has no NUL, hence the bounded length.
            s.name = printable(std::string_view(raw, strnlen(raw, 8)));
            s.virtualSize = *file_.u32(at + 8);
            s.rva = *file_.u32(at + 12);
            s.rawSize = *file_.u32(at + 16);
            s.rawOffset = *file_.u32(at + 20);
            s.characteristics = *file_.u32(at + 36);
            // Uninitialised data takes nothing from the file, so its raw size is dropped before
            // the file bounds check and copySections then leaves it zero.
            if (s.characteristics & kScnUninitialised) s.rawSize = 0;
            // Either size may be the larger, so the larger one has to fit in the image.
            std::uint32_t extent = std::max(s.virtualSize, s.rawSize);
            if (s.rva >= sizeOfImage_ || extent > sizeOfImage_ - s.rva) {
                return refuse("section " + s.name + " lies outside the image");
            }
            if (s.rawSize != 0 && !file_.has(s.rawOffset, s.rawSize)) {
                return refuse("section " + s.name + " lies beyond the end of the file");
            }
            sections_.push_back(std::move(s));
        }
        return true;
    }

    // ---- mapping -----------------------------------------------------------------------------
    bool map() {
        mappingSize_ = roundUp(sizeOfImage_, pageSize());
        // The preferred base is tried only if it is a non-zero multiple of the page size and the
        // mapping ends within 32 bits. For example, 0xFFFF0000 with 0x10000 bytes would end at
        // 0x100000000 and is not tried.
        bool wantPreferred = !options_.forceRelocation && imageBase_ % pageSize() == 0 &&
                             imageBase_ != 0 &&
                             std::uint64_t(imageBase_) + mappingSize_ <= 0xFFFFFFFFull;
        void* at = MAP_FAILED;
        if (wantPreferred) {
            void* want = reinterpret_cast<void*>(std::uintptr_t(imageBase_));
            // MAP_FIXED_NOREPLACE fails when something already occupies the range, where plain
            // MAP_FIXED would silently replace that mapping.
            at = mmap(want, mappingSize_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (at != MAP_FAILED && at != want) {  // a kernel that takes the flag as a hint
                munmap(at, mappingSize_);
                at = MAP_FAILED;
            }
        }
        if (at == MAP_FAILED) {
            // Any address will do here, since relocate adjusts the image to it. The pages start
            // zeroed, which copySections relies on, and stay writable until protect.
            at = mmap(nullptr, mappingSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
        }
        if (at == MAP_FAILED) return refuse("no memory for " + hex(mappingSize_) + " bytes");
        mapping_ = at;
        return true;
    }

    std::uint8_t* mapped() const { return static_cast<std::uint8_t*>(mapping_); }
    // Bounded by SizeOfImage, not by the rounded mapping, so the tail of the last page counts as
    // outside. Usable only after map has succeeded.
    Bytes image() const { return Bytes(mapped(), sizeOfImage_); }

    bool copySections() {
        // SizeOfHeaders is taken from the file unchecked, so the copy is limited by both the file
        // and the image.
        std::uint32_t headers =
            std::min<std::uint64_t>({sizeOfHeaders_, file_.size(), std::uint64_t(sizeOfImage_)});
        std::memcpy(mapped(), file_bytes(), headers);
        for (const SectionHeader& s : sections_) {
            // Raw data beyond the virtual size is padding and is left out; virtual space beyond
            // the raw data stays zero. With a virtual size of 0x1800 and a raw size of 0x600,
            // 0x600 bytes are copied and 0x1200 remain zero. A virtual size of 0 means the raw
            // size counts.
            std::uint32_t length =
                s.virtualSize != 0 ? std::min(s.virtualSize, s.rawSize) : s.rawSize;
            if (length) std::memcpy(mapped() + s.rva, file_bytes() + s.rawOffset, length);
        }
        return true;
    }

    // ---- base relocations --------------------------------------------------------------------
    bool relocate() {
        const std::uint32_t base =
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(mapping_));
        // Unsigned wrap-around makes moves to a lower address work as well: from 0x10000000 to
        // 0x0F000000 the delta is 0xFF000000, and 0x10001234 plus that is 0x0F001234.
        const std::uint32_t delta = base - imageBase_;
        // At its preferred base the image needs no change, so one without relocations can still
        // load there.
        if (delta == 0) return true;
        const DataDirectory& dir = directories_[kRelocDir];
        if (dir.size == 0 || (fileCharacteristics_ & kFileRelocsStripped)) {
            return refuse("its preferred base " + hex(imageBase_) +
                          " is taken and it has no relocations");
        }
        Bytes img = image();
        std::uint64_t at = dir.rva;
        const std::uint64_t end = std::uint64_t(dir.rva) + dir.size;
        while (at + 8 <= end) {
            std::uint32_t page = *img.u32(at);
            std::uint32_t blockSize = *img.u32(at + 4);
            // A block counts its own 8-byte header, so a smaller size is damage; a size of 0 would
            // keep the loop at the same place for ever.
            if (blockSize < 8 || blockSize > end - at || blockSize % 2 != 0) {
                return refuse("damaged relocation block at " + hex(std::uint32_t(at)));
            }
            for (std::uint64_t e = at + 8; e + 2 <= at + blockSize; e += 2) {
                std::uint16_t entry = *img.u16(e);
                // The top 4 bits are the type, the low 12 the offset in the page: entry 0x3045 in
                // the block for page 0x2000 is type 3 at 0x2045.
                std::uint16_t type = entry >> 12;
                std::uint64_t target = std::uint64_t(page) + (entry & 0x0FFF);
                // Absolute entries only pad a block and change nothing. They are skipped before
                // the bounds check, as their target has no meaning.
                if (type == kRelAbsolute) continue;
                if (type != kRelHighLow) {
                    return refuse("relocation type " + std::to_string(type) + " is not supported");
                }
                if (!img.has(target, 4)) {
                    return refuse("a relocation at " + hex(std::uint32_t(target)) +
                                  " lies outside the image");
                }
                std::uint32_t value = *img.u32(target) + delta;
                // Copied bytewise because a target need not be aligned to 4 bytes.
                std::memcpy(mapped() + target, &value, 4);
            }
            at += blockSize;
        }
        return true;
    }

    // ---- imports -----------------------------------------------------------------------------
    bool bindImports() {
        const DataDirectory& dir = directories_[kImportDir];
        if (dir.size == 0) return true;
        Bytes img = image();
        std::uint32_t bound = 0;
        // The walk ends at a descriptor whose three fields read here are all zero; the directory's
        // size is not used as its end.
        for (std::uint64_t d = dir.rva;; d += 20) {
            if (!img.has(d, 20)) return refuse("the import table runs off the image");
            std::uint32_t lookup = *img.u32(d);
            std::uint32_t nameRva = *img.u32(d + 12);
            std::uint32_t addresses = *img.u32(d + 16);
            if (lookup == 0 && nameRva == 0 && addresses == 0) break;
            // Libraries count towards the limit along with names, so a damaged table of libraries
            // without imports is bounded too.
            if (++bound > kMaxImports) return refuse("more than 65536 imports");
            auto dll = img.text(nameRva);
            if (!dll) return refuse("an import names its library outside the image");
            // Without a separate lookup table, the address table itself holds the name references
            // until it is bound.
            if (lookup == 0) lookup = addresses;
            for (std::uint64_t i = 0;; i += 4) {
                // Each entry is read before its slot is overwritten below, which matters when
                // lookup and address table are the same.
                auto thunk = img.u32(std::uint64_t(lookup) + i);
                if (!thunk || !img.has(std::uint64_t(addresses) + i, 4)) {
                    return refuse("the imports from " + printable(*dll) + " run off the image");
                }
                if (*thunk == 0) break;
                if (++bound > kMaxImports) return refuse("more than 65536 imports");
                // With the top bit set, the low 16 bits are an ordinal instead of the RVA of a
                // name, and the resolver takes names only.
                if (*thunk & kOrdinalFlag) {
                    return refuse("imports ordinal " + std::to_string(*thunk & 0xFFFF) + " from " +
                                  printable(*dll) + " (only names can be bound)");
                }
                // The name follows a 2-byte hint, which is skipped.
                auto name = img.text(std::uint64_t(*thunk) + 2);
                if (!name) return refuse("an import from " + printable(*dll) + " has no name");
                void* target = resolve_(*dll, *name);
                if (!target) {
                    return refuse("imports " + printable(*name) + " from " + printable(*dll) +
                                  ", which has no binding");
                }
                auto value = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(target));
                // The image's code calls through this slot, so it has to hold the final address
                // before any of that code runs.
                std::memcpy(mapped() + addresses + i, &value, 4);
            }
        }
        return true;
    }

    // ---- exports -----------------------------------------------------------------------------
    bool readExports() {
        const DataDirectory& dir = directories_[kExportDir];
        if (dir.size == 0) return true;
        Bytes img = image();
        if (!img.has(dir.rva, 40)) return refuse("truncated export directory");
        std::uint32_t functionCount = *img.u32(dir.rva + 20);
        std::uint32_t nameCount = *img.u32(dir.rva + 24);
        std::uint32_t functions = *img.u32(dir.rva + 28);
        std::uint32_t names = *img.u32(dir.rva + 32);
        std::uint32_t ordinals = *img.u32(dir.rva + 36);
        if (functionCount > kMaxExports || nameCount > kMaxExports) {
            return refuse("export table of " + std::to_string(functionCount) + " entries");
        }
        // All three arrays are checked whole, so the reads of their entries in the loop are
        // dereferenced directly.
        if (!img.has(functions, 4ull * functionCount) || !img.has(names, 4ull * nameCount) ||
            !img.has(ordinals, 2ull * nameCount)) {
            return refuse("the export table runs off the image");
        }
        for (std::uint32_t i = 0; i < nameCount; ++i) {
            auto name = img.text(*img.u32(names + 4ull * i));
            if (!name) return refuse("an export's name lies outside the image");
            // Names reach functions through the ordinal array: if entry 2 of it holds 5, name 2
            // belongs to function 5. The value is a plain index, without the ordinal base added.
            std::uint16_t index = *img.u16(ordinals + 2ull * i);
            if (index >= functionCount) {
                return refuse("export " + printable(*name) + " has no function");
            }
            std::uint32_t rva = *img.u32(functions + 4ull * index);
            // An RVA inside the export directory points to a text naming another library's
            // function, not to code. Such forwarding is not followed, and the text only goes into
            // the reason.
            if (rva >= dir.rva && rva - dir.rva < dir.size) {
                auto target = img.text(rva);
                return refuse("export " + printable(*name) + " is forwarded to " +
                              printable(target ? *target : std::string_view("?")));
            }
            if (rva == 0 || rva >= sizeOfImage_) {
                return refuse("export " + printable(*name) + " lies outside the image");
            }
            // The name is copied, so lookups do not depend on the headers or sections staying
            // readable. Should a name occur twice, the first entry is kept.
            exports_.emplace(std::string(*name), rva);
        }
        return true;
    }

    // ---- protections -------------------------------------------------------------------------
    // Each page gets what its sections ask for (the union where sections share a page); the
    // headers are read-only, pages of no section inaccessible.
    bool protect() {
        const std::uint32_t page = pageSize();
        const std::uint32_t pages = mappingSize_ / page;
        std::vector<int> protection(pages, PROT_NONE);
        for (std::uint32_t p = 0; p < std::min(roundUp(sizeOfHeaders_, page) / page, pages); ++p) {
            protection[p] = PROT_READ;
        }
        if (sizeOfHeaders_ == 0) protection[0] = PROT_READ;
        for (const SectionHeader& s : sections_) {
            int wanted = 0;
            if (s.characteristics & kScnRead) wanted |= PROT_READ;
            // Write and execute each bring read along, whether or not the section asks for it.
            if (s.characteristics & kScnWrite) wanted |= PROT_READ | PROT_WRITE;
            if (s.characteristics & kScnExecute) wanted |= PROT_READ | PROT_EXEC;
            // At least 1, as an extent of 0 would make the last-byte sum below step back before
            // the section. With 0x1000-byte pages, a section at 0x1000 of 0x1800 bytes ends at
            // 0x27FF and covers pages 1 and 2.
            std::uint32_t extent = std::max({s.virtualSize, s.rawSize, std::uint32_t(1)});
            std::uint32_t first = s.rva / page;
            std::uint32_t last = std::min((s.rva + extent - 1) / page, pages - 1);
            for (std::uint32_t p = first; p <= last; ++p) protection[p] |= wanted;
        }
        // Neighbouring pages with equal protection are set in one call: p marks the start of a run
        // and q the page after it.
        for (std::uint32_t p = 0; p < pages;) {
            std::uint32_t q = p;
            while (q < pages && protection[q] == protection[p]) ++q;
            if (mprotect(mapped() + std::size_t(p) * page, std::size_t(q - p) * page,
                         protection[p]) != 0) {
                return refuse("cannot set the protection of its pages");
            }
            p = q;
        }
        return true;
    }

    const std::uint8_t* file_bytes() const { return file_.data(); }

    Bytes file_;
    // Held by reference: the caller's resolver and options must outlive the Loader, which lives
    // only for one Image::load call.
    const ImportResolver& resolve_;
    const LoadOptions& options_;
    std::string reason_;
    std::uint16_t fileCharacteristics_ = 0;
    std::uint32_t entryRva_ = 0;
    std::uint32_t imageBase_ = 0;
    std::uint32_t sectionAlignment_ = 0;
    std::uint32_t sizeOfImage_ = 0;
    std::uint32_t sizeOfHeaders_ = 0;
    DataDirectory directories_[16];
    std::vector<SectionHeader> sections_;
    // Null until map succeeds and again once an Image has taken the mapping over; the destructor
    // goes by this.
    void* mapping_ = nullptr;
    std::uint32_t mappingSize_ = 0;
    std::map<std::string, std::uint32_t, std::less<>> exports_;
};

std::unique_ptr<Image> Image::load(std::span<const std::uint8_t> file,
                                   const ImportResolver& resolve, std::string* why,
                                   const LoadOptions& options) {
    Loader loader(file, resolve, options);
    return loader.run(why);
}

std::unique_ptr<Image> Image::loadFile(const std::string& path, const ImportResolver& resolve,
                                       std::string* why, const LoadOptions& options) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = options.name + ": cannot read " + path;
        return nullptr;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    // The bytes may go once load returns, because the image works on its own mapped copy.
    return load(bytes, resolve, why, options);
}

bool Image::looksLikePe(std::span<const std::uint8_t> head) {
    return head.size() >= 2 && head[0] == 'M' && head[1] == 'Z';
}

Image::~Image() {
    // Pointers from entryPoint and exportAddress, and code running in the image, are invalid from
    // here on.
    munmap(reinterpret_cast<void*>(base_), size_);
}

void* Image::entryPoint() const {
    // An entry RVA of 0 means there is no entry point; it must not be taken for the image's first
    // byte.
    return entryRva_ ? reinterpret_cast<void*>(base_ + entryRva_) : nullptr;
}

void* Image::exportAddress(std::string_view name) const {
    // Names must match exactly, including case; an unknown one gives null.
    auto it = exports_.find(name);
    return it == exports_.end() ? nullptr : reinterpret_cast<void*>(base_ + it->second);
}

std::vector<std::string> Image::exportNames() const {
    std::vector<std::string> names;
    // The map is ordered, so the names come out sorted, not in the order of the file's table.
    for (const auto& [name, rva] : exports_) names.push_back(name);
    return names;
}

std::string Image::sectionOf(std::uint32_t rva) const {
    for (const Section& s : sections_) {
        // Testing the start first keeps the subtraction from wrapping. Where sections overlap, the
        // first in the table wins; the headers and gaps between sections give an empty name.
        if (rva >= s.rva && rva - s.rva < s.size) return s.name;
    }
    return "";
}

}  // namespace zan::sim::pe
