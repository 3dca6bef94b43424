// Window classes, windows, per-thread message queues and the notifications
// the system sends to windows. A window belongs to the thread that created it;
// messages posted to it wait in that thread's queue. Device-change and power
// messages are sent, not posted: as on Windows they reach the window procedure
// from inside the owner thread's GetMessage or PeekMessage and never come
// back to the caller as a message; the sender does not wait for them.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/um/runtime.h"

using um::CurrentProcess;

namespace um {
namespace {

// A message waiting in the owner thread's queue for its window procedure, delivered by RunSent.
// When record is set, the procedure gets a pointer to the record's bytes in place of lParam. The
// shared_ptr keeps that buffer alive after the broadcaster has dropped its own copy.
struct SentMessage {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    std::shared_ptr<std::vector<uint8_t>> record;  // what lParam points to, kept until the procedure returns
};

// One queue per thread, created by MyQueue and shared by every window that thread creates. The
// mutex guards posted, sent, quit and quitCode. Each writer notifies changed after pushing, so a
// GetMessageA blocked in wait wakes up.
struct ThreadQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<MSG> posted;
    std::deque<SentMessage> sent;
    // Quit is a flag, not a queued entry, so there is at most one pending WM_QUIT. A second
    // PostQuitMessage before it is taken only overwrites quitCode.
    bool quit = false;
    int quitCode = 0;
};

// The window's queue is its creator thread's queue, so comparing it with t_queue tells whether the
// caller is the owner thread. The procedure is copied from the class when the window is created.
struct Window {
    HWND hwnd;
    Process* process;
    std::shared_ptr<ThreadQueue> queue;
    WNDPROC procedure;
    // Holds the uppercased class name taken from the registry key, which is the form
    // UnregisterClassA compares against.
    std::string className;
};

struct WindowClass {
    WNDPROC procedure;
    HINSTANCE instance;
};

// When allClasses is true, classGuid is not consulted and every interface class matches.
struct Notification {
    HWND hwnd;
    GUID classGuid;
    bool allClasses;
};

// The one registry for every process, with a single mutex guarding all three maps and both
// counters. Classes are keyed by the owning process and the uppercased name, so class names are
// case-insensitive and private to each process.
struct Windows {
    std::mutex mutex;
    std::map<std::pair<Process*, std::string>, WindowClass> classes;
    std::map<HWND, std::shared_ptr<Window>> windows;
    std::map<uintptr_t, Notification> notifications;
    // Grows by 2 for each window (0x10010, then 0x10012, and so on) and never goes down, so a
    // window handle is never handed out twice.
    uintptr_t nextWindow = 0x10010;
    // Grows by 4 for each registration and is never reused.
    uintptr_t nextNotification = 0x20000;
};

// Allocated once and never deleted, so the registry stays usable even from code that runs during
// static destruction.
Windows& W()
{
    static Windows* windows = new Windows;
    return *windows;
}

// Stays null until MyQueue first runs on this thread. DestroyWindow and SendMessageA read it
// directly, so a thread that never created a queue matches no window.
thread_local std::shared_ptr<ThreadQueue> t_queue;

std::shared_ptr<ThreadQueue> MyQueue()
{
    if (!t_queue) t_queue = std::make_shared<ThreadQueue>();
    return t_queue;
}

// Each char goes through unsigned char before toupper, because a negative char value is not a
// valid argument to toupper. For example, "myClass" becomes "MYCLASS".
std::string Upper(const char* text)
{
    std::string upper;
    for (; *text; ++text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
    return upper;
}

// Returns a shared_ptr, so the Window stays alive after the lock is released even if DestroyWindow
// erases it from the map at the same moment.
std::shared_ptr<Window> FindWindow(HWND hwnd)
{
    std::lock_guard lock(W().mutex);
    auto it = W().windows.find(hwnd);
    return it == W().windows.end() ? nullptr : it->second;
}

// The queue lock is released before notify_all, so the woken thread does not immediately block on
// a mutex the notifier still holds.
void Send(const std::shared_ptr<Window>& window, SentMessage message)
{
    {
        std::lock_guard lock(window->queue->mutex);
        window->queue->sent.push_back(std::move(message));
    }
    window->queue->changed.notify_all();
}

// Runs the sent messages waiting for this thread's windows.
void RunSent(ThreadQueue& queue)
{
    // Takes one message at a time and releases the queue lock before calling the procedure. A
    // procedure that posts or sends to this same queue would otherwise deadlock on the
    // non-recursive mutex.
    for (;;) {
        SentMessage message;
        {
            std::lock_guard lock(queue.mutex);
            if (queue.sent.empty()) return;
            message = std::move(queue.sent.front());
            queue.sent.pop_front();
        }
        // Looked up only at delivery time, so a window destroyed after the message was queued is
        // skipped instead of called.
        auto window = FindWindow(message.hwnd);
        if (!window) continue;  // destroyed since
        // The record's buffer stays alive at least until the procedure returns, because message
        // still holds its shared_ptr.
        LPARAM lParam = message.record ? reinterpret_cast<LPARAM>(message.record->data()) : message.lParam;
        window->procedure(message.hwnd, message.message, message.wParam, lParam);
    }
}

// A null hwnd matches every window and also thread messages. A range of 0 to 0 disables message
// filtering; otherwise both ends are inclusive, so low 0x0100 and high 0x0108 accept 0x0104.
bool Matches(const MSG& msg, HWND hwnd, UINT low, UINT high)
{
    if (hwnd != nullptr && msg.hwnd != hwnd) return false;
    if (low == 0 && high == 0) return true;
    return msg.message >= low && msg.message <= high;
}

// Takes the first posted message that matches; WM_QUIT always does.
bool TakePosted(ThreadQueue& queue, LPMSG msg, HWND hwnd, UINT low, UINT high, bool remove)
{
    // Scans in FIFO order. Messages that do not match stay where they are, so a filtered call can
    // take a later message ahead of earlier ones.
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
        if (!Matches(*it, hwnd, low, high)) continue;
        *msg = *it;
        if (remove) queue.posted.erase(it);
        return true;
    }
    // WM_QUIT is checked only after every posted message has been scanned, so matching posted
    // messages come out first. WM_QUIT ignores both the hwnd filter and the range filter.
    if (queue.quit) {
        *msg = MSG{};
        msg->message = WM_QUIT;
        msg->wParam = static_cast<WPARAM>(queue.quitCode);
        // A peek without removal leaves quit set, so the next GetMessageA still returns WM_QUIT.
        if (remove) queue.quit = false;
        return true;
    }
    return false;
}

}  // namespace

// Matching windows are collected under the registry lock, then sent to after the lock is released.
// A registration whose window no longer exists is skipped. A window registered twice for a
// matching class receives two messages.
void BroadcastInterfaceChange(bool arrival, const InterfaceRecord& record)
{
    std::vector<std::pair<std::shared_ptr<Window>, Notification>> targets;
    {
        std::lock_guard lock(W().mutex);
        for (auto& [id, notification] : W().notifications) {
            if (!notification.allClasses && !IsEqualGUID(notification.classGuid, record.classGuid)) continue;
            auto it = W().windows.find(notification.hwnd);
            if (it != W().windows.end()) targets.emplace_back(it->second, notification);
        }
    }
    // Each target gets its own buffer, so one procedure that writes into its record cannot change
    // what another window receives.
    for (auto& [window, notification] : targets) {
        // The record is as long as its path needs (the fixed part holds one character).
        size_t bytes = std::max(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A),
                                offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + record.path.size() + 1);
        // The buffer starts zeroed, so the bytes between the header fields and the name, and the
        // rest of a short record, read as zero.
        auto data = std::make_shared<std::vector<uint8_t>>(bytes, 0);
        auto* broadcast = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(data->data());
        broadcast->dbcc_size = static_cast<DWORD>(bytes);
        broadcast->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        broadcast->dbcc_classguid = record.classGuid;
        std::memcpy(broadcast->dbcc_name, record.path.c_str(), record.path.size() + 1);
        // The lParam of 0 here never reaches the procedure, because the record's address replaces
        // it at delivery.
        Send(window, SentMessage{window->hwnd, WM_DEVICECHANGE,
                                 arrival ? WPARAM{DBT_DEVICEARRIVAL} : WPARAM{DBT_DEVICEREMOVECOMPLETE}, 0, data});
    }
}

// Reaches every window of every process, with no registration needed, unlike interface changes.
void BroadcastPower(bool resumed)
{
    std::vector<std::shared_ptr<Window>> targets;
    {
        std::lock_guard lock(W().mutex);
        for (auto& [hwnd, window] : W().windows) targets.push_back(window);
    }
    // Both resume messages go to the same FIFO sent queue, so the owner thread receives them in
    // the order they are sent here.
    for (auto& window : targets) {
        if (resumed) {
            // Windows sends the automatic resume always and the user-present one after it.
            Send(window, SentMessage{window->hwnd, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0, nullptr});
            Send(window, SentMessage{window->hwnd, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0, nullptr});
        } else {
            Send(window, SentMessage{window->hwnd, WM_POWERBROADCAST, PBT_APMSUSPEND, 0, nullptr});
        }
    }
}

// Removes the process's windows without calling WM_DESTROY. Sent messages already queued for those
// windows are dropped by RunSent, since FindWindow no longer finds them.
void DestroyWindowsOf(Process& process)
{
    std::lock_guard lock(W().mutex);
    for (auto it = W().windows.begin(); it != W().windows.end();) {
        it = it->second->process == &process ? W().windows.erase(it) : std::next(it);
    }
    for (auto it = W().classes.begin(); it != W().classes.end();) {
        it = it->first.first == &process ? W().classes.erase(it) : std::next(it);
    }
}

}  // namespace um

// On success, returns 0xC000 plus the number of classes now registered across all processes. The
// first class in an empty registry gets 0xC001.
ATOM RegisterClassA(const WNDCLASSA* lpWndClass)
{
    if (lpWndClass == nullptr || lpWndClass->lpfnWndProc == nullptr || lpWndClass->lpszClassName == nullptr ||
        *lpWndClass->lpszClassName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto& windows = um::W();
    std::lock_guard lock(windows.mutex);
    // Because the name is uppercased, "Foo" and "FOO" name the same class, and the second
    // registration fails with ERROR_CLASS_ALREADY_EXISTS.
    auto key = std::make_pair(&CurrentProcess(), um::Upper(lpWndClass->lpszClassName));
    if (windows.classes.count(key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    windows.classes[key] = um::WindowClass{lpWndClass->lpfnWndProc, lpWndClass->hInstance};
    return static_cast<ATOM>(0xC000 + windows.classes.size());
}

// The HINSTANCE argument is ignored; the class is looked up by the calling process and the
// uppercased name only.
BOOL UnregisterClassA(LPCSTR lpClassName, HINSTANCE)
{
    if (lpClassName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto& windows = um::W();
    std::lock_guard lock(windows.mutex);
    const auto key = std::make_pair(&CurrentProcess(), um::Upper(lpClassName));
    if (windows.classes.count(key) == 0) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // A class whose windows live stays: their procedure is still called.
    for (const auto& [hwnd, window] : windows.windows) {
        if (window->process == key.first && window->className == key.second) {
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
    }
    windows.classes.erase(key);
    return TRUE;
}

// Only the class name is used; style, geometry, parent, menu and create parameters are accepted
// and ignored.
HWND CreateWindowExA(DWORD, LPCSTR lpClassName, LPCSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID)
{
    if (lpClassName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto& process = CurrentProcess();
    auto window = std::make_shared<um::Window>();
    {
        auto& windows = um::W();
        std::lock_guard lock(windows.mutex);
        auto it = windows.classes.find(std::make_pair(&process, um::Upper(lpClassName)));
        if (it == windows.classes.end()) {
            SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
            return nullptr;
        }
        // The window is added to the map before WM_CREATE is sent, so the procedure can already
        // use its handle with IsWindow, PostMessageA or DestroyWindow.
        window->hwnd = reinterpret_cast<HWND>(windows.nextWindow);
        windows.nextWindow += 2;
        window->process = &process;
        // The window is bound to the creating thread's queue, creating that queue on first use.
        // This also sets t_queue, which the owner check in DestroyWindow relies on.
        window->queue = um::MyQueue();
        window->procedure = it->second.procedure;
        window->className = it->first.second;
        windows.windows[window->hwnd] = window;
    }
    // WM_CREATE's CREATESTRUCT is not modelled; the procedure gets a null one.
    if (window->procedure(window->hwnd, WM_CREATE, 0, 0) == -1) {
        DestroyWindow(window->hwnd);
        return nullptr;
    }
    return window->hwnd;
}

// Returns ERROR_INVALID_WINDOW_HANDLE for an unknown window and ERROR_ACCESS_DENIED when the
// caller is not the owner thread.
BOOL DestroyWindow(HWND hWnd)
{
    auto window = um::FindWindow(hWnd);
    if (!window || window->queue != um::t_queue) {
        // Only the owner thread destroys a window.
        SetLastError(window ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // WM_DESTROY runs before the erase, so the procedure still sees a live window. The registry
    // lock is taken only afterwards, because the procedure may call FindWindow.
    window->procedure(hWnd, WM_DESTROY, 0, 0);
    std::lock_guard lock(um::W().mutex);
    um::W().windows.erase(hWnd);
    return TRUE;
}

BOOL IsWindow(HWND hWnd)
{
    return um::FindWindow(hWnd) ? TRUE : FALSE;
}

// Only WM_CLOSE has a default action here, and it destroys the window. Every message returns 0.
LRESULT DefWindowProcA(HWND hWnd, UINT Msg, WPARAM, LPARAM)
{
    if (Msg == WM_CLOSE) DestroyWindow(hWnd);
    return 0;
}

// Returns -1 for a null MSG pointer or an unknown window, FALSE when WM_QUIT is taken, and TRUE
// otherwise. It blocks until a matching message or WM_QUIT is available.
BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (hWnd != nullptr && !um::FindWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    auto queue = um::MyQueue();
    // Each pass delivers sent messages before looking at posted ones. A fresh lock is taken on
    // every pass.
    for (;;) {
        um::RunSent(*queue);
        std::unique_lock lock(queue->mutex);
        // A message sent between RunSent and taking the lock restarts the loop, so sent messages
        // are always handled before a posted one is returned.
        if (!queue->sent.empty()) continue;
        if (um::TakePosted(*queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true)) {
            return lpMsg->message == WM_QUIT ? FALSE : TRUE;
        }
        // The check and the wait happen under the same lock, and senders push under that lock
        // before notifying, so a wake-up cannot be lost.
        queue->changed.wait(lock);
    }
}

// Never blocks. It delivers pending sent messages, then checks the posted queue once. Only the
// PM_REMOVE bit of wRemoveMsg is read, and WM_QUIT also yields TRUE.
BOOL PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg)
{
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto queue = um::MyQueue();
    um::RunSent(*queue);
    std::lock_guard lock(queue->mutex);
    return um::TakePosted(*queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0) ? TRUE
                                                                                                           : FALSE;
}

BOOL TranslateMessage(const MSG*)
{
    return FALSE;  // no keyboard messages to translate
}

// Thread messages (hwnd null) and messages for windows destroyed since posting return 0 without
// calling anything. Otherwise the procedure runs on the calling thread.
LRESULT DispatchMessageA(const MSG* lpMsg)
{
    if (lpMsg == nullptr || lpMsg->hwnd == nullptr) return 0;
    auto window = um::FindWindow(lpMsg->hwnd);
    if (!window) return 0;
    return window->procedure(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

// A null hWnd posts a thread message to the caller's own queue. Otherwise the message goes to the
// owner thread's queue, which may belong to another thread.
BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<um::ThreadQueue> queue;
    if (hWnd == nullptr) {
        queue = um::MyQueue();
    } else {
        auto window = um::FindWindow(hWnd);
        if (!window) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        queue = window->queue;
    }
    // Fields not set below, such as pt, stay zero.
    MSG msg{};
    msg.hwnd = hWnd;
    msg.message = Msg;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.time = timeGetTime();
    {
        std::lock_guard lock(queue->mutex);
        queue->posted.push_back(msg);
    }
    queue->changed.notify_all();
    return TRUE;
}

LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    auto window = um::FindWindow(hWnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // On the owner thread the procedure is called directly, and its result is returned.
    if (window->queue == um::t_queue) return window->procedure(hWnd, Msg, wParam, lParam);
    // Another thread's window: delivered from its next message call; the
    // model does not block the sender for the answer.
    um::Send(window, um::SentMessage{hWnd, Msg, wParam, lParam, nullptr});
    return 0;
}

// Affects only the calling thread's queue.
void PostQuitMessage(int nExitCode)
{
    auto queue = um::MyQueue();
    {
        std::lock_guard lock(queue->mutex);
        queue->quit = true;
        queue->quitCode = nExitCode;
    }
    queue->changed.notify_all();
}

// Only a window-handle recipient is accepted, either alone or combined with
// DEVICE_NOTIFY_ALL_INTERFACE_CLASSES; any other flag bit fails with ERROR_INVALID_PARAMETER.
HDEVNOTIFY RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags)
{
    auto* header = static_cast<DEV_BROADCAST_HDR*>(NotificationFilter);
    if (header == nullptr || (Flags & ~DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != DEVICE_NOTIFY_WINDOW_HANDLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto hwnd = static_cast<HWND>(hRecipient);
    if (!um::FindWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // Only interface filters are modelled (handle filters need a file's device).
    if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        header->dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_A)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The class GUID is stored even with DEVICE_NOTIFY_ALL_INTERFACE_CLASSES, but in that case
    // BroadcastInterfaceChange does not compare it.
    auto* filter = static_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(NotificationFilter);
    auto& windows = um::W();
    std::lock_guard lock(windows.mutex);
    uintptr_t id = windows.nextNotification;
    windows.nextNotification += 4;
    windows.notifications[id] =
        um::Notification{hwnd, filter->dbcc_classguid, (Flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0};
    return reinterpret_cast<HDEVNOTIFY>(id);
}

// erase returns 0 for an unknown or already-removed handle, which yields ERROR_INVALID_HANDLE.
// Messages already queued by an earlier broadcast are still delivered.
BOOL UnregisterDeviceNotification(HDEVNOTIFY Handle)
{
    std::lock_guard lock(um::W().mutex);
    if (um::W().notifications.erase(reinterpret_cast<uintptr_t>(Handle)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
