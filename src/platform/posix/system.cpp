/*
 * Answers small questions about the running system and sets thread names and environment variables
 * through POSIX calls. A failed architecture or thread name lookup gives an empty string instead
 * of an exception.
 */
#include <pthread.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/system.h"

namespace kestrane::platform {

std::string machine_arch() {
    utsname name{};
    if (::uname(&name) != 0) return {};
    return name.machine;
}

std::tm local_time(std::time_t moment) {
    std::tm local{};
    ::localtime_r(&moment, &local);
    return local;
}

void set_environment_default(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 0);
}

void set_environment(const char* name, const char* value) {
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

void name_current_thread(const std::string& name) {
    // Linux refuses a name over 16 bytes, terminator included, instead of shortening it, so it is
    // cut first.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string current_thread_name() {
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
    return name;
}

std::size_t memory_page_size() {
    const long page = ::sysconf(_SC_PAGESIZE);
    // A failed sysconf gives -1, which the cast would turn into a huge size.
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

std::optional<bool> desktop_composes_windows() {
    return std::nullopt;
}

}  // namespace kestrane::platform
