/*
 * Starts programs and follows them to their end. Every start goes through create(), which resolves
 * the program, builds the command line and environment block, and passes on duplicates of the
 * chosen standard handles. The caller then owns the process handle: start_child_process gives it
 * to a ChildProcess, start_independent_process closes it at once, and run_hidden_command holds it
 * while it collects output through a pipe.
 */
#include <algorithm>
#include <cwctype>
#include <thread>

#include "platform/error.h"
#include "platform/process.h"
#include "platform/verified_file.h"
#include "wide.h"

namespace kestrane::platform {

namespace fs = std::filesystem;

namespace {

bool has_folder(const std::string& program) {
    return program.find_first_of("/\\:") != std::string::npos;
}

// A bare program name is looked for in the system folder first, then along PATH; never in the
// current folder or beside the launcher, where a planted "msiexec.exe" would win.
std::wstring find_program(const std::string& program) {
    const std::wstring name = utf8_to_utf16(program);
    // A name with a separator or a colon is taken as a path and made absolute, not searched for.
    if (has_folder(program)) return native_path(fs::path(name));
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    // When the buffer is too small the call returns the size it needs and the array holds no path,
    // hence the upper bound.
    std::wstring places = length > 0 && length < MAX_PATH ? std::wstring(system, length) : L"";
    if (const wchar_t* path = _wgetenv(L"PATH"); path != nullptr)
        places += L";" + std::wstring(path);
    wchar_t found[32768];
    // ".exe" is added only to a name without an extension, so "msiexec" finds "msiexec.exe". A
    // size of 32768 or more is the room needed, not the length of a result.
    const DWORD size = SearchPathW(places.c_str(), name.c_str(), L".exe", 32768, found, nullptr);
    if (size == 0 || size >= 32768) throw_error(ERROR_FILE_NOT_FOUND, program);
    return std::wstring(found, size);
}

// "NAME=value" entries as a sorted UTF-16 block, as CreateProcessW expects it.
std::wstring environment_block(const std::vector<std::string>& entries) {
    std::vector<std::wstring> wide;
    for (const std::string& entry : entries) wide.push_back(utf8_to_utf16(entry));
    // The search starts at index 1: "=C:=C:\work" yields the name "=C:", where a search from index
    // 0 would yield an empty one.
    auto name_of = [](const std::wstring& entry) {
        // Names such as "=C:" (the drive's current folder) begin with their "=".
        std::wstring name = entry.substr(0, entry.find(L'=', 1));
        // Windows ignores case in variable names, so "Path" and "PATH" must compare equal; the
        // stable sort then keeps such entries in the order given.
        for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
        return name;
    };
    std::stable_sort(wide.begin(), wide.end(), [&](const std::wstring& a, const std::wstring& b) {
        return name_of(a) < name_of(b);
    });
    std::wstring block;
    for (const std::wstring& entry : wide) {
        block += entry;
        block += L'\0';
    }
    // "A=1" and "B=2" become A=1, null, B=2, null, null: the extra null ends the block.
    block += L'\0';
    return block;
}

// An inheritable duplicate of a standard handle, or nothing when there is none to give.
HANDLE inheritable(HANDLE handle) {
    // INVALID_HANDLE_VALUE has the same value as the pseudo-handle of the current process, so
    // duplicating it would succeed and give the child a handle to the launcher itself.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return copy;
}

// Borrowed handles: create() duplicates them and never closes the originals.
struct StandardHandles {
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    HANDLE error = nullptr;
};

// Starts the program with exactly the given standard handles inherited, nothing else: the list
// of inheritable handles names them alone, so that another thread's inheritable handle (a
// socket, the log) cannot slip into the child.
PROCESS_INFORMATION create(const ProcessSpec& command, StandardHandles handles, DWORD flags,
                           bool hidden) {
    const std::wstring application = find_program(command.program);
    std::vector<std::string> arguments{command.program};
    arguments.insert(arguments.end(), command.args.begin(), command.args.end());
    // CreateProcessW may write into its command line buffer, so this string cannot be const. The
    // program's own name goes in as the first argument, while the resolved path is passed
    // separately.
    std::wstring line = utf8_to_utf16(windows_command_line(arguments));
    const std::wstring environment = environment_block(command.environment);
    std::wstring folder;
    if (command.working_dir) {
        std::error_code ignored;
        folder = fs::absolute(*command.working_dir, ignored).wstring();
    }

    // These duplicates are closed when create() returns or throws; by then the child has its own
    // copies.
    ScopedHandle in(inheritable(handles.input));
    ScopedHandle out(inheritable(handles.output));
    ScopedHandle err(inheritable(handles.error));
    std::vector<HANDLE> list;
    for (const ScopedHandle* handle : {&in, &out, &err}) {
        // An absent handle stays out of the list. When output and error are one pipe the list
        // still holds both, since each was duplicated separately.
        if (handle->valid() && std::find(list.begin(), list.end(), handle->get()) == list.end()) {
            list.push_back(handle->get());
        }
    }
    // This first call is expected to fail: it only reports how many bytes a list of one attribute
    // takes.
    SIZE_T attribute_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
    std::vector<char> attribute_memory(attribute_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_memory.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size)) {
        throw_last_error(command.program);
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(STARTUPINFOW);
    if (!list.empty()) {
        // The attribute keeps the pointer to the handles, not a copy, so the vector must stay
        // alive and unchanged until CreateProcessW returns.
        if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                       list.data(), list.size() * sizeof(HANDLE), nullptr,
                                       nullptr)) {
            DeleteProcThreadAttributeList(attributes);
            throw_last_error(command.program);
        }
        // The larger size and EXTENDED_STARTUPINFO_PRESENT below go together: they tell the system
        // that an attribute list follows the plain structure.
        startup.StartupInfo.cb = sizeof startup;
        startup.lpAttributeList = attributes;
        startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = in.get();
        startup.StartupInfo.hStdOutput = out.get();
        startup.StartupInfo.hStdError = err.get();
    }
    if (hidden) {
        startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        startup.StartupInfo.wShowWindow = SW_HIDE;
    }
    PROCESS_INFORMATION process{};
    // The new process group keeps a Ctrl+C typed in the launcher's console from ending the child
    // too.
    const BOOL started = CreateProcessW(
        application.c_str(), line.data(), nullptr, nullptr, list.empty() ? FALSE : TRUE,
        flags | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP |
            (list.empty() ? 0 : EXTENDED_STARTUPINFO_PRESENT),
        const_cast<wchar_t*>(environment.c_str()), folder.empty() ? nullptr : folder.c_str(),
        &startup.StartupInfo, &process);
    // Read at once, because the cleanup call that follows may overwrite the last error.
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    if (!started) throw_error(error, command.program);
    // Nothing here uses the thread handle. The process handle passes to the caller, who must close
    // it.
    CloseHandle(process.hThread);
    return process;
}

StandardHandles own_standard_handles() {
    return {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
            GetStdHandle(STD_ERROR_HANDLE)};
}

}  // namespace

std::vector<std::string> current_environment() {
    std::vector<std::string> entries;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return entries;
    // Each entry ends with a null and an empty entry ends the block, so the step is the entry's
    // length plus one.
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
        try {
            entries.push_back(utf16_to_utf8(entry));
        } catch (const std::invalid_argument&) {
            // A variable that is not valid text cannot be passed on unchanged; it is left out.
        }
    }
    FreeEnvironmentStringsW(block);
    return entries;
}

std::unique_ptr<ChildProcess> start_child_process(const ProcessSpec& command) {
    // A verified file is still held open by the caller, without write or delete sharing, while
    // the system opens it to start it.
    const PROCESS_INFORMATION process = create(command, own_standard_handles(), 0, false);
    return std::unique_ptr<ChildProcess>(
        new ChildProcess(process.dwProcessId, reinterpret_cast<std::intptr_t>(process.hProcess)));
}

void start_independent_process(const ProcessSpec& command) {
    // Nobody waits for it: only its handle goes.
    const PROCESS_INFORMATION process = create(command, own_standard_handles(), 0, false);
    CloseHandle(process.hProcess);
}

// Closing the handle does not end the child, which runs on if it has not finished.
ChildProcess::~ChildProcess() {
    CloseHandle(reinterpret_cast<HANDLE>(native_));
}

std::optional<int> ChildProcess::poll() {
    // Once known, the exit code is answered from here without asking the system again.
    if (exit_code_) return exit_code_;
    const HANDLE handle = reinterpret_cast<HANDLE>(native_);
    // A wait of zero only asks. The wait decides whether the child has ended, not the exit code,
    // since a finished program may itself return 259, the value reported for a running one.
    const DWORD state = WaitForSingleObject(handle, 0);
    if (state == WAIT_TIMEOUT) return std::nullopt;
    DWORD code = 0;
    if (state != WAIT_OBJECT_0 || !GetExitCodeProcess(handle, &code)) {
        throw_last_error("process " + std::to_string(id_));
    }
    exit_code_ = static_cast<int>(code);
    return exit_code_;
}

void ChildProcess::kill() {
    if (poll()) return;
    const HANDLE handle = reinterpret_cast<HANDLE>(native_);
    // The child may end between poll() and this call, which then fails; the wait tells that
    // harmless case from a real error. The exit code is left for a later poll() to fetch.
    if (!TerminateProcess(handle, static_cast<UINT>(kKilledExitCode)) &&
        WaitForSingleObject(handle, 0) != WAIT_OBJECT_0) {
        throw_last_error("process " + std::to_string(id_));
    }
}

// Returns the output and exit code of a program that ended in time, whatever that code is, and
// nothing when it could not be started or had to be stopped.
std::optional<CommandOutput> run_hidden_command(const std::string& program,
                                                const std::vector<std::string>& args,
                                                std::chrono::milliseconds timeout) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return std::nullopt;
    ScopedHandle reader(read_end);
    ScopedHandle writer(write_end);
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    // A program that reads its input gets end of file at once instead of waiting for someone to
    // type.
    ScopedHandle nothing(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr));
    ProcessSpec command;
    command.program = program;
    command.args = args;
    command.environment = current_environment();
    PROCESS_INFORMATION process{};
    try {
        // Output and error share one pipe, so their text arrives mixed in the order written.
        process = create(command, {nothing.get(), write_end, write_end}, CREATE_NO_WINDOW, true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    ScopedHandle child(process.hProcess);
    writer.reset();  // only the child writes now: its end closes the pipe
    CommandOutput result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        DWORD available = 0;
        // Peeking first keeps ReadFile from blocking while the program is silent. The peek fails
        // once the last write end is closed, the usual way out of this loop, which is why the
        // launcher's own end had to go first.
        if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) break;
        if (available > 0) {
            std::string chunk(available, '\0');
            DWORD read = 0;
            if (!ReadFile(read_end, chunk.data(), available, &read, nullptr)) break;
            result.output.append(chunk, 0, read);
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            TerminateProcess(child.get(), 1);
            WaitForSingleObject(child.get(), 1000);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The pipe broke: every writer has gone, so the program has ended or is ending.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remainder may be negative by now: -5 cast to DWORD would be a wait of 4294967291
    // milliseconds, so it is raised to 0, which only asks.
    if (WaitForSingleObject(child.get(), static_cast<DWORD>(std::max<long long>(
                                             left.count(), 0))) != WAIT_OBJECT_0) {
        TerminateProcess(child.get(), 1);
        return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(child.get(), &code);
    result.exit_code = static_cast<int>(code);
    return result;
}

}  // namespace kestrane::platform
