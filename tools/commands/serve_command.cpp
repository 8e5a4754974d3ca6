// zan-sim serve: a simulated device driven over JSON lines. One request per line on standard
// input, one response per line on standard output, in request order (docs/serve.md).
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include "sim/kernel.h"
#include "tools/commands/command.h"
#include "tools/commands/tool_support.h"
#include "tools/serve/request_fields.h"
#include "tools/serve/serve_session.h"

namespace zan::tools {

namespace {

// Hex of the largest buffer, its field name and the rest of a request.
constexpr std::size_t kMaxLine = 2 * kMaxRequestBytes + 4096;

enum class LineRead { Line, TooLong, End };

// Reads one line without its line break. A line beyond kMaxLine is skipped to its end.
LineRead readLine(std::FILE* in, std::string& line) {
    line.clear();
    bool tooLong = false;
    int c;
    while ((c = std::getc(in)) != EOF) {
        if (c == '\n') return tooLong ? LineRead::TooLong : LineRead::Line;
        if (line.size() < kMaxLine) {
            line.push_back(static_cast<char>(c));
        } else {
            tooLong = true;
        }
    }
    if (tooLong) return LineRead::TooLong;
    return line.empty() ? LineRead::End : LineRead::Line;
}

class ServeCommand : public Command {
  public:
    void declare(OptionSet& options) override {
        board_.declare(options);
        options.flag("--no-boot", noBoot_, "leave the device unbooted for the boot request");
        addTraceDirOption(options, traceDir_,
                          "where trace_stop writes (made when missing; default: here)");
    }
    void prepare() override {
        chosen_ = board_.load();
        makeOutputFolder(kTraceDirOption, traceDir_);
    }
    int run() override;

  private:
    BoardChoice board_;
    bool noBoot_ = false;
    std::string traceDir_ = ".";
    BoardArgs chosen_;
};

int ServeCommand::run() {
    const BoardArgs& chosen = chosen_;
    const bool boot = !noBoot_;
    std::unique_ptr<ServeSession> session;
    try {
        session = std::make_unique<ServeSession>(*chosen.board, chosen.options, boot);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(chosen.source + ": " + e.what());
    }
    session->setTraceDir(traceDir_);
    if (boot && !session->bootResult().finished()) {
        std::fprintf(stderr, "zan-sim: boot did not finish: %s\n%s",
                     sim::toString(session->bootResult().run.end),
                     session->bootResult().run.report.c_str());
        return 2;
    }
    std::string line;
    for (;;) {
        LineRead r = readLine(stdin, line);
        if (r == LineRead::End) break;
        std::string response;
        if (r == LineRead::TooLong) {
            response = responseLine(
                {{"error", "line longer than " + std::to_string(kMaxLine) + " bytes"}});
        } else {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            response = session->handleLine(line);
        }
        std::fwrite(response.data(), 1, response.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    return 0;
}

const bool registered =
    addCommand({"serve", "drives a device with JSON requests on stdin (docs/serve.md)",
                [] { return std::make_unique<ServeCommand>(); }});

}  // namespace

}  // namespace zan::tools
