#include <string>
#include <vector>

#include "platform/process.h"

namespace kestrane::platform {

namespace {

bool needs_quotes(const std::string& argument) {
    return argument.empty() || argument.find_first_of(" \t\n\v\"") != std::string::npos;
}

}  // namespace

std::string windows_command_line(const std::vector<std::string>& arguments) {
    std::string line;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (index > 0) line += ' ';
        if (index == 0) {
            // The runtime reads the program's own name up to the next quote, without escapes
            // (a Windows file name cannot hold a quote).
            line += needs_quotes(argument) ? '"' + argument + '"' : argument;
            continue;
        }
        if (!needs_quotes(argument)) {
            line += argument;
            continue;
        }
        line += '"';
        std::size_t backslashes = 0;
        for (const char c : argument) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            // Backslashes are literal unless a quote follows them: then each one is doubled
            // and the quote itself escaped.
            if (c == '"') {
                line.append(backslashes * 2 + 1, '\\');
            } else {
                line.append(backslashes, '\\');
            }
            backslashes = 0;
            line += c;
        }
        // Before the closing quote every trailing backslash is doubled.
        line.append(backslashes * 2, '\\');
        line += '"';
    }
    return line;
}

}  // namespace kestrane::platform
