#include "sim/device_manager.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>

#include "platform/platform.h"
#include "sim/device.h"
#include "sim/kernel.h"
#include "sim/pe/bindings.h"
#include "sim/pe/loaded_images.h"
#include "sim/registry.h"
#include "sim/wide.h"

#ifndef ZAN_LIBRARY_DIR
#define ZAN_LIBRARY_DIR "."
#endif

namespace zan::sim {

namespace {

// Win32 results the device manager reports itself.
constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kInvalidHandle = 6;
constexpr std::uint32_t kNotSupported = 50;
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kModuleNotFound = 126;
constexpr std::uint32_t kProcNotFound = 127;
constexpr std::uint32_t kDeviceInUse = 2404;

constexpr std::uint32_t kProcessExitCode = 0x010303FF;
constexpr std::uint32_t kFailedCount = 0xFFFFFFFFu;

// A loaded library: a Linux module (dlopen) or a PE image of the target, found by its first
// two bytes ("MZ").
struct Module {
    void* handle = nullptr;            // what the entry routine gets: dlopen's, or the base
    const pe::Image* image = nullptr;  // for a PE image
    void* symbol(const std::string& name) const {
        return image ? image->exportAddress(name) : dlsym(handle, name.c_str());
    }
    LibraryEntry entry() const {
        return reinterpret_cast<LibraryEntry>(image ? image->entryPoint()
                                                    : dlsym(handle, "DllEntry"));
    }
};

bool startsAsPe(const std::string& path) {
    std::uint8_t head[2] = {};
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    return pe::Image::looksLikePe(std::span<const std::uint8_t>(head, n));
}

std::string fileNameOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// dlopen gives back the copy already in the process for a file (by name or by inode), so a
// file loaded before is mapped again from a copy of its own, unlinked once mapped. Each copy's
// name is new to the process: dlopen would also match a name an earlier copy had.
void* openFreshElf(const std::string& path, std::string* why) {
    static std::mutex* mutex = new std::mutex;  // the check and the load as one step
    static unsigned copies = 0;
    std::lock_guard lock(*mutex);
    void* loaded = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (!loaded) {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* error = dlerror();
            *why = error ? error : "cannot load " + path;
        }
        return handle;
    }
    dlclose(loaded);  // only the reference the check took

    const char* tmp = std::getenv("TMPDIR");
    std::string copy = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + fileNameOf(path) + "." +
                       std::to_string(getpid()) + "." + std::to_string(++copies) + ".XXXXXX";
    int fd = mkstemp(copy.data());
    if (fd < 0) {
        *why = path + ": no copy for a fresh load (" + std::strerror(errno) + ")";
        return nullptr;
    }
    close(fd);
    std::error_code error;
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing,
                               error);
    void* handle = error ? nullptr : dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (error) {
        *why = path + ": no copy for a fresh load (" + error.message() + ")";
    } else if (!handle) {
        const char* text = dlerror();
        *why = text ? text : "cannot load " + copy;
    }
    unlink(copy.c_str());
    return handle;
}

// The libraries one boot has loaded. A device loads its driver DLLs afresh at every boot, so
// each device manager maps images of its own: the same code, globals as the file has them.
// Nothing is ever unloaded: a replaced device's parked threads may still be inside its copy.
class BootLibraries {
  public:
    // The module, or nothing with the reason. Runs the entry routine on the boot's first load.
    std::optional<Module> load(const std::string& path, std::string* why) {
        {
            std::lock_guard lock(mutex_);
            auto it = loaded_.find(path);
            if (it != loaded_.end()) return it->second;
        }
        std::optional<Module> module = startsAsPe(path) ? loadPe(path, why) : loadElf(path, why);
        if (!module) return std::nullopt;
        {
            std::lock_guard lock(mutex_);
            auto [it, fresh] = loaded_.emplace(path, *module);
            if (!fresh) return it->second;  // another thread attached it meanwhile
        }
        // The entry routine makes platform calls (scheduling points): no lock is held here.
        LibraryEntry entry = module->entry();
        if (entry &&
            !entry(reinterpret_cast<HANDLE>(module->handle), DLL_PROCESS_ATTACH, nullptr)) {
            std::lock_guard lock(mutex_);
            loaded_.erase(path);
            *why = path + ": the entry routine refused the attach";
            return std::nullopt;
        }
        return module;
    }

  private:
    static std::optional<Module> loadElf(const std::string& path, std::string* why) {
        void* handle = openFreshElf(path, why);
        if (!handle) return std::nullopt;
        return Module{handle, nullptr};
    }

    // The target's DLL, its imports bound to the target's system calls over this device. It is
    // mapped for good, like a module that is never unloaded; a later boot's copy is relocated
    // when an earlier one holds the preferred base.
    static std::optional<Module> loadPe(const std::string& path, std::string* why) {
        pe::LoadOptions options;
        options.name = fileNameOf(path);
        auto image =
            pe::Image::loadFile(path, pe::resolverOver({pe::systemBindings()}), why, options);
        if (!image) return std::nullopt;
        if (!image->isDll()) {
            *why = options.name + ": an executable, not a library";
            return std::nullopt;
        }
        const pe::Image& kept = pe::LoadedImages::keep(std::move(image));
        return Module{reinterpret_cast<void*>(kept.base()), &kept};
    }

    std::mutex mutex_;
    std::map<std::string, Module> loaded_;
};

struct EntryPoints {
    StreamInit init = nullptr;
    StreamDeinit deinit = nullptr;
    StreamOpen open = nullptr;
    StreamClose close = nullptr;
    StreamRead read = nullptr;
    StreamWrite write = nullptr;
    StreamSeek seek = nullptr;
    StreamIoControl ioControl = nullptr;
    StreamPower powerUp = nullptr;
    StreamPower powerDown = nullptr;
};

template <class F>
F entryOf(const Module& module, const std::string& prefix, const char* function) {
    return reinterpret_cast<F>(module.symbol(prefix + "_" + function));
}

EntryPoints findEntryPoints(const Module& module, const std::string& prefix) {
    EntryPoints e;
    e.init = entryOf<StreamInit>(module, prefix, "Init");
    e.deinit = entryOf<StreamDeinit>(module, prefix, "Deinit");
    e.open = entryOf<StreamOpen>(module, prefix, "Open");
    e.close = entryOf<StreamClose>(module, prefix, "Close");
    e.read = entryOf<StreamRead>(module, prefix, "Read");
    e.write = entryOf<StreamWrite>(module, prefix, "Write");
    e.seek = entryOf<StreamSeek>(module, prefix, "Seek");
    e.ioControl = entryOf<StreamIoControl>(module, prefix, "IOControl");
    e.powerUp = entryOf<StreamPower>(module, prefix, "PowerUp");
    e.powerDown = entryOf<StreamPower>(module, prefix, "PowerDown");
    return e;
}

// "Dll" names a file in the library directory, never a path elsewhere.
bool plainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
}

// A stream prefix is three letters or digits; it becomes part of the entry point names.
bool validPrefix(const std::string& prefix) {
    return prefix.size() == 3 && std::all_of(prefix.begin(), prefix.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
           });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Bookkeeping. Every structure update happens under mutex_ and between driver calls, so no
// other simulated thread ever sees it half done; no lock is held while the driver runs.
// ---------------------------------------------------------------------------------------------
struct DeviceManager::Impl {
    enum class State { Initializing, Active, Removing };

    struct Record {
        ActiveDevice info;
        std::u16string activeKeyWide;  // handed to _Init; lives as long as the record
        EntryPoints entries;
        State state = State::Initializing;
    };

    struct OpenHandle {
        std::shared_ptr<Record> device;
        std::uint32_t openContext;
        std::string process;
    };

    explicit Impl(Device& d) : device(d) {}

    Device& device;
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Record>> records;  // activation order
    std::map<std::uint32_t, std::shared_ptr<OpenHandle>> handles;
    std::uint32_t nextHandle = 1;   // device and open handles share the numbers
    unsigned nextActiveNumber = 1;  // Drivers\Active\NN
    std::string lastFailure;
    std::vector<std::uintptr_t> notificationsDisabled;
    BootLibraries libraries;

    Kernel& kernel() { return device.kernel(); }
    Registry& registry() { return device.registry(); }

    // The file a "Dll" name loads: the driver file chosen for the device (or by $ZAN_DRIVER)
    // when its file name is the same, else the name in the library directory.
    std::string libraryPath(const std::string& dll) const {
        std::string driver = device.options().driverFile;
        if (driver.empty()) {
            const char* chosen = std::getenv("ZAN_DRIVER");
            if (chosen) driver = chosen;
        }
        if (!driver.empty() && fileNameOf(driver) == dll) return driver;
        std::string directory = device.options().libraryDir;
        if (directory.empty()) directory = ZAN_LIBRARY_DIR;
        return directory + "/" + dll;
    }
    bool onSimulatedThread() { return kernel().current() >= 0; }

    void setError(std::uint32_t code) {
        if (onSimulatedThread()) kernel().setLastError(code);
    }
    void chargeCall() {
        if (onSimulatedThread()) kernel().charge(kernel().timing().callCost);
    }
    std::uint32_t fail(std::uint32_t code, std::string why) {
        {
            std::lock_guard lock(mutex);
            lastFailure = std::move(why);
        }
        setError(code);
        return 0;
    }

    bool nameTakenLocked(const std::string& name) const {
        return std::any_of(records.begin(), records.end(), [&](const auto& r) {
            return !r->info.name.empty() && equalsIgnoreCase(r->info.name, name);
        });
    }

    // The name for a new device of this prefix: the key's "Index" if it has one, else the
    // first free of 1..9, then 0; empty when none is free.
    std::optional<std::string> pickNameLocked(const std::string& prefix,
                                              std::optional<std::uint32_t> index) const {
        if (index) {
            std::string name = prefix + std::to_string(*index) + ":";
            if (nameTakenLocked(name)) return std::nullopt;
            return name;
        }
        for (unsigned i : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 0u}) {
            std::string name = prefix + std::to_string(i) + ":";
            if (!nameTakenLocked(name)) return name;
        }
        return std::string();
    }

    // Creates the device's active key; called with mutex held.
    std::shared_ptr<Record> addRecordLocked(const std::string& name, const std::string& prefix,
                                            const std::string& keyPath, bool writeClient,
                                            std::uint32_t clientWord) {
        std::string activeKey;
        do {
            char number[16];
            std::snprintf(number, sizeof number, "%02u", nextActiveNumber++);
            activeKey = std::string("Drivers\\Active\\") + number;
        } while (registry().keyExists(activeKey));
        registry().setText(activeKey, "Key", keyPath);
        if (!name.empty()) registry().setText(activeKey, "Name", name);
        if (writeClient) registry().setDword(activeKey, "ClientInfo", clientWord);

        auto record = std::make_shared<Record>();
        record->info = ActiveDevice{nextHandle++, name, prefix, keyPath, activeKey, 0};
        record->activeKeyWide = toWide(activeKey);
        records.push_back(record);
        return record;
    }

    void removeRecordLocked(const std::shared_ptr<Record>& record) {
        registry().deleteKey(record->info.activeKey);
        records.erase(std::remove(records.begin(), records.end(), record), records.end());
    }

    std::shared_ptr<Record> activeRecordLocked(std::uint32_t deviceHandle) const {
        for (const auto& r : records) {
            if (r->info.handle == deviceHandle && r->state == State::Active) return r;
        }
        return nullptr;
    }

    // The open handle if it exists and its device is still active; else last error 6.
    std::shared_ptr<OpenHandle> usable(std::uint32_t handle) {
        std::shared_ptr<OpenHandle> h;
        {
            std::lock_guard lock(mutex);
            auto it = handles.find(handle);
            if (it != handles.end() && it->second->device->state == State::Active) h = it->second;
        }
        if (!h) setError(kInvalidHandle);
        return h;
    }

    // Removes the handle and gives what it was, or null when there is none.
    std::shared_ptr<OpenHandle> take(std::uint32_t handle) {
        std::lock_guard lock(mutex);
        auto it = handles.find(handle);
        if (it == handles.end()) return nullptr;
        auto h = it->second;
        handles.erase(it);
        return h;
    }
};

DeviceManager::DeviceManager(Device& device) : impl_(std::make_unique<Impl>(device)) {}
DeviceManager::~DeviceManager() = default;

// ---------------------------------------------------------------------------------------------
// Activation
// ---------------------------------------------------------------------------------------------
std::uint32_t DeviceManager::activate(const std::string& keyPath, std::uint32_t clientWord) {
    Impl& m = *impl_;
    if (!m.onSimulatedThread()) {
        m.kernel().reportMisuse("device activation outside a simulated thread", "device manager");
        return 0;
    }
    Registry& registry = m.registry();
    if (!registry.keyExists(keyPath)) {
        return m.fail(kFileNotFound, "no device key " + keyPath);
    }
    std::optional<std::string> dll = registry.getText(keyPath, "Dll");
    if (!dll || !plainFileName(*dll)) {
        return m.fail(kInvalidParameter, keyPath + ": \"Dll\" is missing or not a file name");
    }
    std::optional<std::string> prefix = registry.getText(keyPath, "Prefix");
    if (!prefix || !validPrefix(*prefix)) {
        return m.fail(kInvalidParameter, keyPath + ": \"Prefix\" is missing or not 3 letters");
    }
    std::string why;
    std::optional<Module> module = m.libraries.load(m.libraryPath(*dll), &why);
    if (!module) return m.fail(kModuleNotFound, why);
    EntryPoints entries = findEntryPoints(*module, *prefix);
    if (!entries.init) {
        return m.fail(kProcNotFound, *dll + " has no " + *prefix + "_Init");
    }

    std::shared_ptr<Impl::Record> record;
    {
        std::lock_guard lock(m.mutex);
        std::optional<std::string> name =
            m.pickNameLocked(*prefix, registry.getDword(keyPath, "Index"));
        if (!name) {
            m.lastFailure = keyPath + ": the name for its \"Index\" is in use";
        } else {
            record = m.addRecordLocked(*name, *prefix, keyPath, true, clientWord);
            record->entries = entries;
        }
    }
    if (!record) {
        m.setError(kDeviceInUse);
        return 0;
    }

    // Nested on the calling thread: the driver may activate further devices from here.
    DWORD context = entries.init(wptr(record->activeKeyWide),
                                 reinterpret_cast<const void*>(std::uintptr_t(clientWord)));
    std::lock_guard lock(m.mutex);
    if (context == 0) {
        m.removeRecordLocked(record);
        m.lastFailure = *prefix + "_Init failed for " + keyPath;
        return 0;
    }
    record->info.context = context;
    record->state = Impl::State::Active;
    return record->info.handle;
}

bool DeviceManager::deactivate(std::uint32_t deviceHandle) {
    Impl& m = *impl_;
    std::shared_ptr<Impl::Record> record;
    {
        std::lock_guard lock(m.mutex);
        record = m.activeRecordLocked(deviceHandle);
        // From here on the device's open handles fail without reaching the driver.
        if (record) record->state = Impl::State::Removing;
    }
    if (!record) {
        m.setError(kInvalidHandle);
        return false;
    }
    if (record->entries.deinit) record->entries.deinit(record->info.context);
    std::lock_guard lock(m.mutex);
    m.removeRecordLocked(record);
    return true;
}

std::vector<ActiveDevice> DeviceManager::active() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<ActiveDevice> list;
    for (const auto& r : impl_->records) list.push_back(r->info);
    return list;
}

std::optional<ActiveDevice> DeviceManager::find(const std::string& name) const {
    std::lock_guard lock(impl_->mutex);
    for (const auto& r : impl_->records) {
        if (!r->info.name.empty() && equalsIgnoreCase(r->info.name, name)) return r->info;
    }
    return std::nullopt;
}

std::uint32_t DeviceManager::addExisting(const std::string& name, const std::string& keyPath,
                                         const std::string& prefix) {
    std::lock_guard lock(impl_->mutex);
    auto record = impl_->addRecordLocked(name, prefix, keyPath, false, 0);
    record->state = Impl::State::Active;
    return record->info.handle;
}

std::string DeviceManager::lastFailure() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lastFailure;
}

// ---------------------------------------------------------------------------------------------
// Applications
// ---------------------------------------------------------------------------------------------
std::uint32_t DeviceManager::open(const std::string& name, std::uint32_t access,
                                  std::uint32_t share) {
    Impl& m = *impl_;
    m.chargeCall();
    std::shared_ptr<Impl::Record> record;
    {
        std::lock_guard lock(m.mutex);
        for (const auto& r : m.records) {
            if (r->state == Impl::State::Active && !r->info.name.empty() &&
                equalsIgnoreCase(r->info.name, name)) {
                record = r;
                break;
            }
        }
    }
    if (!record) {
        m.setError(kFileNotFound);
        return 0;
    }
    if (!record->entries.open) {
        m.setError(kNotSupported);
        return 0;
    }
    DWORD openContext = record->entries.open(record->info.context, access, share);
    if (openContext == 0) return 0;  // the last error is the driver's
    std::string process = m.kernel().processOf(m.kernel().current());
    std::lock_guard lock(m.mutex);
    std::uint32_t handle = m.nextHandle++;
    m.handles[handle] = std::make_shared<Impl::OpenHandle>(
        Impl::OpenHandle{record, openContext, std::move(process)});
    return handle;
}

std::uint32_t DeviceManager::read(std::uint32_t handle, void* buffer, std::uint32_t count) {
    impl_->chargeCall();
    auto h = impl_->usable(handle);
    if (!h) return kFailedCount;
    if (!h->device->entries.read) {
        impl_->setError(kNotSupported);
        return kFailedCount;
    }
    return h->device->entries.read(h->openContext, buffer, count);
}

std::uint32_t DeviceManager::write(std::uint32_t handle, const void* buffer, std::uint32_t count) {
    impl_->chargeCall();
    auto h = impl_->usable(handle);
    if (!h) return kFailedCount;
    if (!h->device->entries.write) {
        impl_->setError(kNotSupported);
        return kFailedCount;
    }
    return h->device->entries.write(h->openContext, buffer, count);
}

std::uint32_t DeviceManager::seek(std::uint32_t handle, std::int32_t amount, std::uint32_t type) {
    impl_->chargeCall();
    auto h = impl_->usable(handle);
    if (!h) return kFailedCount;
    if (!h->device->entries.seek) {
        impl_->setError(kNotSupported);
        return kFailedCount;
    }
    return h->device->entries.seek(h->openContext, amount, type);
}

bool DeviceManager::ioControl(std::uint32_t handle, std::uint32_t code, void* input,
                              std::uint32_t inputSize, void* output, std::uint32_t outputSize,
                              std::uint32_t* actual) {
    impl_->chargeCall();
    auto h = impl_->usable(handle);
    if (!h) return false;
    if (!h->device->entries.ioControl) {
        impl_->setError(kNotSupported);
        return false;
    }
    // The driver's word is the platform's DWORD (unsigned long); a null pointer stays null.
    DWORD done = actual ? *actual : 0;
    const bool ok = h->device->entries.ioControl(h->openContext, code, static_cast<BYTE*>(input),
                                                 inputSize, static_cast<BYTE*>(output), outputSize,
                                                 actual ? &done : nullptr) != 0;
    if (actual) *actual = done;
    return ok;
}

bool DeviceManager::close(std::uint32_t handle) {
    Impl& m = *impl_;
    m.chargeCall();
    // Taken out first: calls on the handle fail from the moment the close begins.
    auto h = m.take(handle);
    if (!h || h->device->state != Impl::State::Active) {
        m.setError(kInvalidHandle);
        return false;
    }
    if (!h->device->entries.close) return true;
    return h->device->entries.close(h->openContext) != 0;
}

void DeviceManager::processExit(const std::string& process) {
    Impl& m = *impl_;
    m.chargeCall();
    std::vector<std::uint32_t> owned;  // in the order they were opened
    {
        std::lock_guard lock(m.mutex);
        for (const auto& [id, h] : m.handles) {
            if (h->process == process) owned.push_back(id);
        }
    }
    for (std::uint32_t id : owned) {
        std::shared_ptr<Impl::OpenHandle> h;
        {
            std::lock_guard lock(m.mutex);
            auto it = m.handles.find(id);
            if (it != m.handles.end()) h = it->second;
        }
        if (!h) continue;  // closed meanwhile
        if (h->device->state == Impl::State::Active && h->device->entries.ioControl) {
            DWORD record[4] = {16, 4, 0, 0};  // size, flags: the process is exiting
            DWORD actual = 0;
            h->device->entries.ioControl(h->openContext, kProcessExitCode,
                                         reinterpret_cast<BYTE*>(record), sizeof record, nullptr, 0,
                                         &actual);
        }
        auto taken = m.take(id);
        if (taken && taken->device->state == Impl::State::Active && taken->device->entries.close) {
            taken->device->entries.close(taken->openContext);
        }
    }
}

void DeviceManager::powerDown() {
    std::vector<std::shared_ptr<Impl::Record>> records;
    {
        std::lock_guard lock(impl_->mutex);
        records.assign(impl_->records.rbegin(), impl_->records.rend());
    }
    for (const auto& r : records) {
        if (r->state == Impl::State::Active && r->entries.powerDown) {
            r->entries.powerDown(r->info.context);
        }
    }
}

void DeviceManager::powerUp() {
    std::vector<std::shared_ptr<Impl::Record>> records;
    {
        std::lock_guard lock(impl_->mutex);
        records = impl_->records;
    }
    for (const auto& r : records) {
        if (r->state == Impl::State::Active && r->entries.powerUp) {
            r->entries.powerUp(r->info.context);
        }
    }
}

void DeviceManager::noteThreadNotificationsDisabled(std::uintptr_t module) {
    std::lock_guard lock(impl_->mutex);
    impl_->notificationsDisabled.push_back(module);
}

std::vector<std::uintptr_t> DeviceManager::threadNotificationsDisabled() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->notificationsDisabled;
}

}  // namespace zan::sim
