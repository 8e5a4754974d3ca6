// The device manager: loads "QLX4470Ce50.dll", finds the stream entry points of a prefix by name
// in its export table, activates devices (active key with "Key", "Name", "ClientInfo", nested
// _Init) and serves applications by device name.
//
// Activation, application calls and power notifications run on a simulated thread: the driver
// code they reach makes platform calls. The queries and addExisting() may be called from outside
// the device as well.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zan::sim {

class Device;

struct ActiveDevice {
    std::uint32_t handle;   // what DeviceActivate gave
    std::string name;       // "COM2:"; empty when the device has no index
    std::string prefix;     // "COM"
    std::string key;        // the device key, e.g. Drivers\BuiltIn\ZanPciToSerial1
    std::string activeKey;  // e.g. Drivers\Active\03
    std::uint32_t context;  // what _Init returned
};

class DeviceManager {
  public:
    explicit DeviceManager(Device& device);
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // --- Activation --------------------------------------------------------------------------
    // DeviceActivate: device handle, or 0 when the key, library or _Init failed.
    std::uint32_t activate(const std::string& keyPath, std::uint32_t clientWord);
    // Runs the device's _Deinit and removes its active key. Calls on its open handles fail with
    // last error 6 from then on, without reaching the driver.
    bool deactivate(std::uint32_t deviceHandle);
    std::vector<ActiveDevice> active() const;  // callable from outside the device too
    std::optional<ActiveDevice> find(const std::string& name) const;  // by name, any case
    // A device that is already active when the device boots (a board's "active" entries): an
    // active key with "Key" and "Name" and no library behind it. Callable from outside.
    std::uint32_t addExisting(const std::string& name, const std::string& keyPath,
                              const std::string& prefix);
    // Why the last activation on this device failed (empty when none did).
    std::string lastFailure() const;

    // --- Applications ------------------------------------------------------------------------
    // Each sets the calling thread's last error as the driver left it; open gives 0 on failure.
    std::uint32_t open(const std::string& name, std::uint32_t access, std::uint32_t share = 0);
    std::uint32_t read(std::uint32_t handle, void* buffer, std::uint32_t count);
    std::uint32_t write(std::uint32_t handle, const void* buffer, std::uint32_t count);
    std::uint32_t seek(std::uint32_t handle, std::int32_t amount, std::uint32_t type);
    bool ioControl(std::uint32_t handle, std::uint32_t code, void* input, std::uint32_t inputSize,
                   void* output, std::uint32_t outputSize, std::uint32_t* actual);
    bool close(std::uint32_t handle);
    // The simulated process exits: each handle it still holds gets the process-exit
    // notification (0x010303FF), then is closed.
    void processExit(const std::string& process);

    // Power notifications to every active device (down in reverse activation order, up in
    // activation order).
    void powerDown();
    void powerUp();

    // --- Library notifications ---------------------------------------------------------------
    // DisableThreadNotifications(module) as the library's entry routine called it.
    void noteThreadNotificationsDisabled(std::uintptr_t module);
    std::vector<std::uintptr_t> threadNotificationsDisabled() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zan::sim
