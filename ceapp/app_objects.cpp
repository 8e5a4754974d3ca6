/*
 * Keeps the handle table behind the application calls and the texts that describe its objects in
 * reports. Handles own their objects through shared pointers, while names refer to them only
 * weakly, so an object goes when its last handle and last running call let go of it. CallActivity
 * holds such a reference for the length of a call and installs itself as the kernel's current
 * activity.
 */
#include "ceapp/app_objects.h"

#include <cstdio>
#include <cstdlib>

#include "sim/device.h"
#include "sim/wide.h"

namespace zan::ceapp {

std::string hexHandle(std::uintptr_t handle) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(handle));
    return text;
}

AppObject::AppObject(Kind kind, sim::Kernel* kernel, void* kernelHandle, std::u16string name)
    : kind_(kind), kernel_(kernel), kernel_handle_(kernelHandle), name_(std::move(name)) {}

std::shared_ptr<AppObject> AppObject::port(std::uint32_t deviceHandle, std::string deviceName) {
    auto object = std::make_shared<AppObject>(Kind::Port, nullptr, nullptr, std::u16string());
    object->device_handle_ = deviceHandle;
    object->device_name_ = std::move(deviceName);
    return object;
}

AppObject::~AppObject() {
    // A port carries no kernel and no kernel handle, so nothing is closed here for it; CloseHandle
    // closes it through the device manager.
    if (kernel_ && kernel_handle_) kernel_->closeHandle(kernel_handle_);
}

std::string AppObject::describe(std::uintptr_t handle) const {
    std::string text;
    switch (kind_) {
        case Kind::Port:
            return device_name_ + " (port handle " + hexHandle(handle) + ")";
        case Kind::Event:
            text = "event " + hexHandle(handle);
            break;
        case Kind::Mutex:
            text = "mutex " + hexHandle(handle);
            break;
        case Kind::Thread:
            text = "thread " + hexHandle(handle);
            if (thread_ && kernel_) text += " \"" + kernel_->threadName(thread_->id) + "\"";
            return text;
    }
    if (!name_.empty()) text += " \"" + sim::toUtf8(name_) + "\"";
    return text;
}

ObjectTable& ObjectTable::of(sim::Device& device) {
    // One table per device; a test process boots several devices one after the other.
    static sim::Device* owner = nullptr;
    static ObjectTable* table = nullptr;
    // The table is added to a device when that device first differs from the last one asked for;
    // later calls reuse the cached pointer.
    if (owner != &device || !table) {
        table = &device.add<ObjectTable>(device);
        owner = &device;
    }
    return *table;
}

std::uintptr_t ObjectTable::add(std::shared_ptr<AppObject> object) {
    std::uintptr_t handle = next_;
    if (object->kind() == AppObject::Kind::Port) {
        handle = object->deviceHandle();
    } else {
        // Only kernel objects use up numbers: the first gets 0x40000000, the next 0x40000004,
        // however many ports are opened in between.
        next_ += 4;
    }
    // emplace leaves an existing entry alone, so a repeated number shows up here instead of
    // silently replacing a live object.
    if (!handles_.emplace(handle, std::move(object)).second) {
        std::fprintf(stderr, "zan-sim: application handle %s handed out twice\n",
                     hexHandle(handle).c_str());
        std::abort();
    }
    return handle;
}

std::shared_ptr<AppObject> ObjectTable::find(std::uintptr_t handle) const {
    auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : it->second;
}

std::shared_ptr<AppObject> ObjectTable::take(std::uintptr_t handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return nullptr;
    // Moved out before the erase, so the caller can still use the object, as CloseHandle does to
    // get a port's device handle.
    std::shared_ptr<AppObject> object = std::move(it->second);
    handles_.erase(it);
    return object;
}

std::shared_ptr<AppObject> ObjectTable::named(AppObject::Kind kind,
                                              const std::u16string& name) const {
    auto it = names_.find({kind, name});
    // The entry may outlive its object; lock then gives null, the same answer as for a name never
    // used.
    return it == names_.end() ? nullptr : it->second.lock();
}

void ObjectTable::remember(const std::shared_ptr<AppObject>& object) {
    // Assignment replaces an expired entry, which lets a name be used again.
    names_[{object->kind(), object->name()}] = object;
}

std::string ObjectTable::nextThreadName(const std::string& process) {
    std::string program = process;
    // "term.exe" gives "term thread 1", then "term thread 2". The count is kept under the full
    // process name, suffix included.
    if (program.size() > 4 && program.compare(program.size() - 4, 4, ".exe") == 0) {
        program.resize(program.size() - 4);
    }
    return program + " thread " + std::to_string(++threads_made_[process]);
}

CallActivity::CallActivity(sim::Kernel& kernel, const char* function, std::uintptr_t handle,
                           std::shared_ptr<AppObject> object)
    : kernel_(kernel), function_(function), handle_(handle), object_(std::move(object)) {
    before_ = kernel_.setActivity(this);
}

CallActivity::~CallActivity() {
    // Puts back the activity found on construction, so nested calls must end in the reverse order
    // of their start.
    kernel_.setActivity(before_);
}

std::string CallActivity::describe() const {
    std::string text = function_;
    text += " on ";
    text += object_ ? object_->describe(handle_) : "handle " + hexHandle(handle_) + " (none)";
    return text;
}

}  // namespace zan::ceapp
