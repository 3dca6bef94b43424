// Named pipes of the Win32 model as Windows has them for a server that must
// never block for good: overlapped connect and read with their events,
// cancellation, waiting for several objects, the first-instance flag and the
// pipe's security descriptor against the client's user.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/common/common_fixture.h"

namespace common_test {
namespace {

// One name serves every test, so each instance must be closed before the next one with that name
// is created, as the loops do.
constexpr char kName[] = "\\\\.\\pipe\\ModelPipe";
// Protected DACL granting generic all to SYSTEM, builtin administrators and interactive users. Any
// other user matches no entry and is denied, as the rows for otherUser show.
constexpr char kOwnUserOnly[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;IU)";

// Holds one server instance, its manual-reset event and OVERLAPPED, and the modelled processes a
// test started. Tests that close the server or event themselves reset the members so the
// destructor does not close them again.
class PipeModelTest : public CommonTest {
  protected:
    ~PipeModelTest() override
    {
        if (event != nullptr) CloseHandle(event);
        if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
        // Ends every modelled process, which closes any client handles a test left open.
        for (um::Process* other : others) um::EndProcess(*other);
    }

    // An overlapped server instance of this process and the event of its operations.
    void CreateServer(DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED)
    {
        // One instance, byte mode, 20-byte buffers. A failed ASSERT only returns from this
        // function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
        server = CreateNamedPipeA(kName, openMode, PIPE_TYPE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, 1, 20, 20, 0, nullptr);
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
        // Manual reset, unsignalled, so Signalled() can look at it without clearing it.
        event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        // Cleared so that no result of an earlier operation stays in it.
        overlapped = {};
        overlapped.hEvent = event;
    }

    // Runs `action` in another modelled process, which lives until the test ends.
    void AsProgram(const std::string& name, const std::function<void()>& action,
                   const um::UserIdentity& user = {um::kInteractiveUserSid})
    {
        um::Process& other = um::CreateProcess(name);
        others.push_back(&other);
        um::SetProcessUser(other, user);
        // Until scope ends, calls in action are made as the other process.
        um::ProcessScope scope(other);
        action();
    }

    // A client in a process of its own; writes `text` (20 bytes) unless it is null.
    HANDLE Client(const char* text = nullptr)
    {
        HANDLE client = INVALID_HANDLE_VALUE;
        AsProgram("client", [&] {
            // Not overlapped, so the client's write completes before the lambda returns.
            client = CreateFileA(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (client == INVALID_HANDLE_VALUE || text == nullptr) return;
            char message[20] = {};
            // The copy stops one byte short, so the message ends in a zero. "lc128" becomes 5
            // characters and 15 zero bytes, matching the server's 20-byte read.
            std::strncpy(message, text, sizeof message - 1);
            DWORD written = 0;
            EXPECT_TRUE(WriteFile(client, message, sizeof message, &written, nullptr));
        });
        // Only the latest client's process is kept; CloseClient and later writes act in it.
        clientProcess = others.back();
        return client;
    }

    void CloseClient(HANDLE client)
    {
        um::ProcessScope scope(*clientProcess);
        CloseHandle(client);
    }

    // A zero timeout only looks; a manual-reset event stays as it was.
    bool Signalled() { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED overlapped = {};
    um::Process* clientProcess = nullptr;
    std::vector<um::Process*> others;
};

// Whenever the client comes, the server learns of it; its message is read
// whether it is there before the read or comes after.
TEST_F(PipeModelTest, OverlappedConnectAndReadWheneverTheClientComes)
{
    enum class Arrival { AfterConnect, BeforeConnect, CameAndWent };
    // Each pass makes and tears down its own server and event.
    for (Arrival when : {Arrival::AfterConnect, Arrival::BeforeConnect, Arrival::CameAndWent}) {
        SCOPED_TRACE(static_cast<int>(when));
        ASSERT_NO_FATAL_FAILURE(CreateServer());
        HANDLE client = INVALID_HANDLE_VALUE;
        // CameAndWent writes its message and then closes before the server connects.
        if (when != Arrival::AfterConnect) client = Client(when == Arrival::CameAndWent ? "lc128" : nullptr);
        if (when == Arrival::CameAndWent) CloseClient(client);
        // Setting the event first shows that ConnectNamedPipe resets it: AfterConnect then expects
        // it unsignalled.
        SetEvent(event);  // the call resets it
        const BOOL connected = ConnectNamedPipe(server, &overlapped);
        const DWORD error = GetLastError();
        EXPECT_FALSE(connected);
        DWORD bytes = 0;
        switch (when) {
            case Arrival::AfterConnect:
                EXPECT_EQ(error, DWORD(ERROR_IO_PENDING));
                EXPECT_FALSE(Signalled());
                // A no-wait result on a pending connect fails with ERROR_IO_INCOMPLETE; the wait
                // after Client() returns once the client arrives.
                EXPECT_FALSE(GetOverlappedResult(server, &overlapped, &bytes, FALSE));
                EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
                client = Client();
                ASSERT_NE(client, INVALID_HANDLE_VALUE);
                EXPECT_TRUE(GetOverlappedResult(server, &overlapped, &bytes, TRUE)) << GetLastError();
                EXPECT_TRUE(Signalled());
                break;
            case Arrival::BeforeConnect:
                // Connected already: a failure that is a good connection, the event left alone.
                EXPECT_EQ(error, DWORD(ERROR_PIPE_CONNECTED));
                EXPECT_FALSE(Signalled());
                break;
            case Arrival::CameAndWent:
                // The client already closed, but its message is still there to read.
                EXPECT_EQ(error, DWORD(ERROR_NO_DATA));
                break;
        }

        char message[20] = {};
        // The byte count may be null with an OVERLAPPED; it comes from GetOverlappedResult
        // instead.
        BOOL read = ReadFile(server, message, sizeof message, nullptr, &overlapped);
        if (when != Arrival::CameAndWent) {
            EXPECT_FALSE(read);
            EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
            EXPECT_FALSE(Signalled());
            // The write is made from the client's own process.
            um::ProcessScope scope(*clientProcess);
            char text[20] = "lc128";
            DWORD written = 0;
            EXPECT_TRUE(WriteFile(client, text, sizeof text, &written, nullptr));
        } else {
            EXPECT_TRUE(read) << "a message left behind is there at once";
        }
        EXPECT_TRUE(GetOverlappedResult(server, &overlapped, &bytes, TRUE));
        // The full 20 bytes, since both sides use 20-byte messages.
        EXPECT_EQ(bytes, 20u);
        EXPECT_STREQ(message, "lc128");
        EXPECT_TRUE(Signalled());
        EXPECT_TRUE(DisconnectNamedPipe(server));
        if (when != Arrival::CameAndWent) CloseClient(client);
        CloseHandle(server);
        CloseHandle(event);
        // Reset so the destructor does not close the handles again.
        server = INVALID_HANDLE_VALUE;
        event = nullptr;
    }
}

// A pending operation is taken back by CancelIoEx, and by closing the handle;
// the OVERLAPPED is free once its result says so.
TEST_F(PipeModelTest, CancellationCompletesThePendingOperation)
{
    ASSERT_NO_FATAL_FAILURE(CreateServer());
    DWORD bytes = 0;
    // With nothing pending there is nothing to cancel.
    EXPECT_FALSE(CancelIoEx(server, &overlapped));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));

    EXPECT_FALSE(ConnectNamedPipe(server, &overlapped));
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    // Cancels that one OVERLAPPED. Its result then reports ERROR_OPERATION_ABORTED, and a second
    // cancel finds nothing.
    EXPECT_TRUE(CancelIoEx(server, &overlapped));
    EXPECT_FALSE(GetOverlappedResult(server, &overlapped, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(CancelIoEx(server, &overlapped));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));

    // A silent client: its read waits until cancelled, and the client then finds itself dropped.
    EXPECT_FALSE(ConnectNamedPipe(server, &overlapped));
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    HANDLE client = Client();
    ASSERT_TRUE(GetOverlappedResult(server, &overlapped, &bytes, TRUE)) << GetLastError();
    char message[20];
    EXPECT_FALSE(ReadFile(server, message, sizeof message, nullptr, &overlapped));
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    // A null OVERLAPPED cancels every pending operation of the handle.
    EXPECT_TRUE(CancelIoEx(server, nullptr));
    EXPECT_FALSE(GetOverlappedResult(server, &overlapped, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    // Disconnecting drops the client, so its next write fails with ERROR_PIPE_NOT_CONNECTED.
    EXPECT_TRUE(DisconnectNamedPipe(server));
    {
        um::ProcessScope scope(*clientProcess);
        DWORD written = 0;
        EXPECT_FALSE(WriteFile(client, message, sizeof message, &written, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_PIPE_NOT_CONNECTED));
    }

    // Closing the handle completes what is pending before CloseHandle returns.
    EXPECT_FALSE(ConnectNamedPipe(server, &overlapped));
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    // The pending connect's status is in overlapped.Internal and its event is set by the time
    // CloseHandle returns.
    EXPECT_TRUE(CloseHandle(server));
    server = INVALID_HANDLE_VALUE;
    EXPECT_EQ(overlapped.Internal, ULONG_PTR{0xC0000120});  // STATUS_CANCELLED
    EXPECT_TRUE(Signalled());
}

TEST_F(PipeModelTest, WaitingForSeveralObjects)
{
    HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE automatic = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const HANDLE both[2] = {manual, automatic};
    // With wait-all FALSE, the result is WAIT_OBJECT_0 plus the index of the object that ended the
    // wait.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), DWORD(WAIT_TIMEOUT));
    SetEvent(automatic);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), DWORD(WAIT_TIMEOUT)) << "the auto-reset event was taken";
    // Both set: the lowest index is returned, and only that one is taken.
    SetEvent(manual);
    SetEvent(automatic);
    const HANDLE reversed[2] = {automatic, manual};
    // automatic is at index 0 and is taken. manual, at index 1, stays set for both later waits.
    EXPECT_EQ(WaitForMultipleObjects(2, reversed, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, reversed, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(2, reversed, FALSE, 0), WAIT_OBJECT_0 + 1) << "a manual-reset event stays set";

    // Set from another thread while waiting.
    ResetEvent(manual);
    // The thread sets automatic while the main thread waits without a timeout. The thread is
    // joined before its handle is closed.
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID parameter) -> DWORD {
            SetEvent(static_cast<HANDLE>(parameter));
            return 0;
        },
        automatic, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);

    const HANDLE twice[2] = {manual, manual};
    // The same handle twice, and a count of zero, are both refused.
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WaitForMultipleObjects(0, both, FALSE, 0), WAIT_FAILED);
    CloseHandle(manual);
    CloseHandle(automatic);
}

// A program that made the name first keeps it: a server that asks to be the
// first instance is refused, and it may be once the name is free.
TEST_F(PipeModelTest, FirstInstanceFailsWhenTheNameExists)
{
    HANDLE squatter = INVALID_HANDLE_VALUE;
    // The squatter is another process and allows unlimited instances; the first-instance flag is
    // still refused with ERROR_ACCESS_DENIED.
    AsProgram("squatter", [&] {
        squatter =
            CreateNamedPipeA(kName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 20, 20, 0, nullptr);
    });
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
    const DWORD firstInstance = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
    EXPECT_EQ(CreateNamedPipeA(kName, firstInstance, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 20, 20, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    {
        // others.back() is the squatter's process, so the handle is closed where it was opened.
        um::ProcessScope scope(*others.back());
        CloseHandle(squatter);
    }
    ASSERT_NO_FATAL_FAILURE(CreateServer(firstInstance));
}

// The pipe admits a client when its DACL grants its user what it asks for.
TEST_F(PipeModelTest, ClientsAreAdmittedByThePipesSecurityDescriptor)
{
    const um::UserIdentity me{um::kInteractiveUserSid};
    const um::UserIdentity otherUser{"S-1-5-21-3623811015-3361044348-30300820-1002", false};
    const um::UserIdentity otherAdministrator{"S-1-5-21-3623811015-3361044348-30300820-1003", false, true};
    const um::UserIdentity system{um::kSystemSid, false};
    const DWORD readWrite = GENERIC_READ | GENERIC_WRITE;
    struct Row {
        const char* sddl;  // null: the default descriptor
        um::UserIdentity client;
        DWORD access;
        bool admitted;
    } rows[] = {
        {kOwnUserOnly, me, readWrite, true},
        {kOwnUserOnly, otherUser, readWrite, false},
        {kOwnUserOnly, otherUser, GENERIC_READ, false},
        {kOwnUserOnly, otherAdministrator, readWrite, true},
        {kOwnUserOnly, system, readWrite, true},
        {nullptr, me, readWrite, true},
        {nullptr, otherUser, GENERIC_READ, true},
        {nullptr, otherUser, readWrite, false},
        {nullptr, system, readWrite, true},
        {"D:(D;;GW;;;WD)(A;;GA;;;WD)", me, readWrite, false},
        {"D:(D;;GW;;;WD)(A;;GA;;;WD)", me, GENERIC_READ, true},
        {"D:", system, GENERIC_READ, false},
    };
    // For each row: a one-instance pipe with the row's descriptor, then an open as the row's user
    // from a new process, then the pipe is closed before the next row.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.sddl ? row.sddl : "default") + " " + row.client.sid);
        SECURITY_ATTRIBUTES attributes = {sizeof attributes, nullptr, FALSE};
        if (row.sddl != nullptr) {
            ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
                row.sddl, SDDL_REVISION_1, &attributes.lpSecurityDescriptor, nullptr));
        }
        HANDLE pipe = CreateNamedPipeA(kName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 20, 20, 0, &attributes);
        // Freed before any client opens, so admission depends only on what the pipe took at
        // creation.
        LocalFree(attributes.lpSecurityDescriptor);
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
        AsProgram(
            "client",
            [&] {
                HANDLE client = CreateFileA(kName, row.access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                EXPECT_EQ(client != INVALID_HANDLE_VALUE, row.admitted);
                if (client != INVALID_HANDLE_VALUE)
                    CloseHandle(client);
                else
                    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
            },
            row.client);
        CloseHandle(pipe);
    }

    // In order: an unknown alias, a missing parenthesis, an unknown prefix, an unknown ACE type,
    // an unknown right and a cut-off SID. Each fails and leaves the output null.
    for (const char* bad : {"D:(A;;GA;;;XX)", "D:(A;;GA;;;SY", "Q:(A;;GA;;;SY)", "D:(X;;GA;;;SY)", "D:(A;;ZZ;;;SY)",
                            "D:(A;;GA;;;S-1-)"}) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA(bad, SDDL_REVISION_1, &descriptor, nullptr))
            << bad;
        EXPECT_EQ(descriptor, nullptr);
    }
    // Something that is no descriptor is refused, not read.
    char notADescriptor[64] = {};
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, notADescriptor, FALSE};
    EXPECT_EQ(CreateNamedPipeA(kName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 20, 20, 0, &attributes),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_SECURITY_DESCR));
}

TEST_F(PipeModelTest, AnOverlappedHandleWantsAnOverlapped)
{
    ASSERT_NO_FATAL_FAILURE(CreateServer());
    // A handle opened with FILE_FLAG_OVERLAPPED refuses a null OVERLAPPED, for connect and for
    // read alike.
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    char message[20];
    DWORD read = 0;
    EXPECT_FALSE(ReadFile(server, message, sizeof message, &read, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

}  // namespace
}  // namespace common_test
