#include "tools/endpoints/pty_endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace zan::tools {

namespace {

std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

PtyEndpoint::PtyEndpoint(PortBridge& port, BridgeLog& log) : port_(port), log_(log) {}

PtyEndpoint::~PtyEndpoint() {
    if (!link_path_.empty()) {
        // Only a link that still names this terminal is removed.
        char target[PATH_MAX];
        ssize_t n = readlink(link_path_.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == terminal_path_) {
            unlink(link_path_.c_str());
        }
    }
    if (master_ >= 0) close(master_);
}

std::optional<std::string> PtyEndpoint::open() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) return errnoText("posix_openpt");
    if (grantpt(master_) != 0) return errnoText("grantpt");
    if (unlockpt(master_) != 0) return errnoText("unlockpt");
    char path[128];
    if (ptsname_r(master_, path, sizeof path) != 0) return errnoText("ptsname");
    terminal_path_ = path;
    // Opened only to set it up: the terminal keeps its settings while nobody has it.
    int slave = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return errnoText(terminal_path_);
    int flags = fcntl(master_, F_GETFL);
    if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) {
        return errnoText("fcntl");
    }
    int packet = 1;
    if (ioctl(master_, TIOCPKT, &packet) != 0) return errnoText("packet mode");

    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    t.c_cflag |= CREAD | CLOCAL;
    applyToTermios(terminalLineOf(port_.dcb()), t);
    tcsetattr(slave, TCSANOW, &t);
    close(slave);
    // What the terminal shows of it: a pseudo-terminal may not keep every field.
    termios shown{};
    tcgetattr(master_, &shown);
    seen_ = terminalLineOf(shown);
    return std::nullopt;
}

std::optional<std::string> PtyEndpoint::makeLink(const std::string& dir) {
    std::string base;
    for (char c : port_.name()) {
        if (c == ':') break;
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            return "'" + port_.name() + "' is not a name for a link";
        }
        base.push_back(c);
    }
    if (base.empty()) return "'" + port_.name() + "' is not a name for a link";
    struct stat st;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errnoText(dir);
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return dir + " is not a directory";
    std::string path = dir + "/" + base;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) return path + " exists and is not a symbolic link";
        if (unlink(path.c_str()) != 0) return errnoText(path);
    }
    if (symlink(terminal_path_.c_str(), path.c_str()) != 0) return errnoText(path);
    link_path_ = path;
    return std::nullopt;
}

std::string PtyEndpoint::where() const {
    return link_path_.empty() ? terminal_path_ : terminal_path_ + " " + link_path_;
}

std::vector<pollfd> PtyEndpoint::pollFds() {
    // A flush is a packet of its own; the terminal reports it as priority data, also while the
    // port has no room for bytes.
    // While no program has it the terminal reports a hang-up for ever; it is then looked at
    // on the bridge's regular tick instead.
    short events = POLLPRI;
    if (port_.roomToPort() > 0) events |= POLLIN;
    if (!port_.peekFromPort(1).empty()) events |= POLLOUT;
    return {pollfd{hung_up_ ? -1 : master_, events, 0}};
}

void PtyEndpoint::checkHostPresence(bool hungUp) {
    if (hungUp == hung_up_) return;
    hung_up_ = hungUp;
    if (hungUp) {
        log_.add(port_.name() + " the last program closed the port");
        port_.hostClosed();
        if (!port_.keepsWhileClosed()) flushStaleInput();
    } else {
        log_.add(port_.name() + " a program opened the port");
        port_.hostOpened();
    }
}

// What the terminal holds for a program that never read it would greet the next one.
void PtyEndpoint::flushStaleInput() {
    int slave = ::open(terminal_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) return;
    int unread = 0;
    if (ioctl(slave, TIOCINQ, &unread) == 0 && unread > 0) {
        port_.lostWhileClosed(static_cast<std::size_t>(unread));
    }
    tcflush(slave, TCIFLUSH);
    close(slave);
    // That open and close made a flush packet and a short hang-up of their own: both mean
    // nothing to the port.
    std::uint8_t status;
    while (::read(master_, &status, 1) > 0 && status != TIOCPKT_DATA) {
    }
}

void PtyEndpoint::checkTerminalLine() {
    termios t{};
    if (tcgetattr(master_, &t) != 0) return;
    TerminalLine now = terminalLineOf(t);
    if (seen_ && now == *seen_) return;
    port_.changeLine(seen_.value_or(now), now);
    seen_ = now;
}

void PtyEndpoint::service(const std::vector<pollfd>&) {
    pollfd now{master_, POLLIN | POLLPRI, 0};
    if (poll(&now, 1, 0) < 0) now.revents = 0;
    short revents = now.revents;
    // Settings first: bytes written after a change must go out with it.
    checkTerminalLine();
    port_.takeOutcomes();
    port_.takeLineEvents();
    if (revents & (POLLIN | POLLPRI | POLLHUP)) {
        // In packet mode every read starts with a status byte: 0 before data, else the flushes
        // (and stops and starts) that happened, alone.
        std::size_t room = port_.roomToPort();
        std::vector<std::uint8_t> packet(room + 1);
        ssize_t n = ::read(master_, packet.data(), room > 0 ? packet.size() : 1);
        if (n > 0) {
            std::uint8_t status = packet[0];
            if (status & TIOCPKT_FLUSHWRITE) port_.purge(PortBridge::Control::PurgeTransmit);
            if (status & TIOCPKT_FLUSHREAD) port_.purge(PortBridge::Control::PurgeReceive);
            if (status == TIOCPKT_DATA && n > 1) {
                packet.erase(packet.begin());
                packet.resize(static_cast<std::size_t>(n - 1));
                port_.sendToPort(std::move(packet));
            }
        }
    }
    // Gone once the program's last bytes are taken.
    if (revents & POLLHUP) {
        pollfd left{master_, POLLIN | POLLPRI, 0};
        bool more = poll(&left, 1, 0) > 0 && (left.revents & (POLLIN | POLLPRI));
        if (!more || port_.roomToPort() == 0) checkHostPresence(true);
    } else {
        checkHostPresence(false);
    }
    if (hung_up_) return;
    std::vector<std::uint8_t> out = port_.peekFromPort(PortBridge::kQueueLimit);
    if (out.empty()) return;
    ssize_t n = ::write(master_, out.data(), out.size());
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
        port_.hostRefused(out.size());
        port_.tookFromPort(out.size());
        return;
    }
    if (n <= 0) return;  // full: the terminal's reader is behind; try again when it has room
    port_.tookFromPort(static_cast<std::size_t>(n));
}

}  // namespace zan::tools
