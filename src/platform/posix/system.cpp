#include <sys/utsname.h>

#include "platform/system.h"

namespace kestrane::platform {

std::string machine_arch() {
    utsname name{};
    if (::uname(&name) != 0) return {};
    return name.machine;
}

}  // namespace kestrane::platform
