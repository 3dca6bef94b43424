// ShellExecuteExW: a program of the machine is a program of the host, started
// with posix_spawn; every launch is recorded for tests and tools.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "platform/um/runtime.h"

extern char** environ;

namespace um {
namespace {

struct SpawnedProcess : Object {
    std::mutex mutex;
    pid_t pid = 0;
    bool exited = false;
    int exitCode = 0;

    // Reaps the child if it has ended; true once it has.
    bool Poll(bool block)
    {
        std::lock_guard lock(mutex);
        if (exited) return true;
        int status = 0;
        pid_t done = waitpid(pid, &status, block ? 0 : WNOHANG);
        if (done != pid) return false;
        exited = true;
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
};

std::mutex g_launchMutex;
std::vector<Launch> g_launches;

std::string Narrow(const WCHAR* text)
{
    std::string narrow;
    for (; text != nullptr && *text; ++text) narrow += *text < 0x80 ? static_cast<char>(*text) : '?';
    return narrow;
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
    while (!process->Poll(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace um

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo)
{
    if (pExecInfo == nullptr || pExecInfo->cbSize != sizeof(SHELLEXECUTEINFOW) || pExecInfo->lpFile == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    pExecInfo->hProcess = nullptr;
    const std::string file = um::Narrow(pExecInfo->lpFile);
    const std::string parameters = um::Narrow(pExecInfo->lpParameters);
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
    const bool started = posix_spawn(&pid, file.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
    {
        std::lock_guard lock(um::g_launchMutex);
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
    bool ended = um::WaitProcess(*object, 0, &isProcess);
    if (!isProcess) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpExitCode = ended ? static_cast<DWORD>(dynamic_cast<um::SpawnedProcess&>(*object).exitCode) : STILL_ACTIVE;
    return TRUE;
}
