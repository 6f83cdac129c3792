/*
 * Explains a missing display in a text fit for printing; an empty text means there is nothing to
 * report.
 */
#include "platform/system.h"

namespace kestrane::platform {

std::string missing_display_reason(System system, const char* (*variable)(const char* name)) {
    if (system != System::linux_or_other) return {};
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = variable(name);
        // One variable with a value is enough, and one set to an empty text counts as unset.
        if (value != nullptr && *value != '\0') return {};
    }
    return "No display found: neither DISPLAY nor WAYLAND_DISPLAY is set. Start the launcher "
           "from a desktop session.";
}

}  // namespace kestrane::platform
