// `zan-sim boot` as a user runs it: what it prints for the default board, that a seed gives the
// same run twice, and the one-line refusals of bad command lines and board files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/work_folder.h"

namespace {

// The outcome of one run of the tool. The status is its exit code, or -1 when std::system does not
// report a normal exit, so a run that was cut short matches neither the 0 nor the 1 that the cases
// expect.
struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string and no error, because a stream that failed to
// open has nothing to copy. The caller then fails on the text it looks for.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the tool through the shell and waits for it, so two calls in one case can use the same
// output files one after the other. The arguments are pasted in unquoted: a caller may add a
// redirection or shell quotes, but a path with spaces would be split.
ToolRun zanSim(const std::string& args) {
    // ctest runs the cases in parallel processes: each keeps its own output files.
    const std::string base = ZAN_BINARY_DIR "/tests/zan_sim_boot_test." + std::to_string(getpid());
    std::string command =
        ZAN_BINARY_DIR "/tools/zan-sim " + args + " >" + base + ".out 2>" + base + ".err";
    int raw = std::system(command.c_str());
    // Braced initialisers are evaluated from left to right, and both files have to be read here,
    // before they are removed below.
    ToolRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(base + ".out"), slurp(base + ".err")};
    std::remove((base + ".out").c_str());
    std::remove((base + ".err").c_str());
    return r;
}

// A plain, case-sensitive search. An expected text that begins with a newline is thereby tied to
// the start of a line, and one that ends with a newline to the end of it.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(ZanSimBoot, DefaultBoardPrintsDebugOutputRegistryAndDevices) {
    ToolRun r = zanSim("boot");
    // Stops the case here on failure, since all the later checks would only repeat that the output
    // is missing.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    // Debug lines carry their virtual time and thread.
    EXPECT_TRUE(contains(r.out, "device.exe  IOBase 53248\n")) << r.out;
    // Both counts come out of the identifier: 0x3014 less 0x3000 is 0x14, whose last digit 4 is
    // the serial count and whose remaining digit 1 is the parallel count.
    EXPECT_TRUE(contains(r.out, "device.exe  TempSer=4,TempPar=1,subsystemID=3014\n"));
    // Registry in .reg form, under each of the three keys.
    EXPECT_TRUE(contains(r.out, "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\ZanPciToSerial1]\n"));
    // The registry text doubles a backslash inside a quoted value but not in the bracketed key
    // line. The C++ literal doubles each one again, hence four in the value and two in the key.
    EXPECT_TRUE(contains(r.out,
                         "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\01]\n"
                         "\"Key\"=\"Drivers\\\\BuiltIn\\\\Serial\"\n"
                         "\"Name\"=\"COM1:\"\n"));
    EXPECT_TRUE(contains(r.out, "[HKEY_LOCAL_MACHINE\\Printers\\Ports]\n\"Port1\"=\"LPT1:\"\n"));
    // One line per active device.
    EXPECT_TRUE(contains(r.out, "\nCOM1:    COM  Drivers\\BuiltIn\\Serial\n"));
    EXPECT_TRUE(contains(r.out, "\nCOM2:    COM  Drivers\\BuiltIn\\ZanPciToSerial1\n"));
    EXPECT_TRUE(contains(r.out, "\nLPT1:    LPT  Drivers\\BuiltIn\\ZanPciToParallel6\n"));
    // Only the start of the line is compared, so a change in simulated timing does not break this
    // case.
    EXPECT_TRUE(contains(r.out, "\nboot finished at "));
}

// The card context the driver hands out as "ClientInfo" is a heap address of the process.
std::string withoutAddresses(std::string text) {
    const std::string key = "\"ClientInfo\"=dword:";
    const std::size_t digits = 8;
    // Moving on from at + 1 finds each further entry, and the replacement never contains the key,
    // so the loop ends. As an example, "ClientInfo"=dword:0012ab40 becomes
    // "ClientInfo"=dword:<address>.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        std::size_t from = at + key.size();
        // Fewer than eight characters after the key leave hex false, which keeps the loop below
        // from indexing past the end of the text.
        bool hex = text.size() >= from + digits;
        for (std::size_t i = 0; hex && i < digits; ++i) {
            char c = text[from + i];
            // Only lower-case digits count. A value in another form stays in the text and would
            // show up as a difference between two runs.
            hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }
        // The new text is one character longer than the eight digits. The search position lies
        // before it, so it stays valid.
        if (hex) text.replace(from, digits, "<address>");
    }
    return text;
}

TEST(ZanSimBoot, TheSameSeedGivesTheSameRun) {
    ToolRun a = zanSim("boot --seed 7");
    ToolRun b = zanSim("boot --seed 7");
    ASSERT_EQ(a.status, 0) << a.err;
    // Apart from the masked addresses the two outputs must agree byte for byte, including the
    // virtual times and the order of the lines.
    EXPECT_EQ(withoutAddresses(a.out), withoutAddresses(b.out));
}

TEST(ZanSimBoot, BadCommandLinesAndBoardsAreRefusedWithOneLine) {
    zan::test::WorkFolder work;
    const std::string unknownField = work.write("zan_sim_unknown_field.json", R"({"bogus": 1})");
    const std::string badValue = work.write("zan_sim_bad_value.json",
                                            R"({"cards": [{"name": "c", "values": {"irq": -3}}]})");
    const std::string notJson = work.write("zan_sim_not_json.json", "{");
    // The largest double is about 1.8e308, so 1e400 cannot be represented and is refused while the
    // number is parsed, before the seed field is looked at as a seed.
    const std::string hugeSeed = work.write("zan_sim_huge_seed.json", R"({"seed": 1e400})");
    const std::string badHardware = work.write(
        "zan_sim_bad_hardware.json", R"({"cards": [{"name": "p", "parallel": {"bogus": 1}}]})");
    // Board files that are readable but wrong are reported with their path and, where possible,
    // the place inside them. The seed 18446744073709551616 is 2^64, one more than the largest
    // unsigned 64-bit number, so it tests the upper limit exactly.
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
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for a prefix. The rest of the line is left open.
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        // The first newline must also be the last character, which rules out a second line. For an
        // empty text both sides would be npos and agree, so the prefix check above is needed as
        // well.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
}

// Every command refuses a bad argument the same way, before it builds anything: one line on
// stderr naming the command and pointing at its help, nothing on stdout, status 1.
TEST(ZanSimCommandLine, EveryCommandRefusesBadArgumentsWithOneLine) {
    // A message names an option by its main name, so a missing value for --out is reported for
    // --trace-dir. The '' after --link is meant for the shell, which turns it into an empty
    // argument, a different case from no argument.
    const struct {
        std::string args;
        std::string message;
    } cases[] = {
        {"demo --bogus", "zan-sim: demo: unknown argument '--bogus'"},
        {"demo --seed x", "zan-sim: demo: --seed: needs a whole number"},
        {"demo --out", "zan-sim: demo: --trace-dir needs a value"},
        {"demo --board /nonexistent.json", "zan-sim: cannot read board file '/nonexistent.json'"},
        {"demo surplus", "zan-sim: demo: unknown argument 'surplus'"},
        {"serve --bogus", "zan-sim: serve: unknown argument '--bogus'"},
        {"serve --seed", "zan-sim: serve: --seed needs a value"},
        {"serve --board /nonexistent.json", "zan-sim: cannot read board file"},
        {"bridge --bogus", "zan-sim: bridge: unknown argument '--bogus'"},
        {"bridge --seed 1x", "zan-sim: bridge: --seed: needs a whole number"},
        {"bridge --line COM4=fast", "zan-sim: bridge: --line: COM4=fast: 'fast' is not a rate"},
        {"bridge --link ''", "zan-sim: bridge: --link: needs a directory"},
        // Every value of a repeatable option is checked; a single one given twice is refused.
        {"bridge --line COM4=9600 --line COM5=fast",
         "zan-sim: bridge: --line: COM5=fast: 'fast' is not a rate"},
        {"bridge --rfc2217 1 --rfc2217 2", "zan-sim: bridge: --rfc2217: "},
        {"boot --board a.json --board b.json", "zan-sim: boot: --board: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // With standard input at end of file, a command that wrongly accepts its arguments cannot
        // sit waiting for the terminal.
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
        // Texts as the help prints them. An option with two names appears once, with both names
        // joined by a comma, so the older name is checked too.
        std::vector<std::string> options;
    } cases[] = {
        {"boot", {"--board FILE", "--seed N"}},
        {"demo", {"--board FILE", "--seed N", "--trace-dir,--out DIR"}},
        {"serve", {"--board FILE", "--seed N", "--no-boot", "--trace-dir DIR"}},
        {"bridge",
         {"--board FILE", "--seed N", "--link DIR", "--line", "--answer",
          "--trace-dir,--trace DIR"}},
    };
    for (const auto& c : cases) {
        // The leading space separates the flag from the command it is appended to.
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
        // The newline and two spaces in front and the space behind tie the match to the entry in
        // the command list, so a mention of the name in running text is not enough.
        for (const char* command : {"boot", "bridge", "demo", "serve"}) {
            EXPECT_TRUE(contains(r.out, std::string("\n  ") + command + " ")) << r.out;
        }
        EXPECT_TRUE(contains(r.out, "\n  --version ")) << r.out;
    }
}

// An empty text gives false. The version check relies on this to refuse an empty part, as in
// "1..2", and an empty commit.
bool allOf(const std::string& text, const char* characters) {
    return !text.empty() && text.find_first_not_of(characters) == std::string::npos;
}

// "zan-sim 0.1.0" or "zan-sim 0.1.0 (commit 0123456789ab)", with "-dirty" after the commit when
// the tree had changes.
bool isVersionLine(const std::string& line) {
    const std::string name = "zan-sim ";
    if (line.rfind(name, 0) != 0) return false;
    std::size_t space = line.find(' ', name.size());
    // Without a commit, space is npos and the count is far too large, but substr stops at the end
    // of the text: "zan-sim 0.1.0" still gives "0.1.0".
    std::string number = line.substr(name.size(), space - name.size());
    // Keeps the separating space, which is why the opening text compared below starts with one.
    std::string rest = space == std::string::npos ? "" : line.substr(space);
    std::istringstream parts(number);
    std::string part;
    int count = 0;
    // getline yields no empty part after a final dot, so "1.2.3." also counts three parts. The
    // test for a trailing dot after the loop catches it.
    while (std::getline(parts, part, '.')) {
        if (!allOf(part, "0123456789")) return false;
        ++count;
    }
    // For an empty number the count is 0, and the short circuit keeps back() from being called on
    // an empty string.
    if (count != 3 || number.back() == '.') return false;
    if (rest.empty()) return true;
    const std::string open = " (commit ";
    // The opening text ends with a space, so a rest that starts with it and ends with a bracket is
    // at least one character longer. The subtraction below therefore cannot wrap.
    if (rest.rfind(open, 0) != 0 || rest.back() != ')') return false;
    // For " (commit 0123456789ab)" this is 22 characters less 9 for the opening and 1 for the
    // bracket, which leaves the 12 of the commit.
    std::string commit = rest.substr(open.size(), rest.size() - open.size() - 1);
    const std::string dirty = "-dirty";
    // The size is compared first so that the subtraction cannot wrap. A commit of just "-dirty" is
    // left whole and then refused for its hyphen.
    if (commit.size() > dirty.size() &&
        commit.compare(commit.size() - dirty.size(), dirty.size(), dirty) == 0) {
        commit.resize(commit.size() - dirty.size());
    }
    // The length of the commit is not checked, only that it is not empty and uses lower-case
    // hexadecimal digits.
    return allOf(commit, "0123456789abcdef");
}

TEST(ZanSimCommandLine, VersionIsOneLineAndHeadsTheHelp) {
    ToolRun r = zanSim("--version");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    const std::string version = r.out.substr(0, r.out.size() - 1);
    EXPECT_TRUE(isVersionLine(version)) << version;
    ToolRun help = zanSim("--help");
    // The help has to repeat exactly the text that --version printed, so the two cannot drift
    // apart.
    EXPECT_EQ(help.out.rfind(version + ": ", 0), 0u) << help.out;
    // Checks the checker itself. Each text breaks another rule: too few parts, a part that is no
    // number, an empty commit, a commit that is not hexadecimal, and a tail that is no commit.
    for (const char* wrong : {"zan-sim 1.2", "zan-sim 1.2.x", "zan-sim 1.2.3 (commit )",
                              "zan-sim 1.2.3 (commit XYZ)", "zan-sim 1.2.3 extra"}) {
        EXPECT_FALSE(isVersionLine(wrong)) << wrong;
    }
    EXPECT_TRUE(isVersionLine("zan-sim 10.2.3"));
    EXPECT_TRUE(isVersionLine("zan-sim 0.1.0 (commit 0123456789ab-dirty)"));
}

// What can be checked before the boot is checked before the board's hardware is even built: the
// board below is refused while it is built, so any other message shows that the option was
// checked first. Old names of an option (--trace, --out) are the same option.
TEST(ZanSimCommandLine, OptionValuesAreRefusedBeforeTheBoardIsBuilt) {
    zan::test::WorkFolder work;
    // The first card offers UART S with a scripted peer, so that --answer has something to match.
    // The unknown field in the second card is what makes building fail.
    const std::string board =
        work.write("zan_sim_refused_at_build.json",
                   R"({"cards": [{"name": "s", "values": {"IoBase": ["3F8"], "irq": 4},
                                 "uarts": [{"id": "S", "peer": {"type": "scripted"}}]},
                                {"name": "p", "parallel": {"bogus": 1}}]})");
    const std::string file = work.write("zan_sim_plain_file", "not a folder");
    // A path below a plain file can never be created, which brings out the system's "Not a
    // directory" error.
    const std::string under = file + "/traces";
    const std::string fresh = work / "fresh_traces";
    const struct {
        std::string args;
        std::string message;  // the whole line on stderr
    } cases[] = {
        {"bridge --trace-dir " + file, "bridge: --trace-dir: " + file + " is not a directory"},
        {"bridge --trace " + file, "bridge: --trace-dir: " + file + " is not a directory"},
        {"bridge --trace-dir " + under,
         "bridge: --trace-dir: cannot make " + under + ": Not a directory"},
        {"bridge --link " + file, "bridge: --link: " + file + " is not a directory"},
        {"bridge --answer T:41:42", "bridge: --answer: UART 'T' has no scripted peer in the board"},
        {"bridge --answer s:41:42", "bridge: --answer: UART 's' has no scripted peer in the board"},
        {"bridge --line LPT1=9600",
         "bridge: --line: LPT1=9600: 'LPT1' is not a COM port such as COM4"},
        {"bridge --line COM=9600",
         "bridge: --line: COM=9600: 'COM' is not a COM port such as COM4"},
        {"bridge --line COM4x=9600",
         "bridge: --line: COM4x=9600: 'COM4x' is not a COM port such as COM4"},
        {"serve --trace-dir " + file, "serve: --trace-dir: " + file + " is not a directory"},
        {"demo --trace-dir " + file, "demo: --trace-dir: " + file + " is not a directory"},
        {"demo --out " + file, "demo: --trace-dir: " + file + " is not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        ToolRun r = zanSim(c.args + " --board " + board + " </dev/null");
        EXPECT_EQ(r.status, 1);
        // The first word of the arguments is the command, and the help hint at the end of the
        // message must name the same one.
        const std::string command = c.args.substr(0, c.args.find(' '));
        // This compares the whole text with its final newline, so it needs no separate check for a
        // single line.
        EXPECT_EQ(r.err, "zan-sim: " + c.message + "; see 'zan-sim " + command + " --help'\n");
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // With good values the same board is refused as it is built, and the folders were made.
    ToolRun r = zanSim("bridge --answer S:41:42 --line com4=9600 --trace " + fresh + " --board " +
                       board + " </dev/null");
    EXPECT_EQ(r.status, 1);
    // Reaching this message shows that all the options passed. COM names are accepted in lower
    // case, as com4 here, while UART names are not: 's' was refused above for a board that has
    // 'S'.
    EXPECT_EQ(r.err.rfind("zan-sim: " + board + ": cards[1].parallel", 0), 0u) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    struct stat made {};
    // The folder stays although the run failed, since it was made during the option checks.
    EXPECT_EQ(stat(fresh.c_str(), &made), 0);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
}

// The demo's folder by its name and by its older one; its printer trace carries the decoded text.
TEST(ZanSimCommandLine, TheDemoWritesIntoItsTraceFolderByEitherName) {
    zan::test::WorkFolder work;
    for (const char* option : {"--trace-dir", "--out"}) {
        SCOPED_TRACE(option);
        // Each name gets its own folder, demo--trace-dir or demo--out, so that files of the first
        // round cannot satisfy the checks of the second.
        const std::string dir = work / (std::string("demo") + option);
        ToolRun r = zanSim(std::string("demo ") + option + " " + dir + " </dev/null");
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_TRUE(contains(r.out, dir + "/lpt1.vcd  parallel cable during the print job"))
            << r.out;
        EXPECT_EQ(slurp(dir + "/printed.txt").rfind("ZAN multi-I/O demo page\r\n", 0), 0u);
        const std::string vcd = slurp(dir + "/lpt1.vcd");
        // In a VCD file a variable is declared with a short identifier, here <, and a change of a
        // string is written as s, the value and that identifier. The line "sZ <" below is thus the
        // letter Z of "ZAN" on this variable.
        EXPECT_TRUE(contains(vcd, "$var string 1 < Host_bytes $end"));
        EXPECT_TRUE(contains(vcd, "\nsZ <\n")) << "the page's first character";
        EXPECT_TRUE(contains(vcd, "\nsdevice_ID ;\n"));
        EXPECT_TRUE(contains(slurp(dir + "/lpt1.gtkw"), "\nparallel.Host_bytes\n"));
        // Removes exactly the files the demo is expected to write. The rmdir below fails on a
        // folder that is not empty, so one file more makes the case fail.
        for (const char* name : {"com2", "com3", "com4", "lpt1"}) {
            std::remove((dir + "/" + name + ".vcd").c_str());
            std::remove((dir + "/" + name + ".gtkw").c_str());
        }
        std::remove((dir + "/printed.txt").c_str());
        EXPECT_EQ(rmdir(dir.c_str()), 0) << "the demo wrote only what it said";
    }
}

}  // namespace
