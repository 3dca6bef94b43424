// ShellExecuteExW: a program of the machine is a program of the host, started
// with posix_spawn; every launch is recorded for tests and tools.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/um/runtime.h"

extern char** environ;

namespace um {
namespace {

// The handle object for a child started by ShellExecuteExW. pid is set once, right after the
// spawn; exited and exitCode are written only by Poll, under mutex.
struct SpawnedProcess : Object {
    std::mutex mutex;
    pid_t pid = 0;
    bool exited = false;
    int exitCode = 0;

    // Reaps the child if it has ended; true once it has.
    bool Poll(bool block)
    {
        // The mutex makes sure waitpid reaps a pid only once. A blocking Poll holds it until the
        // child ends, so other pollers of the same object wait too.
        std::lock_guard lock(mutex);
        if (exited) return true;
        int status = 0;
        pid_t done = waitpid(pid, &status, block ? 0 : WNOHANG);
        // done is 0 when WNOHANG finds the child still running, and -1 on error. Both count as not
        // yet ended.
        if (done != pid) return false;
        exited = true;
        // A normal exit gives its status. Death by a signal gives 128 plus the signal number, for
        // example 9 gives 137.
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
};

// Every ShellExecuteExW attempt, failed ones included, is appended here under g_launchMutex.
// Launches hands back a copy.
std::mutex g_launchMutex;
std::vector<Launch> g_launches;

// UTF-16 to the host's UTF-8, so that a launch records the path as given;
// an unpaired surrogate becomes U+FFFD.
std::string Narrow(const WCHAR* text)
{
    std::string narrow;
    // A null text yields an empty string, so a missing lpParameters means no parameters.
    for (; text != nullptr && *text; ++text) {
        uint32_t c = *text;
        // A high surrogate followed by a low one combines into one code point. Example: D83D DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is written as four bytes below.
        if (c >= 0xD800 && c < 0xDC00 && text[1] >= 0xDC00 && text[1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (*++text - 0xDC00);
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            narrow += static_cast<char>(c);
        } else if (c < 0x800) {
            // Example: U+00E9 becomes 0xC0|3 = C3, then 0x80|0x29 = A9.
            narrow += static_cast<char>(0xC0 | c >> 6);
            narrow += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            narrow += static_cast<char>(0xE0 | c >> 12);
            narrow += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            narrow += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            narrow += static_cast<char>(0xF0 | c >> 18);
            narrow += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            narrow += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            narrow += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return narrow;
}

// The host's UTF-8 to UTF-16; a byte that starts no valid sequence becomes U+FFFD.
std::u16string Widen(const std::string& text)
{
    std::u16string wide;
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // extra is the number of continuation bytes that the lead byte announces. A continuation
        // byte used as a lead, or a lead of F8 or above, gives -1.
        const int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
        uint32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        // The whole sequence must fit in the text. If it does not, or a continuation byte is
        // malformed, only the lead byte becomes U+FFFD and decoding restarts at the next byte.
        bool valid = extra >= 0 && i + size_t(extra) < text.size();
        for (int k = 1; valid && k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + size_t(k)]);
            valid = (next & 0xC0) == 0x80;
            c = c << 6 | (next & 0x3F);
        }
        if (!valid) {
            wide += u'\uFFFD';
            ++i;
            continue;
        }
        i += size_t(extra) + 1;
        // Code points above the BMP are split back into a surrogate pair, the reverse of what
        // Narrow combines.
        if (c >= 0x10000) {
            wide += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            wide += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            wide += static_cast<char16_t>(c);
        }
    }
    return wide;
}

}  // namespace

std::vector<Launch> Launches()
{
    std::lock_guard lock(g_launchMutex);
    return g_launches;
}

// Called by WaitForSingleObject and GetExitCodeProcess on a process handle.
bool WaitProcess(Object& object, DWORD milliseconds, bool* isProcess)
{
    auto* process = dynamic_cast<SpawnedProcess*>(&object);
    *isProcess = process != nullptr;
    if (process == nullptr) return false;
    if (milliseconds == INFINITE) return process->Poll(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // Poll runs before the deadline is checked, so a zero timeout makes exactly one non-blocking
    // check; GetExitCodeProcess relies on that. Longer timeouts poll about every millisecond.
    while (!process->Poll(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace um

// The machine's programs are the host's, and so is their environment:
// %NAME% takes the host's variable; an unknown name stays as written.
DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize)
{
    if (lpSrc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string out;
    for (const WCHAR* at = lpSrc; *at != 0;) {
        const WCHAR* end = *at == u'%' ? at + 1 : nullptr;
        while (end != nullptr && *end != 0 && *end != u'%') ++end;
        // A % with no closing %, or %% with an empty name, copies the first % as it is and goes
        // on. Example: "%%X%" gives "%" followed by the value of X.
        if (end == nullptr || *end == 0 || end == at + 1) {
            out += *at++;
            continue;
        }
        // The name is looked up in the host environment, in UTF-8. Example: "%HOME%\x" with
        // HOME=/h gives "/h\x".
        const std::string name = um::Narrow(std::u16string(at + 1, end).c_str());
        const char* value = std::getenv(name.c_str());
        if (value != nullptr) {
            out += um::Widen(value);
        } else {
            out.append(at, end + 1);
        }
        at = end + 1;
    }
    // The count includes the terminating null. It is returned even when lpDst is null or too
    // small, and in that case nothing is written.
    const auto needed = static_cast<DWORD>(out.size() + 1);
    if (lpDst != nullptr && nSize >= needed) std::copy(out.c_str(), out.c_str() + needed, lpDst);
    return needed;
}

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo)
{
    if (pExecInfo == nullptr || pExecInfo->cbSize != sizeof(SHELLEXECUTEINFOW) || pExecInfo->lpFile == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // hProcess is cleared first, so a failed call leaves no old handle behind.
    pExecInfo->hProcess = nullptr;
    const std::string file = um::Narrow(pExecInfo->lpFile);
    const std::string parameters = um::Narrow(pExecInfo->lpParameters);
    // argv[0] is the file. The parameters are split at single spaces, runs of spaces produce no
    // empty words, and quotes have no meaning. Example: "-a  b" gives "-a" and "b".
    std::vector<std::string> words{file};
    size_t start = 0;
    while (start < parameters.size()) {
        size_t end = parameters.find(' ', start);
        if (end == std::string::npos) end = parameters.size();
        if (end > start) words.push_back(parameters.substr(start, end - start));
        start = end + 1;
    }
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so lpFile must be a path the host can open. The child
    // receives the host's environment.
    const bool started = posix_spawn(&pid, file.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
    {
        std::lock_guard lock(um::g_launchMutex);
        // The launch is recorded before the result is checked, so failed spawns are listed too.
        um::g_launches.push_back({file, parameters, started});
    }
    if (!started) {
        pExecInfo->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(SE_ERR_FNF));
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    pExecInfo->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(33));  // above 32: success
    auto process = std::make_shared<um::SpawnedProcess>();
    process->pid = pid;
    // With SEE_MASK_NOCLOSEPROCESS the handle owns the child, and it is reaped when
    // WaitForSingleObject or GetExitCodeProcess polls it. Otherwise the detached thread keeps the
    // object alive until the child exits.
    if (pExecInfo->fMask & SEE_MASK_NOCLOSEPROCESS) {
        pExecInfo->hProcess = um::CurrentProcess().Insert(process);
    } else {
        // Nobody will wait for it: reap it in the background.
        std::thread([process] { process->Poll(true); }).detach();
    }
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode)
{
    auto object = um::CurrentProcess().Find(hProcess);
    bool isProcess = false;
    if (!object || lpExitCode == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A zero wait polls once without blocking.
    bool ended = um::WaitProcess(*object, 0, &isProcess);
    if (!isProcess) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpExitCode = ended ? static_cast<DWORD>(dynamic_cast<um::SpawnedProcess&>(*object).exitCode) : STILL_ACTIVE;
    return TRUE;
}
