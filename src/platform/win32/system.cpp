#include <windows.h>

#include <cstdlib>

#include "platform/system.h"

namespace kestrane::platform {

std::string machine_arch() {
    if (const char* reported = std::getenv("PROCESSOR_ARCHITECTURE"); reported != nullptr) {
        return reported;
    }
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64:
            return "AMD64";
        case PROCESSOR_ARCHITECTURE_ARM64:
            return "ARM64";
        case PROCESSOR_ARCHITECTURE_INTEL:
            return "x86";
        default:
            return {};
    }
}

}  // namespace kestrane::platform
