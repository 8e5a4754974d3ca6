/*
 * Answers requests, one JSON object per line, against one simulated device. handleLine() parses
 * the line, handle() finds the member function for its op, and that handler reads its fields and
 * calls finish() before it changes anything. Application calls are only queued and answered with a
 * ticket; a run request advances virtual time, and a result request tells how the call went. A
 * handle from an open is accepted by later requests once a run has noted it in handles_. Faults
 * leave the handlers as exceptions and become error responses in handle().
 */
#include "tools/serve/serve_session.h"

#include <cstdio>
#include <stdexcept>

#include "sim/debug_log.h"
#include "sim/device_manager.h"
#include "sim/hw/ieee1284_peripherals.h"
#include "sim/hw/parallel_board.h"
#include "sim/hw/serial_peers.h"
#include "sim/hw/uart_board.h"
#include "sim/json_fields.h"
#include "sim/memory.h"
#include "sim/registry.h"

namespace zan::tools {

using nlohmann::json;

namespace {

const char* runEndName(sim::RunEnd end) {
    switch (end) {
        case sim::RunEnd::LimitReached:
            return "limit";
        case sim::RunEnd::Idle:
            return "idle";
        case sim::RunEnd::Finished:
            return "finished";
        case sim::RunEnd::Deadlock:
            return "deadlock";
        case sim::RunEnd::Stopped:
            return "stopped";
    }
    return "?";
}

json runJson(const sim::RunResult& r) {
    json out = {{"end", runEndName(r.end)}, {"time_ns", r.at}};
    // The report is left out when empty, so its presence tells a client that the run has something
    // to say.
    if (!r.report.empty()) out["report"] = r.report;
    return out;
}

sim::Parity parityNamed(RequestFields& f, const std::string& name) {
    static const std::pair<const char*, sim::Parity> names[] = {{"none", sim::Parity::None},
                                                                {"odd", sim::Parity::Odd},
                                                                {"even", sim::Parity::Even},
                                                                {"mark", sim::Parity::Mark},
                                                                {"space", sim::Parity::Space}};
    for (const auto& [n, p] : names) {
        if (name == n) return p;
    }
    // fail() does not return, which is why no value follows the loop.
    f.fail("parity", "'" + name + "' is not none, odd, even, mark or space");
}

// {"baud": 9600, "data_bits": 8, "parity": "even", "stop_bits": 1}; stop_bits 1, 1.5 or 2.
sim::LineFormat lineFormat(const json& object, const std::string& where) {
    RequestFields f(object, where);
    // The bound of 100000000 lies below the 32-bit maximum, so the cast loses nothing. Zero passes
    // the range check and is refused on its own.
    std::uint32_t baud = static_cast<std::uint32_t>(f.number("baud", 100000000));
    if (baud == 0) f.fail("baud", "must not be 0");
    // optionalNumber() refuses values above 8, and the next line those below 5; together they
    // leave 5 to 8, with 8 when the field is absent.
    int dataBits = static_cast<int>(f.optionalNumber("data_bits", 8).value_or(8));
    if (dataBits < 5) f.fail("data_bits", "must be 5 to 8");
    sim::Parity parity = parityNamed(f, f.optionalText("parity").value_or("none"));
    // Stop bits are counted in halves so that 1.5 stays a whole number: 1 becomes 2, 1.5 becomes 3
    // and 2 becomes 4. An absent field means one stop bit.
    int stopHalfBits = 2;
    if (const json* s = f.raw("stop_bits")) {
        // JSON numbers compare by value, so 1.0 passes as 1, while the text "1" equals none of the
        // three and is refused.
        if (*s == 1) {
            stopHalfBits = 2;
        } else if (*s == 1.5) {
            stopHalfBits = 3;
        } else if (*s == 2) {
            stopHalfBits = 4;
        } else {
            f.fail("stop_bits", "must be 1, 1.5 or 2");
        }
    }
    f.finish();
    sim::LineFormat format = sim::LineFormat::of(baud, dataBits, parity, 1);
    // of() was given 1 as its last argument whatever was asked for; the half-bit count set here is
    // what carries the choice.
    format.stopHalfBits = stopHalfBits;
    return format;
}

json formatJson(const sim::LineFormat& format) {
    // A format that is not running has no description to give, so the client gets the text
    // "stopped" instead.
    return format.running() ? json(format.describe()) : json("stopped");
}

// The scripted peer on a UART, or a reason why there is none.
sim::ScriptedPeer& scriptedPeer(sim::Device& device, RequestFields& f) {
    std::string id = f.text("uart");
    sim::BoardUart* u = sim::findBoardUart(device, id);
    if (!u) f.fail("uart", "no UART '" + id + "' on this board");
    // dynamic_cast gives null both for a UART with no peer and for a peer of another type; the
    // message below tells the two apart.
    auto* peer = dynamic_cast<sim::ScriptedPeer*>(u->peer);
    if (!peer) {
        f.fail("uart", "UART '" + id + "' has " +
                           (u->peer ? std::string("a ") + u->peer->kind() + " peer" : "no peer") +
                           ", not a scripted one");
    }
    return *peer;
}

std::size_t cardCount(const json& board) {
    auto cards = board.find("cards");
    // A board without "cards", or with something other than an array there, counts as having no
    // cards.
    return cards != board.end() && cards->is_array() ? cards->size() : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Session
// ---------------------------------------------------------------------------------------------

ServeSession::ServeSession(const json& board, const sim::DeviceOptions& options, bool boot)
    : board_(board) {
    // Comes first, so that if it throws no device has been created yet.
    sim::checkBoard(board_);
    device_ = &sim::Device::create(options);
    apps_ = std::make_unique<ApplicationThreads>(*device_);
    // Without boot the device stays unbooted until a boot request arrives. An exception from
    // booting here goes to whoever constructs the session, whereas the request turns it into an
    // error response.
    if (boot) {
        boot_ = sim::bootBoard(*device_, board_);
        booted_ = true;
    }
}

ServeSession::~ServeSession() = default;

// The table is built on the first call and then shared by every session, as its entries are member
// function pointers and hold no session of their own. An op works only if it is listed here, and
// its key is the exact text a client sends.
const std::map<std::string, ServeSession::Handler>& ServeSession::handlers() {
    static const std::map<std::string, Handler> table = {
        {"boot", &ServeSession::boot},
        {"run", &ServeSession::run},
        {"time", &ServeSession::time},
        {"spawn", &ServeSession::spawn},
        {"open", &ServeSession::open},
        {"read", &ServeSession::read},
        {"write", &ServeSession::write},
        {"ioctl", &ServeSession::ioctl},
        {"close", &ServeSession::close},
        {"seek", &ServeSession::seek},
        {"exit", &ServeSession::exit},
        {"deactivate", &ServeSession::deactivate},
        {"power", &ServeSession::power},
        {"trace_start", &ServeSession::traceStart},
        {"trace_stop", &ServeSession::traceStop},
        {"result", &ServeSession::result},
        {"peer_format", &ServeSession::peerFormat},
        {"peer_send", &ServeSession::peerSend},
        {"peer_break", &ServeSession::peerBreak},
        {"peer_lines", &ServeSession::peerLines},
        {"peer_received", &ServeSession::peerReceived},
        {"peer_outputs", &ServeSession::peerOutputs},
        {"printer_set", &ServeSession::printerSet},
        {"printer_device_id", &ServeSession::printerDeviceId},
        {"printer_channel", &ServeSession::printerChannel},
        {"printer_printed", &ServeSession::printerPrinted},
        {"registry", &ServeSession::registry},
        {"debug", &ServeSession::debug},
        {"devices", &ServeSession::devices},
        {"uart", &ServeSession::uart},
        {"trace_hash", &ServeSession::traceHash},
        {"misuses", &ServeSession::misuses},
        {"fail_alloc", &ServeSession::failAlloc},
        {"caller_buffers", &ServeSession::callerBuffers},
    };
    return table;
}

std::string ServeSession::handleLine(const std::string& line) {
    json request;
    try {
        request = sim::json_fields::parse(line);
    } catch (const std::invalid_argument& e) {
        // No id can be echoed here, since the line never became a JSON value to read it from.
        return responseLine({{"error", e.what()}});
    }
    return responseLine(handle(request));
}

std::string responseLine(const json& response) {
    // A text that is not UTF-8 (a byte quoted from a malformed line, a driver's registry text)
    // goes out with U+FFFD in place of each bad byte rather than failing the whole response.
    return response.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Runs one request and does not let a std::exception escape, so a failed request still gets an
// answer and the session can take the next one. A success carries ok, a failure carries error and
// no ok.
json ServeSession::handle(const json& request) {
    json id;
    // Read before any check, so that a request refused for a missing or unknown op still gets its
    // id back. The id may be of any JSON type.
    if (request.is_object() && request.contains("id")) id = request["id"];
    json response;
    try {
        if (!request.is_object()) throw BadRequest("a request must be a JSON object");
        auto op = request.find("op");
        if (op == request.end()) throw BadRequest("a request needs the field 'op'");
        if (!op->is_string()) throw BadRequest("op: must be a text");
        std::string name = op->get<std::string>();
        auto it = handlers().find(name);
        if (it == handlers().end()) throw BadRequest("unknown request '" + name + "'");
        RequestFields fields(request, name);
        // Taken here on behalf of all handlers, or their finish() would refuse op and id as
        // unknown fields. The results are not needed, and an absent id does no harm.
        fields.raw("op");
        fields.raw("id");
        response = (this->*(it->second))(fields);
        // Set only once the handler has returned. Handlers with nothing to report return an empty
        // object, to which this field can be added.
        response["ok"] = true;
    } catch (const BadRequest& e) {
        // This clause has to stand before the one for std::exception, from which BadRequest
        // derives; otherwise a client's mistake would be reported as an internal error.
        response = {{"error", e.what()}};
    } catch (const std::exception& e) {
        response = {{"error", std::string("internal error: ") + e.what()}};
    }
    // An id of null is treated like an absent one and is not echoed.
    if (!id.is_null()) response["id"] = id;
    return response;
}

// ---------------------------------------------------------------------------------------------
// Shared checks
// ---------------------------------------------------------------------------------------------

std::string ServeSession::applicationThread(RequestFields& f) {
    // Reads "thread" and returns a name on which a call may be queued: the thread must exist and
    // its process must not have exited. The process is looked up only once the thread is known to
    // exist.
    std::string name = f.text("thread");
    if (!apps_->exists(name)) f.fail("thread", "no application thread '" + name + "'");
    std::string process = apps_->processOf(name);
    if (apps_->processExited(process)) {
        f.fail("thread", "the process '" + process + "' of thread '" + name + "' has exited");
    }
    return name;
}

// Looks the handle up among those noteEndedCalls() has recorded, so one from an open still in
// progress is not accepted. An entry turns closed when a close or a process exit is queued, not
// when that call is done.
std::uint32_t ServeSession::openHandle(RequestFields& f) {
    std::uint32_t handle = static_cast<std::uint32_t>(f.number("handle", 0xFFFFFFFFu));
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
        f.fail("handle", std::to_string(handle) + " is not a handle an open of this session gave");
    }
    if (it->second.closed) f.fail("handle", std::to_string(handle) + " is closed");
    return handle;
}

// The moment at which a peer or printer action takes place: the absolute virtual time from the
// at_* fields, or now if none is given. At a current time of 5000 ns, at_ns 5000 is accepted and
// 4999 refused.
sim::Nanos ServeSession::actionTime(RequestFields& f) {
    sim::Nanos now = device_->kernel().now();
    auto at = f.optionalTime("at");
    if (!at) return now;
    if (*at < now) {
        f.fail("", "at " + std::to_string(*at) + " ns is before the current time " +
                       std::to_string(now) + " ns");
    }
    return *at;
}

json ServeSession::queued(Call call) {
    // The ticket is the client's only link to the call: run can wait for it and result reports on
    // it.
    return {{"ticket", apps_->queue(std::move(call))}};
}

// Enters the handles of successful opens, each with the process of the thread that opened it, so
// that exit() can later find them. An open that returned 0 or did not reach Done adds nothing.
void ServeSession::noteEndedCalls() {
    for (const Call* c : apps_->takeEnded()) {
        if (c->kind == CallKind::Open && c->state == CallState::Done && c->result != 0) {
            // Assignment replaces an older entry, so a handle value that was closed and is given
            // out again by a later open counts as open once more.
            handles_[c->result] = {c->device, apps_->processOf(c->thread), false};
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Runs and the clock
// ---------------------------------------------------------------------------------------------

json ServeSession::boot(RequestFields& f) {
    // The limit is virtual time, 60 seconds of it unless the request says otherwise.
    sim::Nanos limit = f.optionalTime("limit").value_or(60 * sim::kSecond);
    f.finish();
    if (booted_) f.fail("", "the device has booted already");
    try {
        boot_ = sim::bootBoard(*device_, board_, limit);
    } catch (const std::invalid_argument& e) {
        // Turned into a BadRequest here, as handle() would otherwise report a faulty board as an
        // internal error.
        f.fail("", std::string("board: ") + e.what());
    }
    // Reached only when bootBoard() has returned. If it throws, booted_ stays false and boot may
    // be requested again.
    booted_ = true;
    json cards = json::array();
    for (const sim::CardBoot& c : boot_.cards) {
        cards.push_back({{"name", c.name}, {"key", c.key}, {"handle", c.handle}});
    }
    json out = runJson(boot_.run);
    out["cards"] = cards;
    return out;
}

// Advances virtual time in one of four ways: to a moment, for a duration, until idle, or until the
// call of a ticket is over. A limit may shorten the first two and is required by the others.
json ServeSession::run(RequestFields& f) {
    auto until = f.optionalTime("until");
    auto duration = f.optionalTime("for");
    auto idle = f.optionalFlag("idle");
    auto ticket = f.optionalNumber("ticket", ~std::uint64_t(0));
    auto limit = f.optionalTime("limit");
    f.finish();
    // Counts which fields are present, not what they hold, so idle given as false is still a mode
    // and gets its own message below.
    int modes = (until ? 1 : 0) + (duration ? 1 : 0) + (idle ? 1 : 0) + (ticket ? 1 : 0);
    if (modes != 1) {
        f.fail("", "give exactly one of until_*, for_*, idle and ticket");
    }
    if (idle && !*idle) f.fail("idle", "must be true");
    sim::Kernel& kernel = device_->kernel();
    sim::Nanos now = kernel.now();
    const Call* call = nullptr;
    if (ticket) {
        call = apps_->find(*ticket);
        if (!call) f.fail("ticket", "no call with ticket " + std::to_string(*ticket));
    }
    // The device may never go idle and a call may never end, so these two modes need a bound. The
    // other two carry their own end.
    if ((idle || ticket) && !limit) {
        f.fail("", "needs a virtual-time limit: limit_ns, limit_us, limit_ms or limit_s");
    }
    if (until && *until < now) {
        f.fail("", "until " + std::to_string(*until) + " ns is before the current time " +
                       std::to_string(now) + " ns");
    }
    // The last branch reads *limit without a test: it is reached only for idle or a ticket, and
    // both were refused above if they came without a limit.
    sim::Nanos end = until ? *until : duration ? now + *duration : now + *limit;
    // The earlier end wins. At time 100 with a duration of 50 and a limit of 20, end goes from 150
    // to 120.
    if (limit) end = std::min(end, now + *limit);

    sim::RunResult r;
    if (idle) {
        // runUntilIdle() and the runUntil() with a condition are given the time left, end - now,
        // while the plain runUntil() is given the absolute time end. Mixing them up would make a
        // run too long or too short.
        r = kernel.runUntilIdle(end - now);
    } else if (call) {
        // call is null unless a ticket was given, so it also selects the mode. The condition reads
        // the call's state afresh at each test.
        r = kernel.runUntil([call] { return call->over(); }, end - now);
    } else {
        r = kernel.runUntil(end);
    }
    // Done before the response is built, so a client that sees an open finish in this run can use
    // its handle in the very next request.
    noteEndedCalls();
    json out = runJson(r);
    // Read after the run, so it is the state the call has now. It need not be over, as the limit
    // may have ended the run first.
    if (call) out["state"] = toString(call->state);
    return out;
}

json ServeSession::time(RequestFields& f) {
    // Takes no fields and does not run the device, so asking for the time leaves it where it is.
    f.finish();
    sim::Kernel& kernel = device_->kernel();
    return {{"time_ns", kernel.now()}, {"tick_ms", kernel.tickCountMs()}};
}

// ---------------------------------------------------------------------------------------------
// Applications
// ---------------------------------------------------------------------------------------------

json ServeSession::spawn(RequestFields& f) {
    std::string name = f.text("thread");
    std::string process = f.optionalText("process").value_or("app.exe");
    int priority = static_cast<int>(f.optionalNumber("priority", 255).value_or(251));
    f.finish();
    if (name.empty()) f.fail("thread", "must not be empty");
    if (process.empty()) f.fail("process", "must not be empty");
    // Thread names are the keys by which later requests pick a thread, so a second one of the same
    // name would be ambiguous.
    if (apps_->exists(name)) f.fail("thread", "a thread '" + name + "' exists already");
    // Several threads may share a process name, but a name whose process has exited cannot be used
    // for a new thread.
    if (apps_->processExited(process)) {
        f.fail("process", "the process '" + process + "' has exited");
    }
    apps_->spawn(name, process, priority);
    return {{"thread", name}, {"process", process}, {"priority", priority}};
}

json ServeSession::open(RequestFields& f) {
    Call call;
    call.kind = CallKind::Open;
    call.thread = applicationThread(f);
    call.device = f.text("device");
    call.access = f.optionalWord("access").value_or(0xC0000000u);
    call.share = f.optionalWord("share").value_or(0);
    f.finish();
    // The device is looked up while the request is handled, so an unknown name is refused at once
    // and no ticket is spent on it.
    if (!device_->devices().find(call.device)) {
        f.fail("device", "no active device '" + call.device + "'");
    }
    return queued(std::move(call));
}

json ServeSession::read(RequestFields& f) {
    Call call;
    call.kind = CallKind::Read;
    call.thread = applicationThread(f);
    call.handle = openHandle(f);
    // The bound is 16 MiB, 16777216, so the cast to 32 bits loses nothing.
    call.outputSize = static_cast<std::uint32_t>(f.number("length", kMaxRequestBytes));
    call.hideOutput = f.optionalFlag("inaccessible").value_or(false);
    f.finish();
    return queued(std::move(call));
}

json ServeSession::write(RequestFields& f) {
    Call call;
    call.kind = CallKind::Write;
    call.thread = applicationThread(f);
    call.handle = openHandle(f);
    // The field is required but may be the empty text, which makes a write of zero bytes.
    call.input = f.hex("data");
    call.hideInput = f.optionalFlag("inaccessible").value_or(false);
    f.finish();
    return queued(std::move(call));
}

json ServeSession::ioctl(RequestFields& f) {
    Call call;
    call.kind = CallKind::IoControl;
    call.thread = applicationThread(f);
    call.handle = openHandle(f);
    call.code = f.word("code");
    // input stays an optional: leaving the field out means no input buffer, while an empty text
    // means a buffer of zero bytes.
    call.input = f.optionalHex("input");
    if (auto size = f.optionalNumber("output_size", kMaxRequestBytes)) {
        call.outputSize = static_cast<std::uint32_t>(*size);
    }
    call.noActual = f.optionalFlag("no_actual").value_or(false);
    call.actualPreset = f.optionalWord("actual_preset").value_or(0);
    // Has to come after input and output_size have been read, since a buffer that the request did
    // not ask for cannot be made inaccessible. Here the field is a text that picks one buffer,
    // while for read and write it is a flag.
    if (auto hidden = f.optionalText("inaccessible")) {
        if (*hidden == "input") {
            if (!call.input) f.fail("inaccessible", "there is no input buffer");
            call.hideInput = true;
        } else if (*hidden == "output") {
            if (!call.outputSize) f.fail("inaccessible", "there is no output buffer");
            call.hideOutput = true;
        } else {
            f.fail("inaccessible", "must be 'input' or 'output'");
        }
    }
    f.finish();
    // actualPreset is 0 both when the field is absent and when it is given as 0, so only has() can
    // tell whether the client sent it. The field was already taken above, so finish() has not
    // refused it.
    if (call.noActual && f.has("actual_preset")) {
        f.fail("actual_preset", "makes no sense with no_actual");
    }
    return queued(std::move(call));
}

json ServeSession::close(RequestFields& f) {
    Call call;
    call.kind = CallKind::Close;
    call.thread = applicationThread(f);
    call.handle = openHandle(f);
    // Comes before the handle is marked, so a close refused for an unknown field leaves the handle
    // usable.
    f.finish();
    handles_[call.handle].closed = true;  // nothing more may be queued on it
    return queued(std::move(call));
}

json ServeSession::seek(RequestFields& f) {
    Call call;
    call.kind = CallKind::Seek;
    call.thread = applicationThread(f);
    call.handle = openHandle(f);
    // word() takes no negative number, so a move backwards is given as its 32-bit pattern:
    // 0xFFFFFFFF, or 4294967295, becomes -1 in the cast.
    call.amount = static_cast<std::int32_t>(f.word("amount"));
    call.method = static_cast<std::uint32_t>(f.number("method", 2));
    f.finish();
    return queued(std::move(call));
}

json ServeSession::deactivate(RequestFields& f) {
    if (!booted_) f.fail("", "the device has not booted");
    Call call;
    call.kind = CallKind::Deactivate;
    call.device = f.text("device");
    f.finish();
    auto active = device_->devices().find(call.device);
    if (!active) f.fail("device", "no active device '" + call.device + "'");
    // Takes over the name the active device goes by, and keeps the text from the request only when
    // that name is empty.
    call.device = active->name.empty() ? call.device : active->name;
    // The handle is taken at the time of the request, so the queued call carries the device that
    // was found now as well as its name.
    call.deviceHandle = active->handle;
    return queued(std::move(call));
}

json ServeSession::power(RequestFields& f) {
    if (!booted_) f.fail("", "the device has not booted");
    std::string state = f.text("state");
    f.finish();
    if (state != "down" && state != "up") f.fail("state", "must be \"down\" or \"up\"");
    // A power call belongs to no thread and names no device; its kind is all it carries.
    Call call;
    call.kind = state == "down" ? CallKind::PowerDown : CallKind::PowerUp;
    return queued(std::move(call));
}

json ServeSession::exit(RequestFields& f) {
    Call call;
    call.kind = CallKind::ProcessExit;
    call.process = f.text("process");
    f.finish();
    if (!apps_->processKnown(call.process)) {
        f.fail("process", "no application thread runs in a process '" + call.process + "'");
    }
    if (apps_->processExited(call.process)) {
        f.fail("process", "the process '" + call.process + "' has exited already");
    }
    // From here on no request may use a handle that a thread of this process opened, even though
    // the exit itself is only queued. Handles of other processes stay open. The loop stands after
    // all checks, so a refused exit closes nothing.
    for (auto& [handle, info] : handles_) {
        if (info.process == call.process) info.closed = true;
    }
    return queued(std::move(call));
}

// Reports a call as far as it has come, with more fields the further it got, and changes nothing,
// so a ticket can be asked about repeatedly.
json ServeSession::result(RequestFields& f) {
    Call::Ticket ticket = f.number("ticket", ~std::uint64_t(0));
    f.finish();
    const Call* c = apps_->find(ticket);
    if (!c) f.fail("ticket", "no call with ticket " + std::to_string(ticket));
    json out = {{"ticket", ticket},
                {"call", toString(c->kind)},
                {"thread", c->thread},
                {"state", toString(c->state)}};
    // A queued call has no start time yet.
    if (c->state == CallState::Queued) return out;
    out["start_ns"] = c->start;
    // A call that started but is not Done gets start_ns and its state, but no return value or last
    // error, as those would not be meaningful.
    if (c->state != CallState::Done) return out;
    out["end_ns"] = c->end;
    out["return"] = c->result;
    out["last_error"] = c->lastError;
    // The same value as return. A 0 is shown here too, but noteEndedCalls() records no handle for
    // it, so later requests refuse it.
    if (c->kind == CallKind::Open) out["handle"] = c->result;
    // A read has an output field even when no bytes came back; an ioctl has one only if the
    // request gave it an output buffer.
    if (c->kind == CallKind::Read || (c->kind == CallKind::IoControl && c->outputSize)) {
        out["output"] = toHex(c->output);
    }
    if (c->kind == CallKind::IoControl) {
        // A null says that there is no count, which differs from a count of 0.
        out["actual"] = c->actual ? json(*c->actual) : json(nullptr);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Serial peers
// ---------------------------------------------------------------------------------------------

json ServeSession::peerFormat(RequestFields& f) {
    sim::ScriptedPeer& peer = scriptedPeer(*device_, f);
    // Read through raw() because null has a meaning of its own here: an absent field gives a null
    // pointer and is refused, while a JSON null makes the peer follow the UART.
    const json* format = f.raw("format");
    f.finish();
    if (!format) f.fail("", "needs the field 'format' (an object, or null to follow the UART)");
    if (format->is_null()) {
        peer.setFormat(std::nullopt);
    } else {
        // The nested object gets its own RequestFields inside lineFormat(), which refuses unknown
        // keys in it; the outer finish() sees only the name "format".
        peer.setFormat(lineFormat(*format, "peer_format: format"));
    }
    // Read back from the peer after the change, so when the peer follows the UART the client
    // learns which format that gives.
    return {{"format", formatJson(peer.format())}};
}

// Has the peer send bytes, either intact or with the same line error on each of them. An unknown
// error name ends in the last branch, before anything has been sent.
json ServeSession::peerSend(RequestFields& f) {
    sim::ScriptedPeer& peer = scriptedPeer(*device_, f);
    std::vector<std::uint8_t> data = f.hex("data");
    std::string error = f.optionalText("error").value_or("none");
    sim::Nanos at = actionTime(f);
    f.finish();
    if (error == "none") {
        peer.send(std::move(data), at);
    } else if (error == "parity") {
        // The bytes go in one by one, in order, and with the same time, so spacing them out on the
        // line is left to the peer.
        for (std::uint8_t b : data) peer.sendWithParityError(b, at);
    } else if (error == "framing") {
        for (std::uint8_t b : data) peer.sendWithFramingError(b, at);
    } else {
        f.fail("error", "'" + error + "' is not none, parity or framing");
    }
    return {{"at_ns", at}};
}

json ServeSession::peerBreak(RequestFields& f) {
    sim::ScriptedPeer& peer = scriptedPeer(*device_, f);
    sim::Nanos duration = f.time("duration");
    sim::Nanos at = actionTime(f);
    f.finish();
    // time() makes sure a duration is given but lets 0 through, so that case is refused here.
    if (duration == 0) f.fail("", "a break needs a duration above 0");
    peer.sendBreak(duration, at);
    return {{"at_ns", at}};
}

json ServeSession::peerLines(RequestFields& f) {
    sim::ScriptedPeer& peer = scriptedPeer(*device_, f);
    using Line = sim::ScriptedPeer::ModemLine;
    const std::pair<const char*, Line> names[] = {
        {"cts", Line::Cts}, {"dsr", Line::Dsr}, {"dcd", Line::Dcd}, {"ri", Line::Ri}};
    // The changes are collected first and applied only after all fields have been checked, so a
    // fault in one field leaves every line as it was. A line that is not named keeps its level.
    std::vector<std::pair<Line, bool>> changes;
    for (const auto& [name, line] : names) {
        if (auto on = f.optionalFlag(name)) changes.emplace_back(line, *on);
    }
    sim::Nanos at = actionTime(f);
    f.finish();
    if (changes.empty()) f.fail("", "name at least one of cts, dsr, dcd and ri");
    // All changes carry the same time, so the request describes a single step of the modem lines.
    for (const auto& [line, on] : changes) peer.setLine(line, on, at);
    return {{"at_ns", at}};
}

json ServeSession::peerReceived(RequestFields& f) {
    sim::ScriptedPeer& peer = scriptedPeer(*device_, f);
    const auto& received = peer.received();
    // The bound is the count itself, not the last index, so a client that is up to date gets an
    // empty list rather than an error. With 5 bytes received, since 3 returns bytes 3 and 4, and
    // next is 5, the value to pass as since the next time.
    std::size_t since = f.optionalNumber("since", received.size()).value_or(0);
    f.finish();
    json bytes = json::array();
    std::vector<std::uint8_t> data;
    for (std::size_t i = since; i < received.size(); ++i) {
        const auto& r = received[i];
        json entry = {{"at_ns", r.at}, {"byte", toHex(&r.byte, 1)}};
        // The error marks appear only when true, so a byte received without fault has just at_ns
        // and byte.
        if (r.parityError) entry["parity_error"] = true;
        if (r.framingError) entry["framing_error"] = true;
        if (r.breakSeen) entry["break"] = true;
        bytes.push_back(std::move(entry));
        data.push_back(r.byte);
    }
    return {{"data", toHex(data)}, {"bytes", bytes}, {"next", received.size()}};
}

json ServeSession::peerOutputs(RequestFields& f) {
    sim::ScriptedPeer& peer = scriptedPeer(*device_, f);
    const auto& changes = peer.outputChanges();
    // Pages like peerReceived(): pass the last next as since to get only newer changes.
    std::size_t since = f.optionalNumber("since", changes.size()).value_or(0);
    f.finish();
    json list = json::array();
    for (std::size_t i = since; i < changes.size(); ++i) {
        list.push_back({{"at_ns", changes[i].at},
                        {"dtr", changes[i].lines.dtr},
                        {"rts", changes[i].lines.rts}});
    }
    return {{"changes", list}, {"next", changes.size()}};
}

// ---------------------------------------------------------------------------------------------
// The printer
// ---------------------------------------------------------------------------------------------

namespace {

sim::Ieee1284Printer& printerOf(sim::Device& device, const json& board, RequestFields& f) {
    std::size_t cards = cardCount(board);
    // With no cards, cards - 1 would wrap round to a huge bound, hence the 0; card 0 then passes
    // the range check and is left to findPrinter().
    if (auto card = f.optionalNumber("card", cards ? cards - 1 : 0)) {
        sim::Ieee1284Printer* p = sim::findPrinter(device, static_cast<int>(*card));
        if (!p) f.fail("card", "card " + std::to_string(*card) + " has no printer");
        return *p;
    }
    // Without a card number the lowest-numbered card that has a printer is used.
    for (std::size_t i = 0; i < cards; ++i) {
        if (sim::Ieee1284Printer* p = sim::findPrinter(device, static_cast<int>(i))) return *p;
    }
    f.fail("", "the board has no printer");
}

}  // namespace

json ServeSession::printerSet(RequestFields& f) {
    sim::Ieee1284Printer& printer = printerOf(*device_, board_, f);
    auto paperOut = f.optionalFlag("paper_out");
    auto online = f.optionalFlag("online");
    auto fault = f.optionalFlag("fault");
    auto busy = f.optionalTime("busy");
    auto ack = f.optionalTime("ack");
    auto response = f.optionalTime("response");
    sim::Nanos at = actionTime(f);
    f.finish();
    // A request that names nothing to change is refused rather than scheduling an event without
    // effect. A flag given as false does count, as only its presence is tested.
    if (!paperOut && !online && !fault && !busy && !ack && !response) {
        f.fail("", "name at least one of paper_out, online, fault, busy_*, ack_* and response_*");
    }
    // The event runs after this method has returned, so it must hold copies. Capturing the
    // reference printer with [=] would copy the printer itself, and the changes would go to that
    // copy; a copied pointer still reaches the real one.
    sim::Ieee1284Printer* p = &printer;
    device_->events().at(at, [=] {
        if (paperOut) p->setPaperOut(*paperOut);
        if (online) p->setOnline(*online);
        if (fault) p->setFault(*fault);
        if (busy || ack || response) {
            // The timing is read when the event runs, not when the request comes in, so values the
            // request does not name keep whatever an earlier event has set.
            sim::PrinterTiming t = p->timing();
            if (busy) t.busy = *busy;
            if (ack) t.ack = *ack;
            if (response) t.response = *response;
            p->setTiming(t);
        }
    });
    return {{"at_ns", at}};
}

json ServeSession::printerDeviceId(RequestFields& f) {
    sim::Ieee1284Printer& printer = printerOf(*device_, board_, f);
    auto text = f.optionalText("text");
    auto bytes = f.optionalHex("bytes", 0x10000);
    f.finish();
    // The two are equal when both are given or neither is, so one comparison refuses both cases.
    if (text.has_value() == bytes.has_value()) f.fail("", "give exactly one of text and bytes");
    // An IEEE 1284 device ID starts with a two-byte length that counts itself, so at most 65535 -
    // 2 = 65533 bytes are left for the text.
    if (text && text->size() > 0xFFFD) f.fail("text", "is longer than a device ID can be");
    if (text) {
        printer.setDeviceId(*text);
    } else {
        printer.setDeviceIdBytes(std::move(*bytes));
    }
    return json::object();
}

json ServeSession::printerChannel(RequestFields& f) {
    sim::Ieee1284Printer& printer = printerOf(*device_, board_, f);
    // The bound of 127 makes the cast to eight bits lossless.
    auto channel = static_cast<std::uint8_t>(f.number("channel", 127));
    auto text = f.optionalText("text");
    auto bytes = f.optionalHex("bytes", 0x10000);
    f.finish();
    if (text.has_value() == bytes.has_value()) f.fail("", "give exactly one of text and bytes");
    if (text && text->size() > 254) f.fail("text", "is longer than a channel reply can be");
    if (text) {
        // Text and raw bytes go to different setters and have different limits: 254 characters for
        // text, checked above, and 65536 bytes for the raw form.
        printer.setChannelText(channel, *text);
    } else {
        printer.setChannelReply(channel, std::move(*bytes));
    }
    return json::object();
}

json ServeSession::printerPrinted(RequestFields& f) {
    sim::Ieee1284Printer& printer = printerOf(*device_, board_, f);
    const auto& printed = printer.printed();
    std::size_t since = f.optionalNumber("since", printed.size()).value_or(0);
    bool times = f.optionalFlag("times").value_or(false);
    f.finish();
    // since is at most the size, so the subtraction cannot wrap; when they are equal, data is an
    // empty text.
    json out = {{"data", toHex(printed.data() + since, printed.size() - since)},
                {"next", printed.size()},
                {"lost_strobes", printer.lostStrobes()},
                {"phase", sim::Ieee1284Printer::toString(printer.phase())},
                {"paper_out", printer.paperOut()},
                {"online", printer.online()},
                {"fault", printer.fault()}};
    if (times) {
        const auto& at = printer.printedTimes();
        // The index into the bytes is used for the times as well, which relies on the printer
        // keeping one time per printed byte.
        out["times_ns"] = std::vector<sim::Nanos>(at.begin() + since, at.end());
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Inspection
// ---------------------------------------------------------------------------------------------

json ServeSession::registry(RequestFields& f) {
    std::string key = f.optionalText("key").value_or("");
    f.finish();
    std::string text = device_->registry().dumpReg(key);
    // An empty dump is taken to mean that the key does not exist.
    if (text.empty()) f.fail("key", "no key '" + key + "'");
    return {{"reg", text}};
}

json ServeSession::debug(RequestFields& f) {
    const auto& lines = device_->debug().lines();
    std::size_t since = f.optionalNumber("since", lines.size()).value_or(0);
    f.finish();
    json list = json::array();
    for (std::size_t i = since; i < lines.size(); ++i) {
        // The index counts from the start of the log, not from since, so it names the same line in
        // every response.
        list.push_back({{"index", i},
                        {"at_ns", lines[i].at},
                        {"thread", lines[i].thread},
                        {"text", lines[i].text}});
    }
    return {{"lines", list}, {"next", lines.size()}};
}

json ServeSession::devices(RequestFields& f) {
    f.finish();
    json list = json::array();
    for (const sim::ActiveDevice& a : device_->devices().active()) {
        list.push_back({{"name", a.name},
                        {"prefix", a.prefix},
                        {"key", a.key},
                        {"active_key", a.activeKey},
                        {"handle", a.handle}});
    }
    return {{"devices", list}};
}

// ---------------------------------------------------------------------------------------------
// Traces
// ---------------------------------------------------------------------------------------------

std::string ServeSession::traceKey(RequestFields& f, sim::BoardUart** uart, int* card) {
    // Sets either *uart or *card, whichever the request names, and leaves the other as the caller
    // set it. The returned text is the key in traces_: card 2 gives "parallel 2" both at start and
    // at stop, which is how the two requests meet on one trace.
    auto id = f.optionalText("uart");
    auto parallel = f.optionalNumber("parallel", 255);
    if (id.has_value() == parallel.has_value()) f.fail("", "name one of uart and parallel");
    if (id) {
        *uart = sim::findBoardUart(*device_, *id);
        if (!*uart) f.fail("uart", "no UART '" + *id + "' on this board");
        return "uart " + *id;
    }
    *card = static_cast<int>(*parallel);
    return "parallel " + std::to_string(*card);
}

json ServeSession::traceStart(RequestFields& f) {
    sim::BoardUart* uart = nullptr;
    int card = -1;
    std::string key = traceKey(f, &uart, &card);
    f.finish();
    // One trace per UART or port at a time; traces of different ones may run side by side.
    if (traces_.count(key)) f.fail("", "a trace of " + key + " is running already");
    Trace trace;
    // A null uart means the request named a parallel port. A Trace gets just one of its two
    // pointers set, and traceStop() tells the kinds apart by testing serial.
    if (uart) {
        trace.serial = std::make_unique<sim::SerialVcdTrace>(device_->events(), *uart->uart);
    } else {
        sim::ParallelPortModel* port = sim::findParallelPort(*device_, card);
        // traceKey() accepts any card number up to 255, so whether the card has a port is settled
        // here, before an entry is made.
        if (!port) f.fail("parallel", "card " + std::to_string(card) + " has no parallel port");
        trace.parallel = std::make_unique<sim::ParallelVcdTrace>(*port);
    }
    traces_.emplace(key, std::move(trace));
    return {{"trace", key}, {"start_ns", device_->kernel().now()}};
}

json ServeSession::traceStop(RequestFields& f) {
    sim::BoardUart* uart = nullptr;
    int card = -1;
    std::string key = traceKey(f, &uart, &card);
    std::string name = f.text("file");
    f.finish();
    // A plain file name: the trace goes into the trace directory and nowhere else.
    bool plain = !name.empty() && name.size() <= 64 && name[0] != '.' &&
                 name.find_first_not_of(
                     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                     "0123456789-_.") == std::string::npos;
    // A name such as "run-1.a" passes and becomes run-1.a.vcd and run-1.a.gtkw; ".a", "a/b" and a
    // name of 65 characters are refused.
    if (!plain) f.fail("file", "must be a plain name of letters, digits, '-', '_' and '.'");
    auto it = traces_.find(key);
    if (it == traces_.end()) f.fail("", "no trace of " + key + " is running");
    std::string vcd = trace_dir_ + "/" + name + ".vcd";
    std::string gtkw = trace_dir_ + "/" + name + ".gtkw";
    Trace& t = it->second;
    // The save file is given the path of the VCD, so it is written only once the VCD has been.
    bool written = t.serial ? t.serial->write(vcd) && t.serial->writeSaveFile(gtkw, vcd)
                            : t.parallel->write(vcd) && t.parallel->writeSaveFile(gtkw, vcd);
    // Throws before the trace is erased, so after a failed write the trace is still there and can
    // be stopped again under another name.
    if (!written) f.fail("file", "cannot write " + vcd + " or " + gtkw);
    json out = {{"trace", key}, {"vcd", vcd}, {"gtkw", gtkw}};
    if (t.serial) {
        out["tx_characters"] = t.serial->characters(0).size();
        out["rx_characters"] = t.serial->characters(1).size();
    } else {
        out["changes"] = t.parallel->changes();
    }
    // Must come last: t refers to the entry being erased, and the counts above are read through
    // it.
    traces_.erase(it);
    return out;
}

json ServeSession::uart(RequestFields& f) {
    std::string id = f.text("uart");
    f.finish();
    sim::BoardUart* u = sim::findBoardUart(*device_, id);
    if (!u) f.fail("uart", "no UART '" + id + "' on this board");
    // Bound as const, so the report can only look. On a real 16550, reading IIR, LSR or MSR can
    // clear pending conditions, which is why those three go through peek calls here.
    const sim::Uart16550& m = *u->uart;
    sim::ModemOutputs out = m.modemOutputs();
    sim::ModemInputs in = m.modemInputPins();
    const auto& c = m.counters();
    return {{"uart", id},
            {"base", u->base},
            {"irq", u->irq},
            {"peer", u->peer ? u->peer->kind() : "none"},
            {"ier", m.ier()},
            {"iir", m.peekIir()},
            {"lcr", m.lcr()},
            {"mcr", m.mcr()},
            {"lsr", m.peekLsr()},
            {"msr", m.peekMsr()},
            {"divisor", m.divisor()},
            {"clock_select", m.clockSelect()},
            {"format", formatJson(m.lineFormat())},
            {"fifos", m.fifosEnabled()},
            {"rx_trigger", m.rxTriggerLevel()},
            {"rx_fifo", m.rxFifoCount()},
            {"tx_fifo", m.txFifoCount()},
            {"transmitting", m.transmitting()},
            {"dtr", out.dtr},
            {"rts", out.rts},
            {"cts", in.cts},
            {"dsr", in.dsr},
            {"dcd", in.dcd},
            {"ri", in.ri},
            {"counters",
             {{"bytes_sent", c.bytesSent},
              {"bytes_received", c.bytesReceived},
              {"overruns", c.overruns},
              {"lost_writes", c.lostWrites},
              {"interrupts_raised", c.interruptsRaised}}}};
}

json ServeSession::traceHash(RequestFields& f) {
    f.finish();
    char text[24];
    // Always sixteen digits with leading zeros, so 0x1f becomes 000000000000001f and two hashes
    // can be compared as texts. With the closing zero byte that takes 17 of the 24 characters.
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>(device_->kernel().traceHash()));
    return {{"hash", text}, {"seed", device_->kernel().seed()}};
}

json ServeSession::misuses(RequestFields& f) {
    f.finish();
    const auto& m = device_->kernel().misuses();
    return {{"misuses", m}, {"lock_order_cycles", device_->kernel().lockOrderCycles()}};
}

// ---------------------------------------------------------------------------------------------
// Faults
// ---------------------------------------------------------------------------------------------

json ServeSession::failAlloc(RequestFields& f) {
    // The largest count accepted is 9223372036854775807, half the 64-bit range, for nth and from
    // alike.
    auto nth = f.optionalNumber("nth", ~std::uint64_t(0) >> 1);
    auto from = f.optionalNumber("from", ~std::uint64_t(0) >> 1);
    auto clear = f.optionalFlag("clear");
    f.finish();
    if ((nth ? 1 : 0) + (from ? 1 : 0) + (clear ? 1 : 0) != 1) {
        f.fail("", "give exactly one of nth, from and clear");
    }
    // Counting starts at the next allocation, which is number 1, so 0 would name none.
    if ((nth && *nth == 0) || (from && *from == 0)) {
        // Exactly one of the two is present here, so testing nth is enough to name the field at
        // fault.
        f.fail(nth ? "nth" : "from", "counts allocations from 1 (the next one)");
    }
    if (clear && !*clear) f.fail("clear", "must be true");
    sim::Memory& memory = device_->memory();
    if (nth) memory.failNth(*nth);
    if (from) memory.failFrom(*from);
    if (clear) memory.clearFailures();
    // The counters come back whichever field was given.
    return {{"allocations", memory.calls()}, {"outstanding", memory.outstanding()}};
}

json ServeSession::callerBuffers(RequestFields& f) {
    auto accessible = f.optionalFlag("accessible");
    f.finish();
    // An absent field and a false one get the same answer, as this request works in one direction
    // only.
    if (!accessible || !*accessible) {
        f.fail("accessible",
               "must be true: buffers are made inaccessible per call "
               "(the 'inaccessible' field of read, write and ioctl)");
    }
    device_->callerBuffers().makeAllAccessible();
    return json::object();
}

}  // namespace zan::tools
