// libFuzzer harness for `zan-sim serve` request lines.
//
// One serve session on the default board is booted for the whole run. Each input is split into
// lines, and each line goes to the session as one request. The rules that hold for any input:
//   - every line gets exactly one response: one line of valid UTF-8, a JSON object, carrying
//     either "ok" or "error";
//   - nothing escapes the session as an exception;
//   - the platform reports no misuse and no lock-order cycle.
// Lines that ask for more than 20 virtual seconds at once (a run, a time, a pause) are left out,
// so that a driver thread busy-waiting through a long run cannot make one input take minutes.
// A broken rule aborts, which libFuzzer records as a crash with the input.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "sim/board.h"
#include "sim/json_fields.h"
#include "tools/serve/serve_session.h"

namespace {

using zan::fuzz::broken;
constexpr const char* kName = "serve_line_fuzz";
constexpr int kMaxLines = 48;
constexpr std::uint64_t kMaxNs = 20ull * 1000 * 1000 * 1000;

// A time field in any unit, in nanoseconds; 0 when the field is no time.
std::uint64_t timeNs(const std::string& name, const nlohmann::json& value) {
    if (!value.is_number_unsigned()) return 0;
    const std::uint64_t v = value.get<std::uint64_t>();
    auto endsWith = [&](std::string_view suffix) {
        return name.size() > suffix.size() &&
               name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (endsWith("_ns")) return v;
    if (endsWith("_us")) return v > kMaxNs ? kMaxNs + 1 : v * 1000;
    if (endsWith("_ms")) return v > kMaxNs ? kMaxNs + 1 : v * 1000 * 1000;
    if (endsWith("_s")) return v > kMaxNs ? kMaxNs + 1 : v * 1000 * 1000 * 1000;
    return 0;
}

bool asksTooMuchTime(const std::string& line) {
    nlohmann::json request;
    try {
        request = zan::sim::json_fields::parse(line);
    } catch (const std::exception&) {
        return false;  // malformed: the session must answer it with an error
    }
    if (!request.is_object()) return false;
    for (const auto& [name, value] : request.items()) {
        if (timeNs(name, value) > kMaxNs) return true;
    }
    return false;
}

void checkResponse(const std::string& line, const std::string& response) {
    if (response.find('\n') != std::string::npos) broken(kName, "a response of several lines");
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(response);  // throws on invalid UTF-8
    } catch (const std::exception& e) {
        broken(kName, std::string("a response that is not valid JSON: ") + e.what());
    }
    if (!parsed.is_object() || (!parsed.contains("ok") && !parsed.contains("error"))) {
        broken(kName, "a response with neither ok nor error, to a line of " +
                          std::to_string(line.size()) + " bytes");
    }
}

class Harness {
  public:
    Harness() : session_(zan::sim::defaultBoardJson(), {}, true) {
        if (!session_.bootResult().finished()) broken(kName, "the default board did not boot");
    }

    void run(const std::uint8_t* data, std::size_t size) {
        std::string_view text(reinterpret_cast<const char*>(data), size);
        int lines = 0;
        while (!text.empty() && lines < kMaxLines) {
            std::size_t end = text.find('\n');
            std::string line(text.substr(0, end));
            text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
            ++lines;
            if (asksTooMuchTime(line)) continue;
            std::string response;
            try {
                response = session_.handleLine(line);
            } catch (const std::exception& e) {
                broken(kName, std::string("an exception escaped the session: ") + e.what());
            }
            checkResponse(line, response);
        }
        zan::fuzz::checkPlatform(kName, zan::sim::Device::current().kernel());
    }

  private:
    zan::tools::ServeSession session_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* harness = new Harness();
    harness->run(data, size);
    return 0;
}
