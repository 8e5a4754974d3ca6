/*
 * Offers a COM port to one Telnet client at a time over a loopback TCP socket and translates
 * between the client's COM-PORT-OPTION commands and the port bridge. After listen(), a poll loop
 * calls pollFds() and hands the same entries to service(). Client bytes wait in to_port_; changes
 * asked of the port are kept by ticket in pending_ and answered when their outcome arrives. Port
 * bytes are held back briefly, then encoded into data_, while replies collect in answers_ and are
 * sent ahead of data_. Dropping a client keeps to_port_, so its last bytes still reach the port.
 */
#include "tools/endpoints/rfc2217_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zan::tools {

using namespace rfc2217;

namespace {

// Once data_ has reached this size, fillOutput leaves further bytes in the port until the client
// has taken some.
constexpr std::size_t kOutputLimit = 8192;
// Connections waiting to be accepted: each is served or refused at once, however many come.
constexpr int kBacklog = 64;

// One code has to describe two DCB flags, so CTS flow wins when XON/XOFF is set as well.
std::uint8_t outboundFlowOf(const DCB& dcb) {
    if (dcb.fOutxCtsFlow) return kFlowHardware;
    if (dcb.fOutX) return kFlowXonXoff;
    return kFlowNone;
}

// The RTS handshake takes precedence over XON/XOFF here, as CTS does for the outbound direction.
std::uint8_t inboundFlowOf(const DCB& dcb) {
    if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) return kInboundHardware;
    if (dcb.fInX) return kInboundXonXoff;
    return kInboundNone;
}

// A handshake that is switched off leaves RTS on, as an open port has it.
void dropRtsHandshake(DCB& dcb) {
    if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) dcb.fRtsControl = RTS_CONTROL_ENABLE;
}

// The DCB change a flow-control value asks for; false for a value that is no flow control.
bool patchFlow(DCB& dcb, std::uint8_t value) {
    // The first three values set both directions, the inbound ones leave the outbound flags alone.
    // kFlowXonXoff followed by kInboundNone therefore ends with fOutX = 1 and fInX = 0.
    switch (value) {
        case kFlowNone:
            dcb.fOutxCtsFlow = 0;
            dcb.fOutX = 0;
            dcb.fInX = 0;
            dropRtsHandshake(dcb);
            return true;
        case kFlowXonXoff:
            dcb.fOutxCtsFlow = 0;
            dcb.fOutX = 1;
            dcb.fInX = 1;
            dropRtsHandshake(dcb);
            return true;
        case kFlowHardware:
            dcb.fOutxCtsFlow = 1;
            dcb.fOutX = 0;
            dcb.fInX = 0;
            dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
            return true;
        case kInboundNone:
            dcb.fInX = 0;
            dropRtsHandshake(dcb);
            return true;
        case kInboundXonXoff:
            dcb.fInX = 1;
            dropRtsHandshake(dcb);
            return true;
        case kInboundHardware:
            dcb.fInX = 0;
            dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
            return true;
        default:
            return false;
    }
}

// Most significant byte first, as Telnet sends numbers: 9600 is 0x2580 and becomes 00 00 25 80.
std::vector<std::uint8_t> word(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// Sets a DCB field; true when that changed it.
template <typename Field>
bool assign(Field& field, std::uint32_t value) {
    // Compares after the cast, so the result speaks of what the field can hold, and before the
    // assignment, which would hide the difference.
    bool changed = field != static_cast<Field>(value);
    field = static_cast<Field>(value);
    return changed;
}

// A line setting the client asks for or changes: how its value is read (a value outside
// [least, most] is a query), what it sets in the DCB and how the answer gives what is in force.
struct LineSetting {
    std::uint8_t code;
    PortBridge::LineGroup group;
    std::uint32_t (*read)(const std::vector<std::uint8_t>& value);
    std::uint32_t least, most;
    bool (*apply)(DCB& dcb, std::uint32_t value);
    std::vector<std::uint8_t> (*answer)(const DCB& dcb);
};

// An empty value reads as 0, which lies below the least of the settings that use this reader, so
// it counts as a query.
std::uint32_t firstByte(const std::vector<std::uint8_t>& v) {
    return v.empty() ? 0 : v[0];
}

// The parity codes are the DCB's parity values plus one, NONE to SPACE.
constexpr LineSetting kLineSettings[] = {
    {kSetBaudRate, PortBridge::LineGroup::Rate,
     [](const std::vector<std::uint8_t>& v) {
         // Fewer than four bytes count as a query. 00 01 C2 00 gives 0x1C200, which is 115200
         // baud.
         return v.size() >= 4 ? std::uint32_t(v[0]) << 24 | std::uint32_t(v[1]) << 16 |
                                    std::uint32_t(v[2]) << 8 | v[3]
                              : std::uint32_t{kQuery};
     },
     1, UINT32_MAX, [](DCB& d, std::uint32_t rate) { return assign(d.BaudRate, rate); },
     [](const DCB& d) { return word(d.BaudRate); }},
    {kSetDataSize, PortBridge::LineGroup::DataSize, firstByte, kDataSizeMin, kDataSizeMax,
     [](DCB& d, std::uint32_t size) { return assign(d.ByteSize, size); },
     [](const DCB& d) { return std::vector<std::uint8_t>{d.ByteSize}; }},
    {kSetParity, PortBridge::LineGroup::Parity, firstByte, kParityNone, kParitySpace,
     [](DCB& d, std::uint32_t code) {
         // Code 3 becomes parity 2, EVENPARITY. fParity follows from Parity, so that parity
         // checking is on exactly when a parity is set.
         bool changed = assign(d.Parity, code - kParityNone);
         d.fParity = d.Parity != NOPARITY;
         return changed;
     },
     [](const DCB& d) {
         return std::vector<std::uint8_t>{static_cast<std::uint8_t>(d.Parity + kParityNone)};
     }},
    {kSetStopSize, PortBridge::LineGroup::StopSize, firstByte, kStopOne, kStopOneAndHalf,
     [](DCB& d, std::uint32_t size) {
         // Unlike parity, the stop codes are no fixed offset from the DCB's values: codes 1, 2 and
         // 3 become 0, 2 and 1, so they are matched by name in both directions.
         return assign(d.StopBits, size == kStopOne   ? ONESTOPBIT
                                   : size == kStopTwo ? TWOSTOPBITS
                                                      : ONE5STOPBITS);
     },
     [](const DCB& d) {
         std::uint8_t size = d.StopBits == TWOSTOPBITS    ? kStopTwo
                             : d.StopBits == ONE5STOPBITS ? kStopOneAndHalf
                                                          : kStopOne;
         return std::vector<std::uint8_t>{size};
     }},
};

// A null result tells handle() that the command is no line setting and belongs to its switch.
const LineSetting* lineSettingOf(std::uint8_t code) {
    for (const LineSetting& row : kLineSettings) {
        if (row.code == code) return &row;
    }
    return nullptr;
}

// Combines the event and error flags, so one event may report several conditions: a break with a
// framing error gives 0x10 | 0x08 = 0x18. Other errors leave the result 0, for which nothing is
// sent.
std::uint8_t lineStateOf(const PortBridge::LineEvent& e) {
    std::uint8_t state = 0;
    if (e.events & EV_BREAK) state |= kLineBreak;
    if (e.errors & CE_FRAME) state |= kLineFraming;
    if (e.errors & CE_RXPARITY) state |= kLineParity;
    if (e.errors & CE_OVERRUN) state |= kLineOverrun;
    return state;
}

}  // namespace

// Handshake modes count as on here, since just the DISABLE settings mean off. Later queries are
// answered from these copies, which takeOutcomes keeps up to date.
Rfc2217Endpoint::Rfc2217Endpoint(PortBridge& port, BridgeLog& log) : port_(port), log_(log) {
    DCB dcb = port_.dcb();
    dtr_ = dcb.fDtrControl != DTR_CONTROL_DISABLE;
    rts_ = dcb.fRtsControl != RTS_CONTROL_DISABLE;
}

Rfc2217Endpoint::~Rfc2217Endpoint() {
    if (client_fd_ >= 0) close(client_fd_);
    if (listen_fd_ >= 0) close(listen_fd_);
}

// Gives nothing on success, else the reason. After a failure the descriptor stays in listen_fd_
// and the destructor closes it.
std::optional<std::string> Rfc2217Endpoint::listen(std::uint16_t tcpPort) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return std::string("socket: ") + std::strerror(errno);
    int one = 1;
    // Lets a restarted program bind the same port while connections of the previous run are still
    // in TIME_WAIT.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never beyond this machine
    address.sin_port = htons(tcpPort);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return "TCP port " + std::to_string(tcpPort) + ": " + std::strerror(errno);
    }
    if (::listen(listen_fd_, kBacklog) != 0) return std::string("listen: ") + std::strerror(errno);
    // With tcpPort 0 the system picks a free port, so the real number is read back for where().
    socklen_t size = sizeof address;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
    tcp_port_ = ntohs(address.sin_port);
    return std::nullopt;
}

std::string Rfc2217Endpoint::where() const {
    return "rfc2217://127.0.0.1:" + std::to_string(tcp_port_);
}

// service() relies on this order: the listening socket first, the client second when there is one.
std::vector<pollfd> Rfc2217Endpoint::pollFds() {
    std::vector<pollfd> fds = {pollfd{listen_fd_, POLLIN, 0}};
    if (client_fd_ >= 0) {
        short events = 0;
        // A client whose answers are not taken is not read: it sends no more than it reads.
        asked_input_ = to_port_.size() < PortBridge::kQueueLimit && answers_.size() < kAnswerLimit;
        if (asked_input_) events |= POLLIN;
        // POLLOUT is asked for just while something waits; an idle socket is nearly always
        // writable and would wake the poll at once, over and over.
        if (!answers_.empty() || !data_.empty()) events |= POLLOUT;
        fds.push_back(pollfd{client_fd_, events, 0});
    }
    return fds;
}

// due_ is the moment fillOutput stops holding bytes back, or the maximum when it holds none. A
// stuck client adds its own deadline, because it may cause no poll event at all.
Rfc2217Endpoint::Clock::time_point Rfc2217Endpoint::serviceBy() const {
    Clock::time_point by = due_;
    if (stuck_) by = std::min(by, stuck_since_ + kStuckLimit);
    return by;
}

void Rfc2217Endpoint::service(const std::vector<pollfd>& polled) {
    if (!polled.empty() && (polled[0].revents & POLLIN)) accept();
    if (client_fd_ < 0) {
        // Nobody has the port: what the last client sent still goes to it.
        port_.takeOutcomes();
        // The results are thrown away: nobody is left to answer, and the next client must not be
        // told of them.
        port_.takeLineEvents();
        feedPort();
        return;
    }
    // accept() may just have replaced the client, and the events polled for the old descriptor say
    // nothing about the new one.
    if (polled.size() > 1 && polled[1].fd == client_fd_) {
        short revents = polled[1].revents;
        // Reading goes before the hang-up check, so bytes sent just before the client closed are
        // still taken; the end then shows as a read of 0.
        if (revents & POLLIN) {
            readClient();
        } else if (revents & (POLLHUP | POLLERR)) {
            // Reset or gone while its bytes were not wanted: they are not taken in either.
            dropClient("disconnected");
        }
        // readClient may have dropped the client, which also resets telnet_; the steps below need
        // both.
        if (client_fd_ < 0) return;
    }
    // Replies and notices are put in answers_ first and port data in data_ next, so that one
    // writeClient call sends what this pass produced.
    takeOutcomes();
    notifyLineEvents();
    feedPort();
    fillOutput();
    writeClient();
    if (client_fd_ < 0) return;
    // At the limit pollFds no longer asks for input, so a client that never reads its answers
    // would hold the port for ever. The clock starts when the limit is first seen, and writeClient
    // restarts it whenever some answer bytes go out.
    if (answers_.size() < kAnswerLimit) {
        stuck_ = false;
    } else if (!stuck_) {
        stuck_ = true;
        stuck_since_ = Clock::now();
    } else if (Clock::now() - stuck_since_ >= kStuckLimit) {
        dropClient("disconnected: it has not read its answers for " +
                   std::to_string(kStuckLimit.count()) + " s");
    }
}

std::string Rfc2217Endpoint::summary() const {
    if (segments_ == 0 && refused_ == 0) return {};
    std::string text = port_.name() + " " + std::to_string(data_sent_) +
                       " bytes to RFC 2217 clients in " + std::to_string(segments_) + " segments";
    if (refused_ > 0) text += ", " + std::to_string(refused_) + " clients refused";
    return text;
}

// True when the client has closed its side or its connection failed, whatever it left unread.
bool Rfc2217Endpoint::clientGone() {
    pollfd p{client_fd_, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Takes every connection waiting: the first becomes the client when the port is free, the rest
// are refused at once.
void Rfc2217Endpoint::accept() {
    // Bounded, so that a flood of connections cannot keep the host I/O thread here. What is left
    // in the queue makes the next poll report the socket again.
    for (int taken = 0; taken < kBacklog; ++taken) {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        std::string peer = std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
        // A client that has already gone holds the port no longer.
        if (client_fd_ >= 0 && clientGone()) dropClient("disconnected");
        if (client_fd_ >= 0) {
            // A count with a single bit set gives 0 when ANDed with itself minus one, so lines
            // appear at 1, 2, 4, 8 and so on: 8 & 7 is 0, but 5 & 4 is 4 and stays silent.
            ++refused_;
            // Rate-limited by its nature: a burst of refusals is one line and a count.
            if (refused_ == 1 || (refused_ & (refused_ - 1)) == 0) {
                log_.add(port_.name() + " client " + peer + " refused: " + peer_ +
                         " has the port (" + std::to_string(refused_) + " refused so far)");
            }
            close(fd);
            continue;
        }
        take(fd, peer);
    }
}

// Starts a connection from a fresh state, with the exception of to_port_, which may still hold
// bytes of the previous client.
void Rfc2217Endpoint::take(int fd, const std::string& peer) {
    int one = 1;
    // fillOutput already gathers bytes into larger writes; Nagle's algorithm on top would only
    // delay them and the answers.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_fd_ = fd;
    peer_ = peer;
    telnet_ = std::make_unique<TelnetComPort>();
    answers_.clear();
    data_.clear();
    gathered_ = 0;
    due_ = Clock::time_point::max();
    stuck_ = false;
    oversized_logged_ = malformed_logged_ = 0;
    pending_.clear();
    suspended_ = false;
    line_mask_ = 0;
    // Until the client sets its own masks it hears of modem changes but not of line errors.
    modem_mask_ = kEveryModemState;
    modem_status_ = port_.modemStatus();  // the deltas count from the connection on
    // Outcomes and events from before the connection are discarded, so the new client gets no
    // notice of them.
    port_.takeOutcomes();
    port_.takeLineEvents();
    port_.hostOpened();
    log_.add(port_.name() + " client " + peer_ + " connected");
}

// Must run with a client connected. Callers have to look at client_fd_ again afterwards, since
// telnet_ is gone too. Clearing pending_ makes takeOutcomes ignore outcomes that arrive later for
// this client's tickets.
void Rfc2217Endpoint::dropClient(const std::string& why) {
    log_.add(port_.name() + " client " + peer_ + " " + why);
    close(client_fd_);
    client_fd_ = -1;
    // The port's data the client never got is lost with it; an escaped 0xFF counts once.
    std::size_t doubled = static_cast<std::size_t>(std::count(data_.begin(), data_.end(), kIac));
    if (telnet_ && telnet_->telnet())
        doubled /= 2;
    else
        doubled = 0;
    // For 41 FF FF in Telnet mode the count of 0xFF is 2, half of it is 1, and 3 - 1 = 2 port
    // bytes are reported lost. Without Telnet the bytes are unescaped and nothing is subtracted.
    if (!data_.empty()) port_.hostRefused(data_.size() - doubled);
    telnet_.reset();
    answers_.clear();
    data_.clear();
    gathered_ = 0;
    due_ = Clock::time_point::max();
    stuck_ = false;
    pending_.clear();
    port_.hostClosed();
}

void Rfc2217Endpoint::readClient() {
    std::uint8_t buffer[4096];
    ssize_t n = ::read(client_fd_, buffer, sizeof buffer);
    // A read of 0 is the client's orderly close; EAGAIN and EINTR just mean there is nothing to
    // take this time.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        dropClient("disconnected");
        return;
    }
    if (n < 0) return;
    std::vector<TelnetComPort::Command> commands;
    // Splits the stream three ways: plain bytes go to to_port_, COM-PORT commands to the list
    // below and replies to Telnet's own negotiation straight to answers_.
    telnet_->receive(buffer, static_cast<std::size_t>(n), to_port_, commands, answers_);
    // The client learns the modem lines as soon as the option is agreed, without waiting for a
    // change.
    if (telnet_->comPortJustAgreed()) notifyModemState(port_.modemStatus(), true);
    for (const auto& c : commands) handle(c);
    // Said once a connection, with the count when it goes on.
    auto note = [&](std::uint64_t count, std::uint64_t& logged, const char* what) {
        // The counters run on for the whole connection, and logged is 0 until the first fault: a
        // jump from 0 to 3 gives one line, and a later 5 just updates logged.
        if (count == logged) return;
        if (logged == 0) {
            log_.add(port_.name() + " client " + peer_ + " sent " + what +
                     "; dropped (any more are dropped without a word)");
        }
        logged = count;
    };
    note(telnet_->oversized(), oversized_logged_, "a subnegotiation longer than 256 bytes");
    note(telnet_->malformed(), malformed_logged_, "an unfinished subnegotiation");
}

// Appends to answers_ without sending; writeClient does that at the end of the service pass.
void Rfc2217Endpoint::answer(std::uint8_t code, std::vector<std::uint8_t> value) {
    TelnetComPort::encodeAnswer(code, value, answers_);
}

void Rfc2217Endpoint::answerSettings(std::uint8_t code, const DCB& dcb, std::uint8_t asked) {
    if (code == kSetControl) {
        // Values from 13 on ask about the inbound direction, lower ones about the outbound. For
        // values it does not offer, control() passes kFlowQuery, so 17 to 19 get the outbound
        // state.
        answer(code, {asked >= kInboundQuery ? inboundFlowOf(dcb) : outboundFlowOf(dcb)});
    } else if (const LineSetting* row = lineSettingOf(code)) {
        answer(code, row->answer(dcb));
    }
}

// The signals SET-CONTROL sets and queries, each with the state it last took.
const Rfc2217Endpoint::Signal Rfc2217Endpoint::kSignals[] = {
    {kBreakQuery, kBreakOn, kBreakOff, PortBridge::Control::Break, &Rfc2217Endpoint::break_},
    {kDtrQuery, kDtrOn, kDtrOff, PortBridge::Control::Dtr, &Rfc2217Endpoint::dtr_},
    {kRtsQuery, kRtsOn, kRtsOff, PortBridge::Control::Rts, &Rfc2217Endpoint::rts_},
};

// Null means the value concerns flow control or is unknown, which control() sorts out.
const Rfc2217Endpoint::Signal* Rfc2217Endpoint::signalOf(std::uint8_t value) {
    for (const Signal& s : kSignals) {
        if (value == s.query || value == s.on || value == s.off) return &s;
    }
    return nullptr;
}

void Rfc2217Endpoint::answerSignal(const Signal& signal) {
    answer(kSetControl, {this->*signal.state ? signal.on : signal.off});
}

void Rfc2217Endpoint::later(PortBridge::Ticket ticket, std::uint8_t code, std::uint8_t value) {
    // The answer waits for one outcome. The entry is shared by pointer because purge() may file
    // the same one under two tickets.
    pending_[ticket] = std::make_shared<Pending>(Pending{code, value, 1});
}

// Queries are answered at once from the present state, while changes are handed to the port and
// answered later by takeOutcomes, so that the reply tells what is really in force.
void Rfc2217Endpoint::handle(const TelnetComPort::Command& command) {
    const std::vector<std::uint8_t>& v = command.value;
    std::uint8_t first = v.empty() ? 0 : v[0];
    if (const LineSetting* row = lineSettingOf(command.code)) {
        std::uint32_t asked = row->read(v);
        // Asking for 0 or 9 data bits, outside 5 to 8, changes nothing and returns the size in
        // force.
        if (asked < row->least || asked > row->most) {
            answer(row->code, row->answer(port_.dcb()));
        } else {
            auto apply = row->apply;
            later(port_.changeLine([apply, asked](DCB& d) { return apply(d, asked); }, row->group),
                  row->code, 0);
        }
        return;
    }
    switch (command.code) {
        case kSignature:
            // An empty value asks for this side's signature; text is the client's own and needs no
            // answer.
            if (v.empty()) {
                std::string text = "zan-sim " + port_.name();
                answer(kSignature, std::vector<std::uint8_t>(text.begin(), text.end()));
            }
            break;
        case kSetControl:
            control(first);
            break;
        case kNotifyModemState:  // a poll
            // The flag forces an answer even if no line has changed since the last notice.
            notifyModemState(port_.modemStatus(), true);
            break;
        case kFlowControlSuspend:
            // Stops fillOutput from taking more port bytes. Those already in data_, and answers,
            // still go out.
            suspended_ = true;
            break;
        case kFlowControlResume:
            suspended_ = false;
            break;
        case kSetLineStateMask:
            line_mask_ = first;
            answer(kSetLineStateMask, {first});
            break;
        case kSetModemStateMask:
            modem_mask_ = first;
            answer(kSetModemStateMask, {first});
            break;
        case kPurgeData:
            purge(first);
            break;
        default:
            break;
    }
}

// Answered once both directions are done when the client asks for both.
void Rfc2217Endpoint::purge(std::uint8_t value) {
    // The port gets a ticket for each direction, and left counts the outcomes still due: value 3
    // sets it to 2, so the answer leaves with the second. Other values are ignored without an
    // answer.
    bool receive = value == kPurgeReceive || value == kPurgeBoth;
    bool transmit = value == kPurgeTransmit || value == kPurgeBoth;
    if (!receive && !transmit) return;
    auto pending = std::make_shared<Pending>(Pending{kPurgeData, value, 0});
    if (transmit) {
        // Bytes not yet handed to the port are part of what a transmit purge discards.
        to_port_.clear();
        ++pending->left;
        pending_[port_.purge(PortBridge::Control::PurgeTransmit)] = pending;
    }
    if (receive) {
        ++pending->left;
        pending_[port_.purge(PortBridge::Control::PurgeReceive)] = pending;
    }
}

void Rfc2217Endpoint::control(std::uint8_t value) {
    if (const Signal* signal = signalOf(value)) {
        if (value == signal->query) {
            answerSignal(*signal);
        } else {
            later(port_.setSignal(signal->line, value == signal->on), kSetControl, value);
        }
        return;
    }
    if (value == kFlowQuery || value == kInboundQuery) {
        answerSettings(kSetControl, port_.dcb(), value);
        return;
    }
    // Tries the value on a copy, so an unsupported one is found before the port is asked for
    // anything.
    DCB probe = port_.dcb();
    if (!patchFlow(probe, value)) {
        // DCD, DTR or DSR flow control: not offered; the answer says what is in force.
        answerSettings(kSetControl, port_.dcb(), kFlowQuery);
        return;
    }
    // Values up to 3 belong to the outbound group and 14 to 16 to the inbound one.
    auto group =
        value >= kInboundQuery ? PortBridge::LineGroup::FlowIn : PortBridge::LineGroup::FlowOut;
    later(port_.changeLine(
              [value](DCB& d) {
                  // patchFlow tells whether it knows the value, not whether it altered anything,
                  // so the settings are compared before and after.
                  DCB before = d;
                  patchFlow(d, value);
                  return std::memcmp(&before, &d, sizeof d) != 0;
              },
              group),
          kSetControl, value);
}

void Rfc2217Endpoint::takeOutcomes() {
    for (const PortBridge::Outcome& o : port_.takeOutcomes()) {
        auto it = pending_.find(o.ticket);
        // Such a ticket belongs to a client that has since been dropped.
        if (it == pending_.end()) continue;
        std::shared_ptr<Pending> p = it->second;
        pending_.erase(it);
        if (--p->left > 0) continue;
        std::uint8_t v = p->value;
        const Signal* signal = p->code == kSetControl ? signalOf(v) : nullptr;
        if (signal) {
            // A failed change leaves the old state, and the answer reports that: if switching DTR
            // on fails while it is off, the client asked with 8 and gets 9.
            if (o.done) this->*signal->state = v == signal->on;
            answerSignal(*signal);
        } else if (p->code == kPurgeData) {
            answer(kPurgeData, {v});
        } else {
            answerSettings(p->code, o.dcb, v);
        }
    }
}

// Stores the new status even when nothing is sent, so the next change bits are measured against
// the latest status. If DSR was on and CTS joins it, the state is 0x10 | 0x20 | 0x01 = 0x31. With
// a mask of 0x10 that change is not announced, because the mask hides the change bit.
void Rfc2217Endpoint::notifyModemState(std::uint32_t status, bool always) {
    std::uint32_t before = modem_status_;
    modem_status_ = status;
    if (!telnet_ || !telnet_->comPortAgreed()) return;
    std::uint32_t changed = before ^ status;
    std::uint8_t state = 0;
    if (status & MS_CTS_ON) state |= kModemCts;
    if (status & MS_DSR_ON) state |= kModemDsr;
    if (status & MS_RING_ON) state |= kModemRing;
    if (status & MS_RLSD_ON) state |= kModemCd;
    if (changed & MS_CTS_ON) state |= kModemDeltaCts;
    if (changed & MS_DSR_ON) state |= kModemDeltaDsr;
    // Just the end of a ring counts as a change; its start sets kModemRing but triggers no notice
    // by itself.
    if ((before & MS_RING_ON) && !(status & MS_RING_ON)) state |= kModemRingEnded;
    if (changed & MS_RLSD_ON) state |= kModemDeltaCd;
    if (always || (state & kModemChanges & modem_mask_)) {
        answer(kNotifyModemState, {static_cast<std::uint8_t>(state & modem_mask_)});
    }
}

void Rfc2217Endpoint::notifyLineEvents() {
    for (const PortBridge::LineEvent& e : port_.takeLineEvents()) {
        // Line errors carry the modem status too, so an unchanged one is skipped.
        if (e.modemStatus != modem_status_) notifyModemState(e.modemStatus, false);
        std::uint8_t state = lineStateOf(e);
        if (telnet_ && telnet_->comPortAgreed() && (state & line_mask_)) {
            answer(kNotifyLineState, {static_cast<std::uint8_t>(state & line_mask_)});
        }
    }
}

// Hands over what the port has room for, oldest first; the rest waits, and a full to_port_ stops
// the reading in pollFds.
void Rfc2217Endpoint::feedPort() {
    std::size_t room = port_.roomToPort();
    if (room == 0 || to_port_.empty()) return;
    std::size_t n = std::min(room, to_port_.size());
    port_.sendToPort(std::vector<std::uint8_t>(to_port_.begin(), to_port_.begin() + n));
    to_port_.erase(to_port_.begin(), to_port_.begin() + n);
}

namespace {

// Two character times at the port's rate, with its start, data, parity and stop bits.
std::chrono::microseconds gatherTime(const DCB& dcb) {
    // The 2 stands for the start bit and one stop bit. 8 data bits without parity make 10 bits, so
    // two characters at 9600 baud take 20,000,000 / 9600 = 2083 microseconds before the clamp. A
    // rate of 0 is replaced to avoid a division by zero.
    std::uint32_t bits = 2u + dcb.ByteSize + (dcb.Parity != NOPARITY ? 1u : 0u) +
                         (dcb.StopBits == ONESTOPBIT ? 0u : 1u);
    std::uint64_t rate = dcb.BaudRate == 0 ? 9600 : dcb.BaudRate;
    auto two = std::chrono::microseconds(2ull * bits * 1'000'000 / rate);
    return std::clamp(two, Rfc2217Endpoint::kGatherMin, Rfc2217Endpoint::kGatherMax);
}

}  // namespace

void Rfc2217Endpoint::fillOutput() {
    // Cleared on each pass; a deadline already past would otherwise keep waking the poll loop.
    due_ = Clock::time_point::max();
    if (suspended_ || data_.size() >= kOutputLimit) return;
    std::size_t held = port_.heldFromPort();
    if (held == 0) {
        gathered_ = 0;
        return;
    }
    Clock::time_point now = Clock::now();
    // gathered_ is the count seen on the last pass, with 0 meaning a new batch. A different count
    // restarts the quiet period but not first_gathered_, so a steady trickle is still sent after
    // kHoldMax.
    if (gathered_ == 0) first_gathered_ = now;
    if (held != gathered_) last_gathered_ = now;
    gathered_ = held;
    Clock::time_point quiet = last_gathered_ + gatherTime(port_.dcb());
    Clock::time_point oldest = first_gathered_ + kHoldMax;
    if (held < kSegmentBytes && now < quiet && now < oldest) {
        due_ = std::min(quiet, oldest);
        return;
    }
    // The limit applies to bytes before encoding, so data_ can grow past it when 0xFF bytes are
    // doubled.
    std::vector<std::uint8_t> bytes = port_.peekFromPort(kOutputLimit - data_.size());
    telnet_->encodeData(bytes.data(), bytes.size(), data_);
    port_.tookFromPort(bytes.size());
    gathered_ = 0;
}

void Rfc2217Endpoint::writeClient() {
    if (answers_.empty() && data_.empty()) return;
    iovec parts[2] = {{answers_.data(), answers_.size()}, {data_.data(), data_.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    // MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE would
    // end the process.
    ssize_t n = ::sendmsg(client_fd_, &message, MSG_NOSIGNAL);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) dropClient("disconnected");
        return;
    }
    std::size_t sent = static_cast<std::size_t>(n);
    // A short write is charged to the answers first: with 10 answer bytes, 100 data bytes and 30
    // sent, 10 and 20 are removed and the remainder waits for POLLOUT.
    std::size_t fromAnswers = std::min(sent, answers_.size());
    answers_.erase(answers_.begin(), answers_.begin() + fromAnswers);
    std::size_t fromData = sent - fromAnswers;
    if (fromAnswers > 0) stuck_since_ = Clock::now();  // it reads: no time-out yet
    if (fromData > 0) {
        ++segments_;
        data_sent_ += fromData;
        data_.erase(data_.begin(), data_.begin() + fromData);
    }
}

}  // namespace zan::tools
