// The user-mode model seen from the model side (tests, tools, the Machine's
// users): which machine user code reaches, and its modelled processes.
// Deliverable code never includes this; it sees platform/user.h only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/um/link.h"

namespace um {

class Process;

// Attaches the machine user code reaches (null: none, a system without the
// device). Processes made before keep the link they were made with; attach
// before creating them and end them before the link goes.
void AttachLink(Link* link);
Link* AttachedLink();

// A modelled Windows process of the attached machine: its handle table, its
// windows and its debugger output. A thread with no process of its own runs in
// the default process (made on first use, ended when the link changes).
Process& CreateProcess(const std::string& name);
// The process exits: its windows go and its handles close as Windows closes
// them (the drivers get cleanup and close for each file).
void EndProcess(Process& process);
Process& CurrentProcess();
uint32_t ProcessId(const Process& process);

// Runs the calling thread as a thread of `process` for the scope's lifetime.
class ProcessScope {
  public:
    explicit ProcessScope(Process& process);
    ~ProcessScope();
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

  private:
    Process* previous_;
};

// OutputDebugStringA calls of the process, one entry per call.
std::vector<std::string> DebugOutput(Process& process);
void ClearDebugOutput(Process& process);

// Threads blocked in GetQueuedCompletionStatus on the process's port.
size_t CompletionPortWaiters(Process& process, void* port);
// Waits until every completion port of the process is empty with a thread
// waiting on it (false on time-out).
bool WaitCompletionPortsIdle(Process& process, uint32_t timeoutMilliseconds);
// For tests in virtual time: the packet of a request that the calling thread
// completes successfully (as the machine's clock does) is taken and handled
// by the port's waiting thread before the caller goes on, as if that thread
// ran at once; a port nobody waits on is not waited for. Off with false.
void DeliverPortPacketsAtOnce(bool on);

// Programs started with ShellExecuteExW, in order: the file and its parameters.
struct Launch {
    std::string file;
    std::string parameters;
    bool started;  // the host started it
};
std::vector<Launch> Launches();

// Open handles of the process (files, events, ports, threads, keys, ...).
size_t HandleCount(Process& process);

// Who a modelled process runs as: its token's user and the groups that
// security descriptors are matched against (the user, Everyone and
// Authenticated Users always; INTERACTIVE, BUILTIN\Administrators as given).
// A new process runs as the interactive user, not elevated.
struct UserIdentity {
    std::string sid;
    bool interactive = true;
    bool administrator = false;
};
inline constexpr char kInteractiveUserSid[] = "S-1-5-21-3623811015-3361044348-30300820-1001";
inline constexpr char kSystemSid[] = "S-1-5-18";
void SetProcessUser(Process& process, const UserIdentity& user);

}  // namespace um
