#include "sim/isr/shipped_isr.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "sim/io_bus.h"
#include "sim/pe/pe_image.h"

#ifndef ZAN_ISR_DLL
#error "ZAN_ISR_DLL must name the built zaniisr44x.dll"
#endif

namespace zan::sim {

namespace {

constexpr std::uint32_t kPortSpace = 0x10000;  // below: an x86 I/O port; above: mapped
constexpr int kMaxInstances = 16;              // the handler's table
constexpr int kPositions = 4;
constexpr std::uint32_t kPciInfo = 256, kIsaInfo = 258;
constexpr std::size_t kWindowBytes = 4096;  // one faulting byte per instance and position

using CreateFn = unsigned long (*)();
using DestroyFn = int (*)(unsigned long);
using ControlFn = int (*)(unsigned long, unsigned long, void*, unsigned long, void*, unsigned long,
                          unsigned long*);
using EntryFn = unsigned long (*)(unsigned long);
using DllEntryFn = int (*)(void*, unsigned long, void*);
constexpr unsigned long kProcessAttach = 1;

// What the trap needs while an entry runs on this thread.
struct Serving {
    IoBus* bus;
    const pe::Image* image;
    std::uintptr_t window;
    const std::uint32_t* windowAddresses;  // slot -> bus address
};
thread_local Serving* serving = nullptr;
struct sigaction previous_action;
std::atomic<std::uint64_t> trapped{0};
std::atomic<std::uint64_t> patched{0};

// The general registers in ModRM order.
constexpr int kReg32[8] = {REG_EAX, REG_ECX, REG_EDX, REG_EBX, REG_ESP, REG_EBP, REG_ESI, REG_EDI};

void setReg8(greg_t* g, int reg, std::uint8_t value) {
    // AL, CL, DL, BL, then AH, CH, DH, BH.
    greg_t& r = g[kReg32[reg & 3]];
    int shift = reg < 4 ? 0 : 8;
    r = (r & ~(greg_t(0xFF) << shift)) | (greg_t(value) << shift);
}

// The bytes of a ModRM memory operand: the ModRM byte, a SIB byte, a displacement.
int modrmLength(const std::uint8_t* m) {
    int mod = m[0] >> 6, rm = m[0] & 7, length = 1;
    if (rm == 4) {
        ++length;
        if (mod == 0 && (m[1] & 7) == 5) length += 4;
    } else if (mod == 0 && rm == 5) {
        length += 4;
    }
    if (mod == 1) length += 1;
    if (mod == 2) length += 4;
    return length;
}

void forward(int signal, siginfo_t* info, void* context) {
    if (previous_action.sa_flags & SA_SIGINFO) {
        previous_action.sa_sigaction(signal, info, context);
    } else if (previous_action.sa_handler == SIG_DFL || previous_action.sa_handler == SIG_IGN) {
        // The instruction runs again and the fault takes its default course.
        ::signal(signal, SIG_DFL);
    } else {
        previous_action.sa_handler(signal);
    }
}

// The bus address a fault in the trap page stands for, or nothing for any other address.
bool windowAddress(const Serving& s, const siginfo_t* info, std::uint32_t* address) {
    auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (at < s.window || at - s.window >= std::uintptr_t(kMaxInstances * kPositions)) return false;
    *address = s.windowAddresses[at - s.window];
    return true;
}

// What a register address stands for: itself, or for a trap-page slot the bus address behind it.
std::uint32_t busAddress(const Serving& s, std::uint32_t address) {
    std::uintptr_t at = address;
    if (at >= s.window && at - s.window < std::uintptr_t(kMaxInstances * kPositions)) {
        return s.windowAddresses[at - s.window];
    }
    return address;
}

// What ZanIsrReadRegister jumps to when patched: the same cdecl signature.
PE_CALLBACK unsigned char patchedReadRegister(unsigned long address) {
    const Serving* s = serving;
    if (!s) return 0xFF;  // outside an entry: a floating bus
    patched.fetch_add(1, std::memory_order_relaxed);
    return s->bus->read8(busAddress(*s, static_cast<std::uint32_t>(address)));
}

void onFault(int signal, siginfo_t* info, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    greg_t* g = uc->uc_mcontext.gregs;
    const Serving* s = serving;
    const auto* ip = reinterpret_cast<const std::uint8_t*>(g[REG_EIP]);
    if (!s || !s->image->contains(ip)) return forward(signal, info, context);
    auto dx = static_cast<std::uint32_t>(g[REG_EDX] & 0xFFFF);
    auto al = static_cast<std::uint8_t>(g[REG_EAX] & 0xFF);
    std::uint32_t address = 0;
    int length = 0;
    switch (ip[0]) {
        case 0xEC:  // in al, dx
            setReg8(g, 0, s->bus->read8(dx));
            length = 1;
            break;
        case 0xE4:  // in al, imm8
            setReg8(g, 0, s->bus->read8(ip[1]));
            length = 2;
            break;
        case 0xEE:  // out dx, al
            s->bus->write8(dx, al);
            length = 1;
            break;
        case 0xE6:  // out imm8, al
            s->bus->write8(ip[1], al);
            length = 2;
            break;
        case 0x0F:  // movzx r32, byte [m]
            if (ip[1] == 0xB6 && (ip[2] >> 6) != 3 && windowAddress(*s, info, &address)) {
                g[kReg32[(ip[2] >> 3) & 7]] = s->bus->read8(address);
                length = 2 + modrmLength(ip + 2);
            }
            break;
        case 0x8A:  // mov r8, byte [m]
            if ((ip[1] >> 6) != 3 && windowAddress(*s, info, &address)) {
                setReg8(g, (ip[1] >> 3) & 7, s->bus->read8(address));
                length = 1 + modrmLength(ip + 1);
            }
            break;
        default:
            break;
    }
    if (length == 0) return forward(signal, info, context);  // a real fault in the handler
    g[REG_EIP] += length;
    trapped.fetch_add(1, std::memory_order_relaxed);
}

template <typename F>
F exported(const pe::Image& image, const char* name) {
    void* at = image.exportAddress(name);
    if (!at) throw std::runtime_error(image.name() + ": exports no " + name);
    return reinterpret_cast<F>(at);
}

std::uint32_t word(const std::uint8_t* record, int index) {
    const std::uint8_t* b = record + 4 * index;
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

void setWord(std::uint8_t* record, int index, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) record[4 * index + i] = std::uint8_t(value >> (8 * i));
}

}  // namespace

struct ShippedIsr::Loaded {
    std::unique_ptr<pe::Image> image;
    CreateFn create = nullptr;
    DestroyFn destroy = nullptr;
    ControlFn control = nullptr;
    EntryFn pci = nullptr;
    EntryFn isa = nullptr;
    std::uintptr_t window = 0;
    std::array<std::uint32_t, kMaxInstances * kPositions> windowAddresses{};
    std::uint8_t* readRegister = nullptr;  // ZanIsrReadRegister in the mapped image
    std::array<std::uint8_t, 5> shippedBytes{};
    RegisterAccess access = RegisterAccess::Trapped;  // as mapped
};

namespace {
// ZanIsrReadRegister's offset in the image, from the link map beside the file.
std::uint32_t readRegisterRva(const std::string& dllPath, std::uint32_t preferredBase) {
    std::string mapPath = dllPath.substr(0, dllPath.rfind('.')) + ".map";
    std::ifstream map(mapPath);
    std::string line;
    while (std::getline(map, line)) {
        // "                0x64a410e0                ZanIsrReadRegister"
        std::istringstream words(line);
        std::string address, name, more;
        if (!(words >> address >> name) || (words >> more)) continue;
        if (name != "ZanIsrReadRegister" && name != "_ZanIsrReadRegister") continue;
        if (address.rfind("0x", 0) != 0) continue;
        return static_cast<std::uint32_t>(std::stoull(address, nullptr, 16)) - preferredBase;
    }
    throw std::runtime_error(mapPath + " does not place ZanIsrReadRegister");
}

void writeCode(std::uint8_t* at, const std::uint8_t* bytes, std::size_t size) {
    auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    auto first = reinterpret_cast<std::uintptr_t>(at) & ~(page - 1);
    auto length = reinterpret_cast<std::uintptr_t>(at) + size - first;
    auto* start = reinterpret_cast<void*>(first);
    if (mprotect(start, length, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
        throw std::runtime_error("zaniisr44x.dll: its code cannot be patched");
    }
    std::memcpy(at, bytes, size);
    mprotect(start, length, PROT_READ | PROT_EXEC);
}
}  // namespace

ShippedIsr& ShippedIsr::instance() {
    // Never destroyed: the trap and the image stay for the life of the process, as the kernel
    // keeps a loaded handler.
    static ShippedIsr* isr = new ShippedIsr;
    return *isr;
}

// Keyed by the device's address: a replaced device is never freed, so no later device can
// take its address and meet its handler's used instances.
ShippedIsr& ShippedIsr::of(const Device& device) {
    static auto* mutex = new std::mutex;
    static auto* copies = new std::map<const Device*, ShippedIsr*>;  // never unloaded
    std::lock_guard lock(*mutex);
    ShippedIsr*& isr = (*copies)[&device];
    if (!isr) isr = new ShippedIsr;
    return *isr;
}

ShippedIsr::ShippedIsr() : path_(ZAN_ISR_DLL), loaded_(std::make_unique<Loaded>()) {
    std::string why;
    pe::LoadOptions options;
    options.name = "zaniisr44x.dll";
    // The handler links nothing: an import would be refused here.
    loaded_->image = pe::Image::loadFile(
        path_, [](std::string_view, std::string_view) -> void* { return nullptr; }, &why, options);
    if (!loaded_->image) throw std::runtime_error(why + " (" + path_ + ")");
    const pe::Image& image = *loaded_->image;
    loaded_->create = exported<CreateFn>(image, "CreateInstance");
    loaded_->destroy = exported<DestroyFn>(image, "DestroyInstance");
    loaded_->control = exported<ControlFn>(image, "IOControl");
    loaded_->pci = exported<EntryFn>(image, "ZanISRHandler44x");
    loaded_->isa = exported<EntryFn>(image, "ZanISRHandler44xISA");
    void* window = mmap(nullptr, kWindowBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (window == MAP_FAILED) throw std::runtime_error("zaniisr44x.dll: no page for the trap");
    loaded_->window = reinterpret_cast<std::uintptr_t>(window);
    if (auto* entry = reinterpret_cast<DllEntryFn>(image.entryPoint())) {
        if (!entry(reinterpret_cast<void*>(image.base()), kProcessAttach, nullptr)) {
            throw std::runtime_error("zaniisr44x.dll: its entry routine refused to attach");
        }
    }
    std::uint32_t rva = readRegisterRva(path_, image.preferredBase());
    if (rva >= image.size() || image.sectionOf(rva) != ".text") {
        throw std::runtime_error("zaniisr44x.dll: ZanIsrReadRegister is not in its code");
    }
    loaded_->readRegister = reinterpret_cast<std::uint8_t*>(image.base() + rva);
    std::memcpy(loaded_->shippedBytes.data(), loaded_->readRegister, 5);
    setRegisterAccess(RegisterAccess::Patched);
    // One trap for every copy: it finds the copy serving on this thread.
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction trap;
        std::memset(&trap, 0, sizeof trap);
        trap.sa_sigaction = onFault;
        trap.sa_flags = SA_SIGINFO;
        sigemptyset(&trap.sa_mask);
        sigaction(SIGSEGV, &trap, &previous_action);
    });
}

ShippedIsr::~ShippedIsr() = default;

void ShippedIsr::setRegisterAccess(RegisterAccess access) {
    if (access == loaded_->access) return;
    if (access == RegisterAccess::Patched) {
        // jmp rel32 to the simulator's read.
        auto from = reinterpret_cast<std::uintptr_t>(loaded_->readRegister) + 5;
        auto to = reinterpret_cast<std::uintptr_t>(&patchedReadRegister);
        std::uint32_t rel = static_cast<std::uint32_t>(to - from);
        std::uint8_t jump[5] = {0xE9, std::uint8_t(rel), std::uint8_t(rel >> 8),
                                std::uint8_t(rel >> 16), std::uint8_t(rel >> 24)};
        writeCode(loaded_->readRegister, jump, sizeof jump);
    } else {
        writeCode(loaded_->readRegister, loaded_->shippedBytes.data(), 5);
    }
    loaded_->access = access;
}

ShippedIsr::RegisterAccess ShippedIsr::registerAccess() const {
    return loaded_->access;
}

std::uint64_t ShippedIsr::patchedAccesses() const {
    return patched.load(std::memory_order_relaxed);
}

unsigned long ShippedIsr::createInstance() {
    return loaded_->create();
}

bool ShippedIsr::destroyInstance(unsigned long instance) {
    return loaded_->destroy(instance) != 0;
}

bool ShippedIsr::ioControl(unsigned long instance, std::uint32_t code, const void* input,
                           std::uint32_t inputSize, void* output, std::uint32_t outputSize) {
    std::uint8_t record[4 * (2 + kPositions)];
    void* in = const_cast<void*>(input);
    std::uint32_t size = code == kPciInfo ? 12 : code == kIsaInfo ? 24 : 0;
    if (size && input && inputSize == size && instance < kMaxInstances) {
        std::memcpy(record, input, size);
        for (int p = 0; p < int(size / 4) - 2; ++p) {
            std::uint32_t address = word(record, 2 + p);
            if (address < kPortSpace) continue;
            int slot = int(instance) * kPositions + p;
            loaded_->windowAddresses[slot] = address;
            setWord(record, 2 + p, static_cast<std::uint32_t>(loaded_->window + slot));
        }
        in = record;
    }
    unsigned long returned = 0;
    return loaded_->control(instance, code, in, inputSize, output, outputSize, &returned) != 0;
}

unsigned long ShippedIsr::serve(bool isa, unsigned long instance, IoBus& bus) {
    Serving context{&bus, loaded_->image.get(), loaded_->window, loaded_->windowAddresses.data()};
    Serving* outer = serving;
    serving = &context;
    unsigned long answer = (isa ? loaded_->isa : loaded_->pci)(instance);
    serving = outer;
    return answer;
}

std::uint64_t ShippedIsr::trappedAccesses() const {
    return trapped.load(std::memory_order_relaxed);
}

}  // namespace zan::sim
