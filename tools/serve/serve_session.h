// One `zan-sim serve` session: a simulated device driven by JSON requests, one response per
// request. The device stays paused except inside a run request. A request that cannot be served
// gets {"error": "..."} and changes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/board.h"
#include "sim/device.h"
#include "sim/hw/parallel_vcd.h"
#include "sim/hw/uart_board.h"
#include "sim/hw/vcd.h"
#include "tools/serve/app_threads.h"
#include "tools/serve/request_fields.h"

namespace zan::tools {

// A response as one line of JSON text, without the line break; always valid UTF-8.
std::string responseLine(const nlohmann::json& response);

class ServeSession {
  public:
    // Creates the device of the board; boots it unless `boot` is false (then the "boot"
    // request does). Throws std::invalid_argument when the board cannot be built.
    ServeSession(const nlohmann::json& board, const sim::DeviceOptions& options, bool boot);
    ~ServeSession();

    // One request line in, one response line out (without the line break).
    std::string handleLine(const std::string& line);
    // One parsed request in, its response out.
    nlohmann::json handle(const nlohmann::json& request);

    const sim::BootResult& bootResult() const { return boot_; }
    // Where trace_stop writes its files (default: the current directory).
    void setTraceDir(std::string dir) { trace_dir_ = std::move(dir); }

  private:
    using Handler = nlohmann::json (ServeSession::*)(RequestFields&);
    static const std::map<std::string, Handler>& handlers();

    // Runs and the clock.
    nlohmann::json boot(RequestFields& f);
    nlohmann::json run(RequestFields& f);
    nlohmann::json time(RequestFields& f);
    // Applications.
    nlohmann::json spawn(RequestFields& f);
    nlohmann::json open(RequestFields& f);
    nlohmann::json read(RequestFields& f);
    nlohmann::json write(RequestFields& f);
    nlohmann::json ioctl(RequestFields& f);
    nlohmann::json close(RequestFields& f);
    nlohmann::json seek(RequestFields& f);
    nlohmann::json exit(RequestFields& f);
    // The device manager's own calls.
    nlohmann::json deactivate(RequestFields& f);
    nlohmann::json power(RequestFields& f);
    nlohmann::json result(RequestFields& f);
    // Serial peers.
    nlohmann::json peerFormat(RequestFields& f);
    nlohmann::json peerSend(RequestFields& f);
    nlohmann::json peerBreak(RequestFields& f);
    nlohmann::json peerLines(RequestFields& f);
    nlohmann::json peerReceived(RequestFields& f);
    nlohmann::json peerOutputs(RequestFields& f);
    // The printer.
    nlohmann::json printerSet(RequestFields& f);
    nlohmann::json printerDeviceId(RequestFields& f);
    nlohmann::json printerChannel(RequestFields& f);
    nlohmann::json printerPrinted(RequestFields& f);
    // Traces.
    nlohmann::json traceStart(RequestFields& f);
    nlohmann::json traceStop(RequestFields& f);
    // Inspection.
    nlohmann::json registry(RequestFields& f);
    nlohmann::json debug(RequestFields& f);
    nlohmann::json devices(RequestFields& f);
    nlohmann::json uart(RequestFields& f);
    nlohmann::json traceHash(RequestFields& f);
    nlohmann::json misuses(RequestFields& f);
    // Faults.
    nlohmann::json failAlloc(RequestFields& f);
    nlohmann::json callerBuffers(RequestFields& f);

    // Shared checks; each throws BadRequest.
    std::string applicationThread(RequestFields& f);  // the "thread" of a call
    std::uint32_t openHandle(RequestFields& f);       // the "handle" of a call
    // The "at_*" of a scheduled action: now when absent, never in the past.
    sim::Nanos actionTime(RequestFields& f);
    nlohmann::json queued(Call call);
    void noteEndedCalls();

    nlohmann::json board_;
    sim::Device* device_ = nullptr;
    std::unique_ptr<ApplicationThreads> apps_;
    bool booted_ = false;
    sim::BootResult boot_;

    struct HandleInfo {
        std::string device;
        std::string process;
        bool closed = false;
    };
    std::map<std::uint32_t, HandleInfo> handles_;

    // Traces in progress, by what they trace: "uart A" or "parallel 2".
    struct Trace {
        std::unique_ptr<sim::SerialVcdTrace> serial;
        std::unique_ptr<sim::ParallelVcdTrace> parallel;
    };
    std::string traceKey(RequestFields& f, sim::BoardUart** uart, int* card);
    std::map<std::string, Trace> traces_;
    std::string trace_dir_ = ".";
};

}  // namespace zan::tools
