// zan-ce-run PROGRAM.exe [ARGUMENT...]: runs a CE program built for the target (a PE executable,
// such as the shipped zanbringup.exe) on the simulated device, as the programs built with
// zan_add_ce_application run: its application calls bound to this folder's functions, its
// system calls to the simulated kernel. The board and the driver are chosen as for those
// programs (ZAN_CE_BOARD, ZAN_CE_LIMIT_S, ZAN_CE_DEBUG) and by ZAN_DRIVER (docs/simulator.md).
//
// The image's entry routine is called as WinMain(image base, null, command line, 1), as the
// target's loader starts a program linked with WinMain as its entry.
#include <cstdio>
#include <string>

#include "ceapp/app_runner.h"
#include "ceapp/pe_bindings.h"
#include "sim/pe/loaded_images.h"

namespace {

using WinMainEntry = int (*)(void* instance, void* previous, wchar_t* commandLine, int show);

// The program this process runs: one, for the life of the process.
const zan::sim::pe::Image* program = nullptr;

int callProgram(wchar_t* commandLine) {
    auto entry = reinterpret_cast<WinMainEntry>(program->entryPoint());
    return entry(reinterpret_cast<void*>(program->base()), nullptr, commandLine, 1);
}

std::string stem(const std::string& path) {
    std::string name = path.substr(path.find_last_of('/') + 1);
    std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]).starts_with("-")) {
        std::fprintf(stderr, "usage: zan-ce-run PROGRAM.exe [ARGUMENT...]\n");
        return zan::ceapp::kRunBoardFailed;
    }
    const std::string path = argv[1];
    zan::sim::pe::LoadOptions load;
    load.name = path.substr(path.find_last_of('/') + 1);
    std::string why;
    auto image = zan::sim::pe::Image::loadFile(path, zan::ceapp::programResolver(), &why, load);
    if (image && image->isDll()) why = load.name + ": a library, not a program";
    if (image && !image->entryPoint()) why = load.name + ": no entry routine";
    if (!why.empty()) {
        std::fprintf(stderr, "zan-ce-run: %s\n", why.c_str());
        return zan::ceapp::kRunBoardFailed;
    }
    program = &zan::sim::pe::LoadedImages::keep(std::move(image));

    zan::ceapp::ApplicationEntry entry;
    entry.commandLine = callProgram;
    zan::ceapp::RunOptions options;
    options.name = stem(path);
    return zan::ceapp::runApplication(zan::ceapp::optionsFromEnvironment(options), entry, argc - 1,
                                      argv + 1);
}
