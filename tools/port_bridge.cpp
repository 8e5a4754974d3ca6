/*
 * Carries bytes both ways between one simulated COM port and a host pseudo-terminal. On the host
 * side, serviceTerminal reads the terminal into `to_port_` and writes `to_host_` out to it; on
 * simulated threads, writerLoop and readerLoop move those queues to and from the port through the
 * device manager. `mutex_` guards both queues, the byte count and `closing_`, while wakeInDevice
 * and wakeHost tell the other side that there is work. Changes of terminal settings travel in
 * `to_port_` as jobs among the bytes. openTerminal must come before makeLink and start, and
 * openPort before start, which copies the port's settings onto the terminal.
 */
#include "tools/port_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "serial/serial_ioctl.h"
#include "sim/device.h"
#include "sim/device_manager.h"

namespace zan::tools {

namespace {

constexpr std::uint32_t kReadWrite = 0x80000000u | 0x40000000u;
// These two share a value but not a meaning: kForever is a wait without a time limit, kRefused is
// what a device manager read or write returns in place of a count when it fails.
constexpr std::uint32_t kForever = 0xFFFFFFFFu;
constexpr std::uint32_t kRefused = 0xFFFFFFFFu;
// A read returns at once with what the ring holds, or waits this long for a first byte.
constexpr std::uint32_t kFirstByteWaitMs = 200;
// After a short read the reader lets the ring fill a little, so that one read and one
// terminal write carry many bytes.
constexpr std::uint32_t kShortRead = 256;
constexpr sim::Nanos kGatherTime = 1 * sim::kMillisecond;

// Reads errno here, so it must be called before anything else can overwrite it.
std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

void BridgeLog::add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

// Swapping with an empty vector hands over the lines in the order they were added and leaves the
// log empty.
std::vector<std::string> BridgeLog::take() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
}

// The actions hold a reference to the kernel and the bare event pointer, so both must still exist
// when they run.
void wakeInDevice(sim::Kernel& kernel, void* event) {
    // A posted action runs at a scheduling point of whatever thread holds the CPU; the event
    // is set from a device event instead, where setting it never switches threads.
    kernel.post([&kernel, event] {
        kernel.events().after(0, [&kernel, event] { kernel.setEvent(event, "bridge wake"); });
    });
}

PortBridge::PortBridge(sim::Device& device, std::string name, BridgeLog& log, int hostWake)
    : device_(device), name_(std::move(name)), log_(log), host_wake_(hostWake) {}

PortBridge::~PortBridge() {
    // The link goes before the descriptors are closed: once they are, the system may give the same
    // terminal path to another program, and the comparison below would no longer tell whose link
    // it is.
    if (!link_path_.empty()) {
        // Only a link that still names this bridge's terminal is removed.
        char target[PATH_MAX];
        // readlink adds no terminating zero, so the string is built from the length it returns.
        ssize_t n = readlink(link_path_.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == terminal_path_) {
            unlink(link_path_.c_str());
        }
    }
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
}

// The slave can be opened only after grantpt and unlockpt have run on the master. After a failure,
// descriptors already opened stay in `master_` and `slave_` for the destructor to close.
std::optional<std::string> PortBridge::openTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) return errnoText("posix_openpt");
    if (grantpt(master_) != 0) return errnoText("grantpt");
    if (unlockpt(master_) != 0) return errnoText("unlockpt");
    char path[128];
    if (ptsname_r(master_, path, sizeof path) != 0) return errnoText("ptsname");
    terminal_path_ = path;
    // start sets the terminal through this descriptor. While it is open, the master also sees no
    // hangup when an outside program closes the terminal.
    slave_ = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return errnoText(terminal_path_);
    int flags = fcntl(master_, F_GETFL);
    // Without O_NONBLOCK, serviceTerminal could stall the host thread on a terminal that has no
    // input or is full.
    if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) {
        return errnoText("fcntl");
    }
    return std::nullopt;
}

// The link is named after the port up to its colon, so "COM2:" gives "COM2" in `dir`. Other
// characters than letters and digits are refused, which also keeps a slash from leading out of the
// directory.
std::optional<std::string> PortBridge::makeLink(const std::string& dir) {
    std::string base;
    for (char c : name_) {
        if (c == ':') break;
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            return "'" + name_ + "' is not a name for a link";
        }
        base.push_back(c);
    }
    if (base.empty()) return "'" + name_ + "' is not a name for a link";
    struct stat st;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errnoText(dir);
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return dir + " is not a directory";
    std::string path = dir + "/" + base;
    // lstat looks at the link itself, so a link whose target is gone is found and replaced too;
    // symlink would fail on an existing name.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) return path + " exists and is not a symbolic link";
        if (unlink(path.c_str()) != 0) return errnoText(path);
    }
    if (symlink(terminal_path_.c_str(), path.c_str()) != 0) return errnoText(path);
    // Recorded only once the link exists, since the destructor acts on any path stored here.
    link_path_ = path;
    return std::nullopt;
}

std::optional<std::string> PortBridge::openPort() {
    sim::Kernel& kernel = device_.kernel();
    sim::DeviceManager& dm = device_.devices();
    std::uint32_t h = dm.open(name_, kReadWrite, 0);
    if (h == 0) return "open failed with error " + std::to_string(kernel.lastError());
    std::uint32_t actual = 0;
    DCB dcb{};
    if (!dm.ioControl(h, IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb, sizeof dcb, &actual)) {
        // The error is fetched before the close, which could set another one.
        std::string why = "line settings unreadable, error " + std::to_string(kernel.lastError());
        dm.close(h);
        return why;
    }
    // Reads return what the ring holds, or wait a while for a first byte; writes wait until
    // their last byte is in the UART, however long the line holds them back.
    COMMTIMEOUTS t = {MAXDWORD, MAXDWORD, kFirstByteWaitMs, 0, 0};
    if (!dm.ioControl(h, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, nullptr, 0, &actual)) {
        std::string why = "timeouts refused, error " + std::to_string(kernel.lastError());
        dm.close(h);
        return why;
    }
    // Stored only after every step has worked, so a failed set-up leaves `handle_` at 0 and
    // closePort has nothing to close.
    dcb_ = dcb;
    handle_ = h;
    return std::nullopt;
}

void PortBridge::start() {
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    // CLOCAL ignores modem control lines and CREAD enables receiving.
    t.c_cflag |= CREAD | CLOCAL;
    applyToTermios(terminalLineOf(dcb_), t);
    tcsetattr(slave_, TCSANOW, &t);
    // What the terminal shows of it: a pseudo-terminal may not keep every field.
    termios shown{};
    tcgetattr(master_, &shown);
    // The baseline for checkTerminalLine. Taken from the terminal and not from `dcb_`, it keeps a
    // field the pseudo-terminal dropped from looking like a program's change.
    seen_ = terminalLineOf(shown);

    sim::Kernel& kernel = device_.kernel();
    reader_wake_ = kernel.createEvent("bridge reader");
    writer_wake_ = kernel.createEvent("bridge writer");
    reader_ = kernel.spawn(
        "bridge " + name_ + " read", [this] { readerLoop(); }, sim::kDefaultPriority, "bridge.exe");
    writer_ = kernel.spawn(
        "bridge " + name_ + " write", [this] { writerLoop(); }, sim::kDefaultPriority,
        "bridge.exe");
}

// POLLIN is left out while the queue to the port is full, so unread bytes stay in the terminal.
// POLLOUT is asked for only when there is something to write; otherwise a writable terminal would
// wake the poll again and again.
short PortBridge::pollEvents() {
    std::lock_guard lock(mutex_);
    short events = 0;
    if (!closing_ && to_port_bytes_ < kQueueLimit) events |= POLLIN;
    if (!to_host_.empty()) events |= POLLOUT;
    return events;
}

void PortBridge::checkTerminalLine() {
    termios t{};
    if (tcgetattr(master_, &t) != 0) return;
    TerminalLine now = terminalLineOf(t);
    if (seen_ && now == *seen_) return;
    {
        std::lock_guard lock(mutex_);
        // Carries the old and the new line, so applyLine can work from the difference. It takes
        // its place behind bytes already queued, which still go out with the old settings.
        to_port_.push_back(Job{{}, seen_.value_or(now), now});
    }
    seen_ = now;
    wakeInDevice(device_.kernel(), writer_wake_);
}

void PortBridge::serviceTerminal(short revents) {
    // Settings first: bytes written after a change must go out with it.
    checkTerminalLine();
    if (revents & (POLLIN | POLLHUP)) {
        std::size_t room;
        {
            std::lock_guard lock(mutex_);
            // With 4000 bytes outstanding the room is 96. The min keeps the unsigned subtraction
            // from wrapping.
            room = closing_ ? 0 : kQueueLimit - std::min(to_port_bytes_, kQueueLimit);
        }
        if (room > 0) {
            std::vector<std::uint8_t> bytes(room);
            ssize_t n = ::read(master_, bytes.data(), room);
            if (n > 0) {
                bytes.resize(static_cast<std::size_t>(n));
                {
                    std::lock_guard lock(mutex_);
                    to_port_bytes_ += bytes.size();
                    to_port_.push_back(Job{std::move(bytes), std::nullopt, std::nullopt});
                }
                wakeInDevice(device_.kernel(), writer_wake_);
            }
        }
    }
    std::vector<std::uint8_t> out;
    {
        // Written from a copy, so that the lock is not held during the system call.
        std::lock_guard lock(mutex_);
        out.assign(to_host_.begin(), to_host_.end());
    }
    if (out.empty()) return;
    ssize_t n = ::write(master_, out.data(), out.size());
    if (n <= 0) return;  // full: the terminal's reader is behind; try again when it has room
    bool wakeReader = false;
    {
        std::lock_guard lock(mutex_);
        // The reader only appends, so the first n bytes are still the ones just written, and a
        // partial write leaves the rest in order.
        to_host_.erase(to_host_.begin(), to_host_.begin() + n);
        if (reader_waits_) {
            reader_waits_ = false;
            wakeReader = true;
        }
    }
    if (wakeReader) wakeInDevice(device_.kernel(), reader_wake_);
}

void PortBridge::wakeHost() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(host_wake_, &one, sizeof one);
}

// --- Simulated threads ----------------------------------------------------------------------

void PortBridge::writerLoop() {
    sim::Kernel& kernel = device_.kernel();
    sim::DeviceManager& dm = device_.devices();
    for (;;) {
        Job job;
        bool have = false;
        {
            std::lock_guard lock(mutex_);
            if (closing_) return;
            if (!to_port_.empty()) {
                job = std::move(to_port_.front());
                to_port_.pop_front();
                have = true;
            }
        }
        if (!have) {
            kernel.waitEvent(writer_wake_, kForever, "bridge writer idle");
            continue;
        }
        if (job.after) {
            // A settings job has both lines set and no bytes, so it skips the byte accounting
            // below.
            applyLine(*job.before, *job.after);
            continue;
        }
        std::size_t done = 0;
        while (done < job.bytes.size()) {
            std::uint32_t n = dm.write(handle_, job.bytes.data() + done,
                                       static_cast<std::uint32_t>(job.bytes.size() - done));
            {
                std::lock_guard lock(mutex_);
                if (closing_) return;
                // Checked before n is used as a count. `closing_` is tested first, so a write that
                // fails because of closePort is not logged as an error.
                if (n == kRefused) {
                    log_.add(name_ + " write failed with error " +
                             std::to_string(kernel.lastError()) +
                             "; the port is no longer bridged");
                    closing_ = true;
                    return;
                }
                done += n;
                bytes_to_port_ += n;
            }
            // Only an abort ends a write early; give the line a moment before the rest.
            if (n == 0) kernel.sleep(10 * sim::kMillisecond);
        }
        {
            std::lock_guard lock(mutex_);
            // Subtracted only when the whole job is written, so bytes of a write in progress still
            // count against kQueueLimit.
            to_port_bytes_ -= job.bytes.size();
        }
        wakeHost();
    }
}

std::optional<std::string> PortBridge::applyLine(const TerminalLine& before,
                                                 const TerminalLine& after) {
    sim::Kernel& kernel = device_.kernel();
    sim::DeviceManager& dm = device_.devices();
    std::uint32_t actual = 0;
    // The change is applied to the settings the port reports now, so fields that the terminal line
    // does not cover are carried over.
    DCB current = dcb_;
    dm.ioControl(handle_, IOCTL_SERIAL_GET_DCB, nullptr, 0, &current, sizeof current, &actual);
    DCB wanted = current;
    if (!patchDcb(wanted, before, after)) return std::nullopt;
    std::optional<std::string> refused;
    if (dm.ioControl(handle_, IOCTL_SERIAL_SET_DCB, &wanted, sizeof wanted, nullptr, 0, &actual)) {
        // Read back, so that `dcb_` and the log show what the port holds and not what was asked
        // for.
        dm.ioControl(handle_, IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb_, sizeof dcb_, &actual);
        log_.add(name_ + " line settings " + describe(dcb_));
    } else {
        refused = "line settings " + describe(wanted) + " refused with error " +
                  std::to_string(kernel.lastError()) + "; keeping " + describe(current);
        log_.add(name_ + " " + *refused);
        dcb_ = current;
    }
    wakeHost();
    return refused;
}

std::optional<std::string> PortBridge::setLine(const TerminalLine& line) {
    return applyLine(terminalLineOf(dcb_), line);
}

void PortBridge::readerLoop() {
    sim::Kernel& kernel = device_.kernel();
    sim::DeviceManager& dm = device_.devices();
    std::vector<std::uint8_t> buffer(2048);
    for (;;) {
        std::size_t room;
        {
            std::lock_guard lock(mutex_);
            if (closing_) return;
            // Holding 4000 bytes leaves room for 96, and that is all the next read asks for. Since
            // only this thread adds to `to_host_`, the room cannot shrink before the insert below.
            room = kQueueLimit - std::min(to_host_.size(), kQueueLimit);
            // Set under the same lock as the room test, so serviceTerminal cannot free space in
            // between without seeing the flag.
            if (room == 0) reader_waits_ = true;
        }
        if (room == 0) {
            // The terminal is full: leave the bytes in the port, whose flow control holds the
            // peer back, until the terminal has taken some.
            kernel.waitEvent(reader_wake_, kForever, "bridge reader waits for the terminal");
            continue;
        }
        std::uint32_t n = dm.read(handle_, buffer.data(),
                                  static_cast<std::uint32_t>(std::min(room, buffer.size())));
        {
            std::lock_guard lock(mutex_);
            if (closing_) return;
            if (n == kRefused) {
                log_.add(name_ + " read failed with error " + std::to_string(kernel.lastError()) +
                         "; the port is no longer bridged");
                closing_ = true;
                return;
            }
            to_host_.insert(to_host_.end(), buffer.begin(), buffer.begin() + n);
            bytes_to_host_ += n;
        }
        if (n > 0) wakeHost();
        // A read of 100 bytes is followed by the pause, one of 256 or more is not. An empty read
        // has already waited for its first byte.
        if (n > 0 && n < kShortRead) kernel.sleep(kGatherTime);
    }
}

void PortBridge::closePort() {
    {
        // `closing_` is set before the handle is closed, so a loop whose call ends because of the
        // close returns quietly.
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    sim::Kernel& kernel = device_.kernel();
    if (handle_ != 0) device_.devices().close(handle_);
    handle_ = 0;
    // Wakes a loop that is idle on its event, so that it sees `closing_` and returns.
    if (reader_wake_) kernel.setEvent(reader_wake_, "bridge closing");
    if (writer_wake_) kernel.setEvent(writer_wake_, "bridge closing");
}

std::string PortBridge::summary() const {
    return name_ + " " + std::to_string(bytes_to_port_.load()) +
           " bytes from the terminal to the port, " + std::to_string(bytes_to_host_.load()) +
           " bytes from the port to the terminal";
}

}  // namespace zan::tools
