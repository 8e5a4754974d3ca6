// The PE loader against the shipped "QLX4470Ce50.dll": mapping, relocation, import binding,
// exports, protections, the entry routine, the refusals, and damaged copies of the file.
#include "sim/pe/pe_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using zan::sim::pe::Image;
using zan::sim::pe::ImportResolver;
using zan::sim::pe::LoadOptions;

// String literals join at compile time, so the path points into the build tree; the DLL has to be
// built before these tests run, which SetUp checks.
const char* const kDllPath = ZAN_BINARY_DIR "/pe/QLX4470Ce50.dll";

// A file that cannot be opened gives an empty vector, not an error, because the stream iterators
// compare equal at once. SetUp's size check turns that into a failure.
std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
}

// The names a library's name list holds (one a line, # comments), or the .def file's exports.
std::set<std::string> namesIn(const std::string& path, char comment) {
    std::ifstream in(path);
    std::set<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        // Without a comment character find returns npos, and substr then keeps the whole line.
        line = line.substr(0, line.find(comment));
        std::istringstream words(line);
        std::string word;
        // Only the first word of a line counts. That drops whatever follows an export's name, and
        // a LIBRARY line goes as a whole, including the library name after the keyword. Blank and
        // comment-only lines yield no word.
        if (words >> word && word != "LIBRARY" && word != "EXPORTS") names.insert(word);
    }
    return names;
}

// What the entry routine's one system call saw.
std::uintptr_t disabledModule = 0;
// The image calls this through a raw address in its import table, so it is a plain function that
// leaves its argument in a global for the test to compare with the image's base.
PE_CALLBACK int recordDisable(void* module) {
    disabledModule = reinterpret_cast<std::uintptr_t>(module);
    return 1;
}
// Bound to every import other than DisableThreadLibraryCalls: binding needs a non-null address,
// even for functions the tests never reach.
PE_CALLBACK int doNothing() {
    return 0;
}

// The returned function captures this, so the Resolver must stay alive and in place for as long as
// the loader may call it. Names are recorded before the unbound check, so a refused import also
// shows up in asked.
struct Resolver {
    std::set<std::string> asked;
    std::string unbound;  // this name gets no binding
    ImportResolver function() {
        return [this](std::string_view dll, std::string_view name) -> void* {
            asked.insert(std::string(dll) + "!" + std::string(name));
            if (name == unbound) return nullptr;
            if (name == "DisableThreadLibraryCalls") return reinterpret_cast<void*>(&recordDisable);
            return reinterpret_cast<void*>(&doNothing);
        };
    }
};

// Little-endian field access to a PE file's headers, by file offset.
struct PeFile {
    std::vector<std::uint8_t> bytes;
    std::uint32_t u32(std::size_t at) const {
        // memcpy reads a field at any alignment. The value comes out in host byte order, which
        // matches the file on a little-endian host. The caller keeps all four bytes within the
        // vector.
        std::uint32_t v;
        std::memcpy(&v, &bytes[at], 4);
        return v;
    }
    void put32(std::size_t at, std::uint32_t v) { std::memcpy(&bytes[at], &v, 4); }
    void put16(std::size_t at, std::uint16_t v) { std::memcpy(&bytes[at], &v, 2); }
    // The word at 0x3C is the file offset of the PE signature, and the COFF header follows its
    // four bytes: 0x80 there gives 0x84.
    std::size_t coff() const { return u32(0x3C) + 4; }
    std::size_t optional() const { return coff() + 20; }
    // In a PE32 optional header the directories start at byte 96, eight bytes each: the RVA, then
    // the size. Directory 5 is therefore at 96 + 40 = 136, and adding 4 to the result reaches its
    // size.
    std::size_t directory(int i) const { return optional() + 96 + 8 * i; }
    std::uint32_t directoryRva(int i) const { return u32(directory(i)); }
    // The file offset of an image offset, through the section table.
    std::size_t fileOffset(std::uint32_t rva) const {
        std::uint16_t count = bytes[coff() + 2] | (bytes[coff() + 3] << 8);
        std::uint16_t optionalSize = bytes[coff() + 16] | (bytes[coff() + 17] << 8);
        // The section table starts where the optional header ends, by the size the COFF header
        // states, not by a fixed length.
        std::size_t table = optional() + optionalSize;
        for (std::uint16_t i = 0; i < count; ++i) {
            std::size_t s = table + 40 * i;
            std::uint32_t va = u32(s + 12), raw = u32(s + 16), offset = u32(s + 20);
            // The range is the section's raw size, so only bytes stored in the file are found. For
            // a section at 0x2000 whose data starts at file offset 0x600, image offset 0x2010
            // gives 0x610.
            if (rva >= va && rva < va + raw) return offset + (rva - va);
        }
        ADD_FAILURE() << "offset " << rva << " is in no section";
        return 0;
    }
};

class PeImageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        file.bytes = readFile(kDllPath);
        // A fatal failure in SetUp keeps the test body from running, so the tests can index the
        // headers without checking for a missing file.
        ASSERT_GT(file.bytes.size(), 4096u) << kDllPath << " has not been built";
    }
    // Uses the fixture's resolver, so the imports asked for add up in resolver.asked over all
    // loads of a test.
    std::unique_ptr<Image> load(const PeFile& f, std::string* why, bool relocate = false) {
        LoadOptions options;
        options.name = "QLX4470Ce50.dll";
        options.forceRelocation = relocate;
        return Image::load(f.bytes, resolver.function(), why, options);
    }
    PeFile file;
    Resolver resolver;
};

TEST_F(PeImageTest, BindsEveryImportByNameAndFindsTheDefFilesExports) {
    std::string why;
    auto image = load(file, &why);
    ASSERT_TRUE(image) << why;
    EXPECT_TRUE(image->isDll());

    std::set<std::string> listed;
    for (const auto& [dll, list] :
         {std::pair{"coredll.dll", "coredll.names"}, std::pair{"ceddk.dll", "ceddk.names"}}) {
        for (const std::string& name :
             namesIn(ZAN_SOURCE_DIR "/platform/wince/" + std::string(list), '#')) {
            listed.insert(std::string(dll) + "!" + name);
        }
    }
    // Without this check the loop below would pass when no import was resolved at all.
    EXPECT_FALSE(resolver.asked.empty());
    for (const std::string& asked : resolver.asked) EXPECT_TRUE(listed.count(asked)) << asked;

    std::set<std::string> wanted = namesIn(ZAN_SOURCE_DIR "/library/QLX4470Ce50.def", ';');
    std::vector<std::string> names = image->exportNames();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), wanted);
    for (const std::string& name : wanted) {
        void* address = image->exportAddress(name);
        // Fatal, so rvaOf is never given an address outside the image, such as the null of a
        // missing export.
        ASSERT_TRUE(image->contains(address)) << name;
        EXPECT_EQ(image->sectionOf(image->rvaOf(address)), ".text") << name;
    }
    EXPECT_EQ(image->exportAddress("COM_Nothing"), nullptr);
    EXPECT_EQ(image->entryPoint(), image->exportAddress("DllEntry"));
}

// The entry routine's call through the import table works at the preferred base and moved
// elsewhere: its code reaches the table through absolute addresses that only relocation fixes.
TEST_F(PeImageTest, TheEntryRoutineRunsAtThePreferredBaseAndRelocated) {
    std::string why;
    auto first = load(file, &why);
    ASSERT_TRUE(first) << why;
    // The first image must still be alive here: its mapping is what forces this one to another
    // base without forceRelocation.
    auto second = load(file, &why);  // the preferred base is taken now
    ASSERT_TRUE(second) << why;
    auto third = load(file, &why, true);
    ASSERT_TRUE(third) << why;
    EXPECT_TRUE(second->relocated());
    EXPECT_TRUE(third->relocated());
    EXPECT_NE(second->base(), first->base());
    for (const Image* image : {first.get(), second.get(), third.get()}) {
        using Entry = int (*)(void*, std::uint32_t, void*);
        auto entry = reinterpret_cast<Entry>(image->entryPoint());
        // Cleared for each image, so a value left by the previous one cannot satisfy the check
        // below.
        disabledModule = 0;
        // Reason 1 is DLL_PROCESS_ATTACH. The base goes in as the module handle and must arrive
        // unchanged in recordDisable.
        EXPECT_EQ(entry(reinterpret_cast<void*>(image->base()), 1, nullptr), 1);
        EXPECT_EQ(disabledModule, image->base());
    }
}

// Code pages are executable and not writable, data writable and not executable, headers
// read-only: as the process's own map shows them.
TEST_F(PeImageTest, EachPageHasItsSectionsProtection) {
    std::string why;
    // Forced relocation makes the loader patch the code section, so the r-x below also shows that
    // write access was taken away afterwards.
    auto image = load(file, &why, true);
    ASSERT_TRUE(image) << why;
    auto protectionAt = [](std::uintptr_t address) {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line)) {
            unsigned long start = 0, end = 0;
            char perms[5] = {};
            if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) == 3 &&
                address >= start && address < end) {
                // The fourth character, private or shared, is dropped.
                return std::string(perms, 3);
            }
        }
        return std::string("unmapped");
    };
    EXPECT_EQ(protectionAt(image->base()), "r--");
    EXPECT_EQ(protectionAt(reinterpret_cast<std::uintptr_t>(image->exportAddress("COM_Init"))),
              "r-x");
    std::uint32_t data = file.directoryRva(12);  // the import address table: written when bound
    ASSERT_NE(data, 0u);
    EXPECT_EQ(protectionAt(image->base() + data), "rw-");
}

// One damage each, and the one-line reason it gets.
TEST_F(PeImageTest, RefusesWhatItCannotHonourWithOneLine) {
    struct Case {
        const char* what;
        std::function<void(PeFile&, Resolver&)> damage;
        bool relocate;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"not MZ", [](PeFile& f, Resolver&) { f.bytes[0] = 'Z'; }, false, "not a PE file"},
        {"cut in the headers", [](PeFile& f, Resolver&) { f.bytes.resize(0x100); }, false,
         "truncated optional header"},
        {"cut before the PE header", [](PeFile& f, Resolver&) { f.bytes.resize(0x60); }, false,
         "no PE signature"},
        {"PE32+", [](PeFile& f, Resolver&) { f.put16(f.optional(), 0x20B); }, false,
         "a 64-bit (PE32+) image"},
        {"x86-64 machine", [](PeFile& f, Resolver&) { f.put16(f.coff(), 0x8664); }, false,
         "machine 0x8664 is not i386"},
        {"TLS directory",
         [](PeFile& f, Resolver&) {
             // A directory entry is an RVA and a size; both are set so that the directory counts
             // as present.
             f.put32(f.directory(9), 0x1000);
             f.put32(f.directory(9) + 4, 24);
         },
         false, "has a TLS directory"},
        {"delay-load imports", [](PeFile& f, Resolver&) { f.put32(f.directory(13) + 4, 32); },
         false, "delay-load imports"},
        {"unbound import", [](PeFile&, Resolver& r) { r.unbound = "Sleep"; }, false,
         "imports Sleep from coredll.dll, which has no binding"},
        {"import by ordinal",
         [](PeFile& f, Resolver&) {
             std::size_t descriptor = f.fileOffset(f.directoryRva(1));
             // The first field of an import descriptor is the RVA of its lookup table. An entry
             // there with the top bit set imports by ordinal, held in the low 16 bits: 0x80000007
             // is ordinal 7.
             std::size_t lookup = f.fileOffset(f.u32(descriptor));
             f.put32(lookup, 0x80000007);
         },
         false, "imports ordinal 7 from "},
        {"forwarded export",
         [](PeFile& f, Resolver&) {
             std::size_t exports = f.fileOffset(f.directoryRva(0));
             std::size_t functions = f.fileOffset(f.u32(exports + 28));
             // An export whose RVA falls inside the export directory is a forwarder, and the RVA
             // then points to its target string. Offset 28 holds the RVA of the function table and
             // offset 12 that of the library's name, so the first export now reads as forwarded to
             // that name.
             f.put32(functions, f.u32(exports + 12));  // the library's name, in the directory
         },
         false, "is forwarded to QLX4470Ce50.dll"},
        {"unknown relocation type",
         [](PeFile& f, Resolver&) {
             std::size_t block = f.fileOffset(f.directoryRva(5));
             // A block's entries follow its 8-byte header. The top four bits of an entry are the
             // type: 0xA000 is type 10 at page offset 0. Relocation is forced in this case, as
             // entries matter only when the image moves.
             f.put16(block + 8, 0xA000);
         },
         true, "relocation type 10 is not supported"},
        {"relocation outside the image",
         [](PeFile& f, Resolver&) {
             std::size_t block = f.fileOffset(f.directoryRva(5));
             // The first field of a block is the RVA of the page its entries patch.
             f.put32(block, 0x7FFF000);
         },
         true, "lies outside the image"},
        {"moved with no relocations", [](PeFile& f, Resolver&) { f.put32(f.directory(5) + 4, 0); },
         true, "has no relocations"},
        {"section beyond the file",
         [](PeFile& f, Resolver&) {
             std::size_t table =
                 f.optional() + (f.bytes[f.coff() + 16] | f.bytes[f.coff() + 17] << 8);
             // Offset 20 of the first section header is where its data starts in the file.
             f.put32(table + 20, 0x7FFFFFF0);
         },
         false, "beyond the end of the file"},
        {"huge SizeOfImage", [](PeFile& f, Resolver&) { f.put32(f.optional() + 56, 0xFFFFF000); },
         false, "SizeOfImage 0xFFFFF000 is out of range"},
    };
    for (const Case& c : cases) {
        PeFile damaged = file;
        // A fresh resolver for each case, so an unbound name does not carry over into the next.
        Resolver r;
        c.damage(damaged, r);
        std::string why;
        LoadOptions options;
        options.name = "QLX4470Ce50.dll";
        options.forceRelocation = c.relocate;
        auto image = Image::load(damaged.bytes, r.function(), &why, options);
        EXPECT_FALSE(image) << c.what;
        EXPECT_THAT(why, StartsWith("QLX4470Ce50.dll: ")) << c.what;
        EXPECT_THAT(why, HasSubstr(c.reason)) << c.what;
        EXPECT_EQ(why.find('\n'), std::string::npos) << c.what;
    }
}

// Damaged copies: random bytes over the headers and the import, export and relocation tables,
// and cut files. Each is loaded or refused with a reason; none may crash the loader or make it
// read or write outside the file and the mapping (the sanitizer build checks that too).
TEST_F(PeImageTest, DamagedCopiesAreLoadedOrRefusedNeverFollowed) {
    std::vector<std::pair<std::size_t, std::size_t>> regions = {{0, 0x400}};
    for (int d : {0, 1, 5}) {
        std::size_t at = file.fileOffset(file.directoryRva(d));
        // The window is clamped to the end of the file, so the damage below always lands on
        // existing bytes.
        regions.push_back({at, std::min<std::size_t>(0x600, file.bytes.size() - at)});
    }
    // The fixed seed repeats the same damage on every run, so a failing round can be reproduced.
    std::mt19937 random(2117);
    int loaded = 0, refused = 0;
    for (int round = 0; round < 3000; ++round) {
        PeFile damaged = file;
        auto [start, length] = regions[random() % regions.size()];
        int flips = 1 + random() % 8;
        for (int i = 0; i < flips; ++i) {
            std::size_t at = start + random() % length;
            // About a quarter of the damaged bytes become 0xFF, which favours huge sizes and
            // offsets.
            damaged.bytes[at] = (random() % 4 == 0) ? 0xFF : static_cast<std::uint8_t>(random());
        }
        // Every tenth round also cuts the file, to anything from empty to one byte short. Those
        // rounds are even, so cut files are loaded without forced relocation.
        if (round % 10 == 0) damaged.bytes.resize(random() % damaged.bytes.size());
        std::string why;
        Resolver r;
        LoadOptions options;
        options.forceRelocation = round % 2 == 1;
        auto image = Image::load(damaged.bytes, r.function(), &why, options);
        if (image) {
            ++loaded;
            EXPECT_LE(image->size(), 64u << 20);
        } else {
            ++refused;
            // No name is set in the options here, so the reason starts with the loader's default
            // prefix.
            EXPECT_THAT(why, StartsWith("image: "));
        }
    }
    // Both outcomes occur: the damage reaches the checks and leaves some copies loadable.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(refused, 0);
}

// The resolver would refuse any import, but the reason expected is the failed read, with the path
// in it.
TEST(PeImageFile, AMissingFileIsRefused) {
    std::string why;
    auto image = Image::loadFile(
        "/nonexistent/QLX4470Ce50.dll", [](std::string_view, std::string_view) { return nullptr; },
        &why);
    EXPECT_FALSE(image);
    EXPECT_THAT(why, HasSubstr("cannot read /nonexistent/QLX4470Ce50.dll"));
}

}  // namespace
