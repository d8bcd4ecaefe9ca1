// KOV_Service: the exchange gateway. The service key and its LogDirectory must be readable
// for anything to happen (exit code 1 otherwise). One command word registers, unregisters
// or runs it; without one it runs as a service when registered as one and started by
// systemd, otherwise in the foreground, where it also ends when its last client lets go.
#include "gateway/module/crash_reports.h"
#include "gateway/remote/remote.h"
#include "gateway/service/class_table.h"
#include "gateway/service/command_line.h"
#include "gateway/service/registration.h"
#include "gateway/service/service_module.h"
#include "platform/debug/output.h"
#include "platform/rpc/config.h"
#include "platform/service/service.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

using namespace mvr4::server;

// 0 for success; otherwise non-zero, so that systemd and scripts see the failure.
int ExitCode(HRESULT hr) {
    if (SUCCEEDED(hr))
        return 0;
    const int low = static_cast<int>(static_cast<DWORD>(hr) & 0xFF);
    return low != 0 ? low : 1;
}

bool DebuggerAttached() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("TracerPid:", 0) == 0)
            return std::stol(line.substr(10)) != 0;
    }
    return false;
}

// A single start parameter beginning with "-D" asks for a break into the debugger; without
// one attached the trap would end the service, so it is only reported (on the standard
// output, which systemd keeps: the event source opens with the first start).
void DebugBreakIfAsked(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]).rfind("-D", 0) != 0)
        return;
    if (DebuggerAttached())
        std::raise(SIGTRAP);
    else
        std::cout << "KOV_Service: a debug break was asked for, but no debugger is attached."
                  << std::endl;
}

// Creates or empties "instance" in the working directory.
int MakeInstanceFile() {
    std::ofstream file("instance", std::ios::trunc);
    if (!file) {
        std::cerr << "Problem trying to create file <instance>.\n";
        return 1;
    }
    return 0;
}

std::filesystem::path Executable() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

enum class RunMode { service, run_word, foreground };

int RunGateway(KOV_ServiceModule& module, RunMode mode, int argc, char** argv) {
    remote::RegisterRemoteInterfaces();
    mvr::rpc::ServerConfig config;
    if (const HRESULT hr = mvr::rpc::ReadServerConfig(mvr::rpc::kServerKey, config); FAILED(hr)) {
        module.LogEvent(mvr4::KOV_EVENT_ERROR, u"KOV_Service: Rpc settings unreadable <0x%x>", hr);
        return ExitCode(hr);
    }
    module.Serve(std::make_unique<mvr::rpc::Server>(std::move(config)),
                 GatewayClassObjects(module.ClientView()));
    module.SetRunMode(mode == RunMode::service, mode == RunMode::foreground);
    const bool as_service = mode == RunMode::service;
    mvr::service::StopSignals signals([&module, as_service](int) {
        if (as_service)
            mvr::service::NotifyStopping();
        module.Stop();
    });
    if (as_service)
        DebugBreakIfAsked(argc, argv);
    int code = 1;
    if (mode != RunMode::foreground) {
        code = ExitCode(module.Run());
    } else {
        // In the foreground an escaping exception leaves a crash report and the process
        // ends normally.
        try {
            code = ExitCode(module.Run());
        } catch (...) {
            mvr4::ReportEscapedException(module, std::current_exception());
        }
    }
    // The run is over (in the foreground it may have ended itself when its last client
    // left): a SIGTERM that crosses the end must not turn a clean stop into death by signal.
    signals.Retire();
    return code;
}

int Dispatch(KOV_ServiceModule& module, Command command, int argc, char** argv) {
    switch (command) {
    case Command::instance:
        return MakeInstanceFile();
    case Command::unregister:
        return ExitCode(UnregisterServer());
    case Command::register_server:
        return ExitCode(RegisterServer(Executable(), false));
    case Command::register_service:
        return ExitCode(RegisterServer(Executable(), true));
    case Command::run:
        return RunGateway(module, RunMode::run_word, argc, argv);
    }
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    // Before any thread: every thread inherits the mask, and only StopSignals takes a stop.
    mvr::service::BlockStopSignals();
    KOV_ServiceModule module;
    mvr4::InstallCrashReports(module);
    mvr::debug::Output(u"Starting KOV_Service...");
    if (module.Init()) {
        std::cerr << "KOV_Service: the service key or its LogDirectory cannot be read\n";
        return 1;
    }
    const std::u16string command_line = mvr::service::CommandLine(argc, argv);
    if (const auto command = FindCommand(command_line))
        return Dispatch(module, *command, argc, argv);
    const auto rule = mvr::service::ReadLocalService(kAppId);
    if (rule.status != ERROR_SUCCESS) {
        std::cerr << "KOV_Service: the AppID key cannot be read (error " << rule.status
                  << "); register the program first (-RegServer or -Service)\n";
        return static_cast<int>(rule.status & 0xFF) != 0 ? static_cast<int>(rule.status & 0xFF) : 1;
    }
    // A service that systemd did not start runs in the foreground, as one whose dispatcher
    // could not connect does.
    const bool as_service = rule.as_service && mvr::service::StartedBySystemd();
    return RunGateway(module, as_service ? RunMode::service : RunMode::foreground, argc, argv);
}
