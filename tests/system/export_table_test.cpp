// The built library exports exactly the names of its export list, and its entry routine turns
// off thread notifications on process attach and accepts every notification.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/device.h"
#include "sim/device_manager.h"
#include "tests/support/device_fixture.h"

namespace zan::sim {
namespace {

const char* const kLibrary = ZAN_BINARY_DIR "/library/QLX4470Ce50.dll";

// The names after EXPORTS in the .def file (comments start with ';').
std::set<std::string> defExports() {
    std::ifstream in(ZAN_SOURCE_DIR "/library/QLX4470Ce50.def");
    EXPECT_TRUE(in) << "cannot read the export list";
    std::set<std::string> names;
    bool inExports = false;
    std::string line;
    while (std::getline(in, line)) {
        // Without a ';' find gives npos, and substr then keeps the whole line.
        line = line.substr(0, line.find(';'));
        std::istringstream words(line);
        std::string word;
        // Only the first word of a line counts, so anything after an exported name is dropped;
        // blank and comment-only lines have none.
        if (!(words >> word)) continue;
        if (word == "EXPORTS") {
            inExports = true;
        } else if (word == "LIBRARY") {
            // Ends the export section, so a LIBRARY line after EXPORTS adds no name.
            inExports = false;
        } else if (inExports) {
            names.insert(word);
        }
    }
    return names;
}

// Every defined global or weak symbol of the ELF module's dynamic symbol table.
std::set<std::string> dynamicExports(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    // Must come before the header copy; a file that cannot be opened reads as empty and also stops
    // here.
    if (file.size() < sizeof(Elf32_Ehdr)) {
        ADD_FAILURE() << path << " is not an ELF file";
        return names;
    }
    Elf32_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS32) {
        ADD_FAILURE() << path << " is not a 32-bit ELF file";
        return names;
    }
    auto section = [&](std::size_t i) {
        Elf32_Shdr s;
        // Copied out byte by byte because nothing guarantees the alignment of a header inside a
        // char buffer.
        std::memcpy(&s, file.data() + header.e_shoff + i * header.e_shentsize, sizeof s);
        return s;
    };
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        Elf32_Shdr symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM) continue;
        // For a dynamic symbol section, sh_link is the index of the string table that holds its
        // names.
        Elf32_Shdr strings = section(symbols.sh_link);
        // Entry 0 of an ELF symbol table is the reserved null symbol.
        for (std::size_t k = 1; k < symbols.sh_size / sizeof(Elf32_Sym); ++k) {
            Elf32_Sym sym;
            std::memcpy(&sym, file.data() + symbols.sh_offset + k * sizeof sym, sizeof sym);
            int binding = ELF32_ST_BIND(sym.st_info);
            // Undefined entries are imports, and local ones cannot be looked up from outside.
            if (sym.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) {
                continue;
            }
            names.insert(file.data() + strings.sh_offset + sym.st_name);
        }
    }
    return names;
}

TEST(ExportTable, TheLibraryExportsExactlyItsExportList) {
    std::set<std::string> expected = defExports();
    // With an empty list the dlsym loop below would pass without checking a name.
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(expected.count("DllEntry"));

    void* module = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    for (const std::string& name : expected) {
        EXPECT_NE(dlsym(module, name.c_str()), nullptr) << name << " is not exported";
    }
    std::set<std::string> exported = dynamicExports(kLibrary);
    for (const std::string& name : exported) {
        EXPECT_TRUE(expected.count(name)) << name << " is exported but not in the export list";
    }
    EXPECT_EQ(exported, expected);
}

class EntryRoutineTest : public test::DeviceTest {};

TEST_F(EntryRoutineTest, AttachTurnsOffThreadNotificationsAndEveryNotificationGivesOne) {
    void* module = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto entry = reinterpret_cast<LibraryEntry>(dlsym(module, "DllEntry"));
    ASSERT_NE(entry, nullptr);
    HANDLE self = reinterpret_cast<HANDLE>(0x5A00);
    std::vector<std::vector<std::uintptr_t>> disabledAfter;
    runThread([&] {
        for (DWORD reason :
             {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH}) {
            EXPECT_EQ(entry(self, reason, nullptr), 1) << "reason " << reason;
            // A snapshot after each call shows that attach adds the handle once and that the three
            // later reasons neither add nor remove one.
            disabledAfter.push_back(device().devices().threadNotificationsDisabled());
        }
    });
    const std::vector<std::uintptr_t> once = {0x5A00};
    EXPECT_EQ(disabledAfter, (std::vector<std::vector<std::uintptr_t>>{once, once, once, once}));
}

}  // namespace
}  // namespace zan::sim
