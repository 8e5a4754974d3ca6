// `zan-sim boot` as a user runs it: what it prints for the default board, that a seed gives the
// same run twice, and the one-line refusals of bad command lines and board files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

ToolRun zanSim(const std::string& args) {
    // ctest runs the cases in parallel processes: each keeps its own output files.
    const std::string base = ZAN_BINARY_DIR "/tests/zan_sim_boot_test." + std::to_string(getpid());
    std::string command =
        ZAN_BINARY_DIR "/tools/zan-sim " + args + " >" + base + ".out 2>" + base + ".err";
    int raw = std::system(command.c_str());
    ToolRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(base + ".out"), slurp(base + ".err")};
    std::remove((base + ".out").c_str());
    std::remove((base + ".err").c_str());
    return r;
}

std::string boardFile(const std::string& name, const std::string& text) {
    std::string path = ZAN_BINARY_DIR "/tests/" + std::to_string(getpid()) + "." + name;
    std::ofstream(path) << text;
    return path;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(ZanSimBoot, DefaultBoardPrintsDebugOutputRegistryAndDevices) {
    ToolRun r = zanSim("boot");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    // Debug lines carry their virtual time and thread.
    EXPECT_TRUE(contains(r.out, "device.exe  IOBase 53248\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "device.exe  TempSer=4,TempPar=1,subsystemID=3014\n"));
    // Registry in .reg form, under each of the three keys.
    EXPECT_TRUE(contains(r.out, "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\ZanPciToSerial1]\n"));
    EXPECT_TRUE(contains(r.out,
                         "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\01]\n"
                         "\"Key\"=\"Drivers\\\\BuiltIn\\\\Serial\"\n"
                         "\"Name\"=\"COM1:\"\n"));
    EXPECT_TRUE(contains(r.out, "[HKEY_LOCAL_MACHINE\\Printers\\Ports]\n\"Port1\"=\"LPT1:\"\n"));
    // One line per active device.
    EXPECT_TRUE(contains(r.out, "\nCOM1:    COM  Drivers\\BuiltIn\\Serial\n"));
    EXPECT_TRUE(contains(r.out, "\nCOM2:    COM  Drivers\\BuiltIn\\ZanPciToSerial1\n"));
    EXPECT_TRUE(contains(r.out, "\nLPT1:    LPT  Drivers\\BuiltIn\\ZanPciToParallel6\n"));
    EXPECT_TRUE(contains(r.out, "\nboot finished at "));
}

// The card context the driver hands out as "ClientInfo" is a heap address of the process.
std::string withoutAddresses(std::string text) {
    const std::string key = "\"ClientInfo\"=dword:";
    const std::size_t digits = 8;
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        std::size_t from = at + key.size();
        bool hex = text.size() >= from + digits;
        for (std::size_t i = 0; hex && i < digits; ++i) {
            char c = text[from + i];
            hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }
        if (hex) text.replace(from, digits, "<address>");
    }
    return text;
}

TEST(ZanSimBoot, TheSameSeedGivesTheSameRun) {
    ToolRun a = zanSim("boot --seed 7");
    ToolRun b = zanSim("boot --seed 7");
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(withoutAddresses(a.out), withoutAddresses(b.out));
}

TEST(ZanSimBoot, BadCommandLinesAndBoardsAreRefusedWithOneLine) {
    const std::string unknownField = boardFile("zan_sim_unknown_field.json", R"({"bogus": 1})");
    const std::string badValue =
        boardFile("zan_sim_bad_value.json", R"({"cards": [{"name": "c", "values": {"irq": -3}}]})");
    const std::string notJson = boardFile("zan_sim_not_json.json", "{");
    const std::string hugeSeed = boardFile("zan_sim_huge_seed.json", R"({"seed": 1e400})");
    const std::string badHardware = boardFile(
        "zan_sim_bad_hardware.json", R"({"cards": [{"name": "p", "parallel": {"bogus": 1}}]})");
    const struct {
        std::string args;
        std::string message;  // start of the one line on stderr
    } cases[] = {
        {"boot --board " + unknownField, "zan-sim: " + unknownField + ": unknown field 'bogus'"},
        {"boot --board " + badValue,
         "zan-sim: " + badValue + ": cards[0].values.irq: must be a whole number"},
        {"boot --board " + notJson, "zan-sim: " + notJson + ": malformed JSON"},
        {"boot --board " + hugeSeed, "zan-sim: " + hugeSeed + ": number overflow parsing '1e400'"},
        {"boot --board " + badHardware, "zan-sim: " + badHardware + ": cards[0].parallel"},
        {"boot --board /nonexistent.json", "zan-sim: cannot read board file '/nonexistent.json'"},
        {"boot --board", "zan-sim: boot: --board needs a value"},
        {"boot --seed x1", "zan-sim: boot: --seed: needs a whole number from 0 to"},
        {"boot --seed -1", "zan-sim: boot: --seed: needs a whole number from 0 to"},
        {"boot --seed 18446744073709551616", "zan-sim: boot: --seed: 18446744073709551616 is not"},
        {"boot --verbose", "zan-sim: boot: unknown argument '--verbose'"},
        {"reboot", "zan-sim: unknown command 'reboot'"},
        {"", "zan-sim: needs a command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        ToolRun r = zanSim(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
}

// Every command refuses a bad argument the same way, before it builds anything: one line on
// stderr naming the command and pointing at its help, nothing on stdout, status 1.
TEST(ZanSimCommandLine, EveryCommandRefusesBadArgumentsWithOneLine) {
    const struct {
        std::string args;
        std::string message;
    } cases[] = {
        {"demo --bogus", "zan-sim: demo: unknown argument '--bogus'"},
        {"demo --seed x", "zan-sim: demo: --seed: needs a whole number"},
        {"demo --out", "zan-sim: demo: --out needs a value"},
        {"demo --board /nonexistent.json", "zan-sim: cannot read board file '/nonexistent.json'"},
        {"demo surplus", "zan-sim: demo: unknown argument 'surplus'"},
        {"serve --bogus", "zan-sim: serve: unknown argument '--bogus'"},
        {"serve --seed", "zan-sim: serve: --seed needs a value"},
        {"serve --board /nonexistent.json", "zan-sim: cannot read board file"},
        {"bridge --bogus", "zan-sim: bridge: unknown argument '--bogus'"},
        {"bridge --seed 1x", "zan-sim: bridge: --seed: needs a whole number"},
        {"bridge --line COM4=fast", "zan-sim: bridge: --line: COM4=fast: 'fast' is not a rate"},
        {"bridge --link ''", "zan-sim: bridge: --link: needs a directory"},
        {"boot --board a.json --board b.json", "zan-sim: boot: --board: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        ToolRun r = zanSim(c.args + " </dev/null");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST(ZanSimCommandLine, EveryCommandShowsItsOptionsOnHelp) {
    const struct {
        std::string command;
        std::vector<std::string> options;
    } cases[] = {
        {"boot", {"--board FILE", "--seed N"}},
        {"demo", {"--board FILE", "--seed N", "--out DIR"}},
        {"serve", {"--board FILE", "--seed N", "--no-boot"}},
        {"bridge", {"--board FILE", "--seed N", "--link DIR", "--line", "--answer"}},
    };
    for (const auto& c : cases) {
        for (const char* help : {" --help", " -h"}) {
            SCOPED_TRACE(c.command + help);
            ToolRun r = zanSim(c.command + help + " </dev/null");
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(contains(r.out, "Usage: zan-sim " + c.command + " [OPTIONS]")) << r.out;
            for (const std::string& option : c.options) {
                EXPECT_TRUE(contains(r.out, option)) << option << " not in:\n" << r.out;
            }
        }
    }
    for (const char* overview : {"--help", "help"}) {
        ToolRun r = zanSim(overview);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const char* command : {"boot", "bridge", "demo", "serve"}) {
            EXPECT_TRUE(contains(r.out, std::string("\n  ") + command + " ")) << r.out;
        }
    }
}

}  // namespace
