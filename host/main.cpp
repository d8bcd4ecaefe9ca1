// QSV_Service: the component host. One command word registers or unregisters it;
// without one it runs, as a service when registered as one and started by systemd,
// otherwise in the foreground, until SIGTERM or SIGINT.
#include "host/registration.h"
#include "host/service_module.h"
#include "host/service_names.h"
#include "platform/crash/crash.h"
#include "platform/debug/output.h"
#include "platform/service/service.h"

#include <csignal>
#include <fstream>
#include <iostream>
#include <string>

namespace {

using namespace mvr;

// 0 for success; otherwise a non-zero status, so that systemd and scripts see the failure.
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
// one attached the trap would end the service, so it is only reported.
void DebugBreakIfAsked(int argc, char** argv, const host::EventReporter& events) {
    if (argc != 2 || std::string(argv[1]).rfind("-D", 0) != 0)
        return;
    if (DebuggerAttached())
        std::raise(SIGTRAP);
    else
        events.Log(u"A debug break was asked for, but no debugger is attached.");
}

int RunHost(bool as_service, int argc, char** argv) {
    host::ServiceModule module(as_service);
    service::StopSignals signals([&module](int) { module.Stop(); });
    if (as_service)
        DebugBreakIfAsked(argc, argv, module.Events());
    const HRESULT hr = module.Run();
    module.Events().Log(u"Service stopped");
    return ExitCode(hr);
}

} // namespace

int main(int argc, char** argv) {
    // Before any thread: every thread inherits the mask, and only StopSignals takes a stop.
    service::BlockStopSignals();
    crash::Install();
    debug::Output(u"Starting QSV_Service...");
    const std::u16string commandLine = service::CommandLine(argc, argv);
    const auto word =
        service::FindCommandWord(commandLine, {u"UnregServer", u"RegServer", u"Service"});
    if (word) {
        const HRESULT hr = *word == 0 ? host::UnregisterServer() : host::RegisterServer(*word == 2);
        if (FAILED(hr))
            std::cerr << "QSV_Service: registration failed with 0x" << std::hex
                      << static_cast<DWORD>(hr) << "\n";
        return ExitCode(hr);
    }
    const auto rule = service::ReadLocalService(host::kAppId, 259);
    if (rule.status != ERROR_SUCCESS) {
        std::cerr << "QSV_Service: the AppID key cannot be read (error " << rule.status
                  << "); register the program first (-RegServer or -Service)\n";
        return static_cast<int>(rule.status & 0xFF) != 0 ? static_cast<int>(rule.status & 0xFF) : 1;
    }
    // A service that systemd did not start runs in the foreground, as one whose
    // dispatcher could not connect does.
    return RunHost(rule.as_service && service::StartedBySystemd(), argc, argv);
}
