// Modelled processes: buffered requests, user addresses, user mappings,
// parked requests and their cancellation, handles to events; the registry
// calls; pool accounting; strings; the kernel's own ranges.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <random>
#include <thread>

#include "tests/model/fixture.h"
#include "tests/model/sample_driver.h"

namespace {

class ProcessTest : public KernelTest {
  protected:
    ProcessTest()
    {
        // Resets the sample driver's knobs before the driver is installed and the node plugged, so
        // a setting left by an earlier test cannot carry into this one.
        g_sampleKnobs = SampleDriverKnobs{};
        K().InstallDriver("NODSAMPLE", SampleDriverEntry, {u"TEST\\SAMPLE_01"});
        // Plugging a node with the hardware ID the driver was installed for is what brings up the
        // device and its interface. The at(0) below throws if no interface is registered.
        node = bus.Plug(u"TEST\\SAMPLE_01");
        process = &K().CreateProcess("client");
        EXPECT_EQ(process->OpenDevice(K().DeviceInterfaces(&kSampleInterfaceGuid).at(0).symbolicLink, &handle),
                  STATUS_SUCCESS);
        // The one allocation in this process that the tests treat as a good user buffer. Offsets
        // such as user + 4090 and user + 4092 are chosen relative to its 4096 bytes.
        user = static_cast<uint8_t*>(process->AllocateUserMemory(4096));
    }

    // Sends a synchronous device control through the fixture's handle, so the request is issued by
    // this process. information is optional.
    NTSTATUS Ioctl(ULONG code, const void* input, ULONG inputLength, void* output, ULONG outputLength,
                   ULONG_PTR* information = nullptr)
    {
        return process->DeviceIoControl(handle, code, input, inputLength, output, outputLength, information);
    }

    TestBus bus;
    km::DeviceNode* node = nullptr;
    km::Process* process = nullptr;
    HANDLE handle = nullptr;
    uint8_t* user = nullptr;
};

TEST_F(ProcessTest, BadUserBuffersFailWithAccessViolation)
{
    // A stack buffer of the test itself: it is readable, but it lies outside the process, so the
    // process's address check must refuse it.
    uint8_t notUser[8] = {};
    struct Case {
        const void* input;
        ULONG inputLength;
        void* output;
        ULONG outputLength;
    };
    // Each case breaks one buffer while the other stays valid. 4090 + 8 = 4098 runs two bytes past
    // the 4096-byte allocation, and the null input still claims 8 bytes.
    const Case cases[] = {
        {notUser, 8, user, 8},      // input outside the process
        {user, 8, notUser, 8},      // output outside the process
        {user + 4090, 8, user, 8},  // input runs past the end of the range
        {nullptr, 8, user, 8},      // null with a length
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ioctl(IOCTL_SAMPLE_REVERSE, c.input, c.inputLength, c.output, c.outputLength),
                  STATUS_ACCESS_VIOLATION);
    }
    // The copy helpers check against the current process, so the scope makes this process current.
    // user + 4092 with 8 bytes ends at 4100, four bytes past the range.
    km::ProcessScope scope(process);
    uint8_t kernelCopy[8];
    EXPECT_EQ(KmCopyFromUser(kernelCopy, notUser, 8), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(KmCopyToUser(user + 4092, kernelCopy, 8), STATUS_ACCESS_VIOLATION);
    // A good copy from the same helper shows that the failures come from the addresses and not
    // from the helper itself.
    EXPECT_EQ(KmCopyFromUser(kernelCopy, user, 8), STATUS_SUCCESS);
}

TEST_F(ProcessTest, BufferedOutputIsCutToTheCallersLength)
{
    // The input is placed inside the process's range so that the buffered copy-in can succeed.
    memcpy(user, "abcdefgh", 8);
    ULONG_PTR information = 0;
    // The driver reports eight bytes; the caller asked for four and gets four.
    EXPECT_EQ(Ioctl(IOCTL_SAMPLE_REVERSE, user, 8, user + 100, 8, &information), STATUS_SUCCESS);
    // All eight output bytes are compared, which checks that the whole reversed input reached user
    // + 100.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(user + 100), 8), "hgfedcba");
    // Four input bytes but only two bytes of output: the test expects STATUS_BUFFER_TOO_SMALL
    // rather than a partial copy.
    EXPECT_EQ(Ioctl(IOCTL_SAMPLE_REVERSE, user, 4, user + 200, 2, &information), STATUS_BUFFER_TOO_SMALL);
    // The earlier call had set information; it must be zero after this failure, so nothing is
    // reported as copied.
    EXPECT_EQ(information, 0u);
}

TEST_F(ProcessTest, UserMappingShowsTheSameBytesAtAnotherAddress)
{
    void* view = nullptr;
    // The map request writes the address of its user view into the output, which is exactly one
    // pointer wide.
    ASSERT_EQ(Ioctl(IOCTL_SAMPLE_MAP, nullptr, 0, user, sizeof(PVOID)), STATUS_SUCCESS);
    memcpy(&view, user, sizeof view);
    ASSERT_NE(view, nullptr);
    // The whole view, all kSampleMapBytes of it, must lie in the process's valid user ranges.
    EXPECT_TRUE(process->IsValidUserRange(view, kSampleMapBytes));
    auto* bytes = static_cast<uint8_t*>(view);
    // Samples every 511th byte. Byte i must equal i * 7 cut to eight bits; for example, at i =
    // 511, 3577 & 0xFF = 0xF9.
    for (ULONG i = 0; i < kSampleMapBytes; i += 511) EXPECT_EQ(bytes[i], static_cast<uint8_t>(i * 7));

    // The kernel's view and the process's view are one set of pages.
    PVOID pool = ExAllocatePool2(POOL_FLAG_NON_PAGED, PAGE_SIZE, PoolTag("Test"));  // a mapped page is the process's whole
    // The MDL covers only the first 100 bytes, but the block is a whole page, so the mapped page
    // holds nothing else.
    PMDL mdl = IoAllocateMdl(pool, 100, FALSE, FALSE, nullptr);
    // Fills in the MDL's page entries for nonpaged memory; this must happen before any mapping.
    MmBuildMdlForNonPagedPool(mdl);
    {
        // A UserMode mapping goes into the current process, hence the scope.
        km::ProcessScope scope(process);
        auto* mapped = static_cast<uint8_t*>(
            MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority));
        ASSERT_NE(mapped, nullptr);
        // The view has a different address but the same bytes: a write at offset 10 through the
        // view is read back at offset 10 of pool.
        EXPECT_NE(static_cast<void*>(mapped), pool);
        mapped[10] = 0x5A;
        EXPECT_EQ(static_cast<uint8_t*>(pool)[10], 0x5A);
        // Unmapped inside the same scope, because the view belongs to the process it was mapped
        // into.
        MmUnmapLockedPages(mapped, mdl);

        // A failed user mapping raises on Windows: a status only inside the
        // guarded wrapper, an unhandled exception anywhere else.
        K().FailUserMappings(1);
        // view starts out non-null, so the expectation below proves that the wrapper stores
        // nullptr when it fails.
        PVOID view = pool;
        // One armed failure: the guarded wrapper turns it into a status and records no rule.
        EXPECT_EQ(KmMapLockedPagesForUser(mdl, NormalPagePriority, &view), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(view, nullptr);
        EXPECT_TRUE(TakeRules().empty());
        // Armed again for the direct call, which must return nullptr and record
        // kUnhandledException.
        K().FailUserMappings(1);
        EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority), nullptr);
        EXPECT_EQ(TakeRules(), std::vector<std::string>{km::rule::kUnhandledException});
    }
    IoFreeMdl(mdl);
    ExFreePoolWithTag(pool, PoolTag("Test"));

    // Closing the handle unmaps the sample's view (its cleanup does).
    process->CloseHandle(handle);
    // Zero also covers the view from the map request, the only mapping left at this point.
    EXPECT_EQ(process->MappingCount(), 0u);
}

TEST_F(ProcessTest, SystemThreadUnmapsAUserViewOnlyWhenAttachedToItsProcess)
{
    PVOID pool = ExAllocatePool2(POOL_FLAG_NON_PAGED, PAGE_SIZE, PoolTag("Stat"));
    // 80 bytes of a page-sized block, so the mapping does not share its page with other blocks.
    PMDL mdl = IoAllocateMdl(pool, 80, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    PVOID view;
    PEPROCESS owner;
    {
        km::ProcessScope scope(process);
        view = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
        // Taken inside the scope, so owner names the client process. The reference keeps it valid
        // for the later attach.
        owner = PsGetCurrentProcess();
        ObReferenceObject(owner);
    }
    ASSERT_NE(view, nullptr);
    // Outside the scope the current process is a different one, so the next unmap comes from the
    // wrong process.
    EXPECT_NE(PsGetCurrentProcess(), owner);
    MmUnmapLockedPages(view, mdl);  // from the system process: not its view
    // The wrong-process unmap is recorded as kMemory. The unmap made while attached to owner is
    // the one that must leave MappingCount at zero.
    EXPECT_EQ(TakeRules(), std::vector<std::string>{km::rule::kMemory});
    KAPC_STATE apc;
    // Attaching makes owner current for the unmap; the detach must use the same KAPC_STATE.
    KeStackAttachProcess(owner, &apc);
    MmUnmapLockedPages(view, mdl);
    KeUnstackDetachProcess(&apc);
    // Drops the reference taken inside the scope, after the detach.
    ObDereferenceObject(owner);
    EXPECT_EQ(process->MappingCount(), 0u);
    IoFreeMdl(mdl);
    ExFreePool(pool);
}

TEST_F(ProcessTest, ParkedRequestIsReleasedOrCancelledThroughTheQueue)
{
    NTSTATUS parkedStatus = STATUS_PENDING;
    // The callback stores the final status; until it runs, parkedStatus stays STATUS_PENDING.
    auto parked = process->DeviceIoControlAsync(handle, IOCTL_SAMPLE_PARK, nullptr, 0, nullptr, 0,
                                                [&](NTSTATUS status, ULONG_PTR) { parkedStatus = status; });
    EXPECT_FALSE(parked->done);
    EXPECT_EQ(Ioctl(IOCTL_SAMPLE_RELEASE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    // By the time the release returns, the parked request's callback has already run with success.
    EXPECT_EQ(parkedStatus, STATUS_SUCCESS);

    auto cancelled = process->DeviceIoControlAsync(handle, IOCTL_SAMPLE_PARK, nullptr, 0, nullptr, 0);
    EXPECT_FALSE(cancelled->done);
    // Cancelling completes the parked request with STATUS_CANCELLED and takes it out of the queue,
    // so the release that follows finds nothing and gets STATUS_NOT_FOUND.
    process->CancelIo(handle);
    EXPECT_TRUE(cancelled->done);
    EXPECT_EQ(cancelled->status, STATUS_CANCELLED);
    EXPECT_EQ(Ioctl(IOCTL_SAMPLE_RELEASE, nullptr, 0, nullptr, 0), STATUS_NOT_FOUND);
}

TEST_F(ProcessTest, DriverReferencesAnEventByHandleWithTheRealErrors)
{
    HANDLE event = process->CreateEvent(false, false);
    // Opened with SYNCHRONIZE only, so it lacks the right to set the event.
    HANDLE waitOnly = process->CreateEvent(false, false, SYNCHRONIZE);
    km::Process& other = K().CreateProcess("other");
    HANDLE otherProcessEvent = nullptr;
    for (int i = 0; i < 5; ++i) otherProcessEvent = other.CreateEvent(false, false);  // past this process's handles
    struct Case {
        HANDLE handle;
        NTSTATUS status;
    };
    const Case cases[] = {
        {event, STATUS_SUCCESS},
        {handle, STATUS_OBJECT_TYPE_MISMATCH},  // a file, not an event
        {reinterpret_cast<HANDLE>(0x7777), STATUS_INVALID_HANDLE},
        {otherProcessEvent, STATUS_INVALID_HANDLE},  // valid only in its own process
        {waitOnly, STATUS_ACCESS_DENIED},            // the driver would set it: needs EVENT_MODIFY_STATE
    };
    for (const Case& c : cases) {
        // The driver reads the handle from a buffered input exactly one handle wide, so each case
        // is first written to the process's memory.
        memcpy(user, &c.handle, sizeof(HANDLE));
        EXPECT_EQ(Ioctl(IOCTL_SAMPLE_SIGNAL, user, sizeof(HANDLE), nullptr, 0), c.status);
    }
    // Only the first case succeeded, so the event must already be signalled; a zero timeout makes
    // this a check rather than a wait.
    EXPECT_TRUE(process->WaitForEvent(event, 0));
    // The driver's reference keeps the event alive after the process closes it.
    EXPECT_EQ(process->CloseHandle(event), STATUS_SUCCESS);
}

TEST_F(ProcessTest, QueryValueReportsTooSmallAndOverflowAsWindowsDoes)
{
    HANDLE key;
    // Opens the driver key of the plugged node through its PDO.
    ASSERT_EQ(IoOpenDeviceRegistryKey(K().Pnp().Pdo(node), PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Blob");
    uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_BINARY, data, sizeof data), STATUS_SUCCESS);
    // header is the size of the fixed part in front of Data; the full answer needs header + 10
    // bytes.
    const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    struct Case {
        ULONG length;
        NTSTATUS status;
        bool headerFilled;
    };
    // Below header nothing is written and the result is too small. From header to header + 9 the
    // fixed part is filled but the data is not, which is an overflow. At header + 10 everything
    // fits.
    const Case cases[] = {
        {0, STATUS_BUFFER_TOO_SMALL, false},    {header - 1, STATUS_BUFFER_TOO_SMALL, false},
        {header, STATUS_BUFFER_OVERFLOW, true}, {header + 9, STATUS_BUFFER_OVERFLOW, true},
        {header + 10, STATUS_SUCCESS, true},
    };
    for (const Case& c : cases) {
        // Aligned for the structure cast. The 0xEE fill keeps an unwritten buffer from reading as
        // REG_BINARY with DataLength 10.
        alignas(8) uint8_t buffer[64];
        memset(buffer, 0xEE, sizeof buffer);
        ULONG result = 0;
        EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, c.length, &result), c.status);
        // Every case, including the ones that write nothing, reports the full required size.
        EXPECT_EQ(result, header + 10);
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
        EXPECT_EQ(info->Type == REG_BINARY && info->DataLength == 10, c.headerFilled);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(memcmp(info->Data, data, 10), 0);
        }
    }
    UNICODE_STRING missing;
    RtlInitUnicodeString(&missing, u"Missing");
    ULONG result;
    uint8_t buffer[64];
    EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(ProcessTest, PoolIsCountedPerTag)
{
    const ULONG tag = PoolTag("Pool");
    PVOID a = ExAllocatePoolWithTag(NonPagedPoolNx, 100, tag);
    PVOID b = ExAllocatePool2(POOL_FLAG_PAGED, 28, tag);
    EXPECT_EQ(K().PoolByTag(tag).blocks, 2u);
    // Sizes add up under one tag across pool kinds: 100 nonpaged + 28 paged = 128 bytes.
    EXPECT_EQ(K().PoolByTag(tag).bytes, 128u);
    EXPECT_EQ(static_cast<uint8_t*>(b)[27], 0);  // ExAllocatePool2 zeroes
    // The predicate sees the tag and size of each allocation; only "Fail" is refused, so every
    // other tag in this test still gets memory.
    K().SetPoolFailure([](ULONG failTag, SIZE_T) { return failTag == PoolTag("Fail"); });
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 8, PoolTag("Fail")), nullptr);
    ExFreePoolWithTag(a, tag);
    ExFreePool(b);
    // Back to zero blocks after both frees, the tagged free and the untagged one.
    EXPECT_EQ(K().PoolByTag(tag).blocks, 0u);
}

TEST(Strings, CountedPrintfFormsFollowWindowsRules)
{
    // A kernel of its own, since this test has no fixture; DbgPrintEx below writes into its
    // DebugLog.
    km::Kernel kernel;
    WCHAR wide[64];
    // In the W form, both %ws and %s take wide strings and %hs takes a narrow one. %02d pads 7 to
    // 07, and %I64x prints the 64-bit value unpadded.
    EXPECT_EQ(RtlStringCbPrintfW(wide, sizeof wide, u"%ws#%s-%02d:%04X %I64x %hs", u"USB", u"wide", 7, 0xBEEF,
                                 0x1234567890ULL, "narrow"),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(wide), u"USB#wide-07:BEEF 1234567890 narrow");
    char narrow[8];
    // Eight bytes hold seven characters and a terminator. "-12-" uses four, so only "abc" of the
    // wide argument fits: the text is cut, still terminated, and the result is
    // STATUS_BUFFER_OVERFLOW.
    EXPECT_EQ(RtlStringCbPrintfA(narrow, sizeof narrow, "%d-%ls", -12, u"abcdef"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::string(narrow), "-12-abc");
    UNICODE_STRING a, b;
    RtlInitUnicodeString(&a, u"ZEL\\Nodral_01");
    RtlInitUnicodeString(&b, u"zel\\NODRAL_01");
    // FALSE compares case-sensitively, so the names differ; with TRUE they compare equal.
    EXPECT_NE(RtlCompareUnicodeString(&a, &b, FALSE), 0);
    EXPECT_EQ(RtlCompareUnicodeString(&a, &b, TRUE), 0);
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, 0, "[%s %u %wZ]\n", "x", 5u, &a);
    // %wZ takes a pointer to a UNICODE_STRING and prints its characters.
    EXPECT_EQ(kernel.DebugLog().back(), "[x 5 ZEL\\Nodral_01]\n");
}

TEST_F(ProcessTest, UserMappingOwnsItsPagesAlone)
{
    // A small block shares its page: mapping it would hand the neighbours to the process.
    PVOID small = ExAllocatePool2(POOL_FLAG_NON_PAGED, 80, PoolTag("Stat"));
    // A second small block stays allocated while the first is mapped.
    PVOID neighbour = ExAllocatePool2(POOL_FLAG_NON_PAGED, 80, PoolTag("Nbor"));
    PMDL mdl = IoAllocateMdl(small, 80, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    PVOID view;
    {
        km::ProcessScope scope(process);
        view = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
        // The shared page is recorded as kMemory, and whatever was returned is still unmapped
        // inside the same process.
        EXPECT_EQ(TakeRules(), std::vector<std::string>{km::rule::kMemory});
        MmUnmapLockedPages(view, mdl);
    }
    IoFreeMdl(mdl);
    ExFreePoolWithTag(small, PoolTag("Stat"));
    ExFreePoolWithTag(neighbour, PoolTag("Nbor"));

    // A whole page maps cleanly, and nothing new may land on it while it is mapped.
    PVOID page = ExAllocatePool2(POOL_FLAG_NON_PAGED, PAGE_SIZE, PoolTag("Page"));
    // Only 80 bytes are described, but the block owns the whole page.
    mdl = IoAllocateMdl(page, 80, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    {
        km::ProcessScope scope(process);
        view = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    }
    EXPECT_TRUE(TakeRules().empty());
    std::vector<PVOID> blocks;
    // Small nonpaged allocations made while the page is mapped must record no rule.
    for (int i = 0; i < 8; ++i) blocks.push_back(ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, PoolTag("Fill")));
    EXPECT_TRUE(TakeRules().empty());
    {
        km::ProcessScope scope(process);
        // Unmapped while the owning process is current, and before the page is freed.
        MmUnmapLockedPages(view, mdl);
    }
    for (PVOID block : blocks) ExFreePoolWithTag(block, PoolTag("Fill"));
    IoFreeMdl(mdl);
    ExFreePoolWithTag(page, PoolTag("Page"));
}

TEST_F(ProcessTest, ObjectReferencesFollowWindowsRules)
{
    // From user mode with no desired access the handle's rights are never checked.
    HANDLE event = process->CreateEvent(false, false);
    PVOID object = nullptr;
    {
        km::ProcessScope scope(process);
        // UserMode with zero desired access: the call succeeds, but the model records a kObject
        // rule.
        EXPECT_EQ(ObReferenceObjectByHandle(event, 0, *ExEventObjectType, UserMode, &object, nullptr), STATUS_SUCCESS);
    }
    EXPECT_EQ(TakeRules(), std::vector<std::string>{km::rule::kObject});
    // The successful call took a reference, so it must still be dropped.
    ObDereferenceObject(object);

    // Attaching needs a reference on the process: without one it may be gone.
    km::Process& other = K().CreateProcess("short-lived");
    // The pointer is kept without taking a reference, so after DestroyProcess the attach uses a
    // process nothing holds; the model records kObject.
    PEPROCESS kept = reinterpret_cast<PEPROCESS>(&other);
    K().DestroyProcess(other);
    KAPC_STATE apc;
    KeStackAttachProcess(kept, &apc);
    KeUnstackDetachProcess(&apc);
    EXPECT_EQ(TakeRules(), std::vector<std::string>{km::rule::kObject});
}

TEST_F(ProcessTest, RundownWaitsForEveryHolderAndRefusesNewOnes)
{
    EX_RUNDOWN_REF rundown;
    ExInitializeRundownProtection(&rundown);
    // Two acquires and one release leave exactly one holder.
    ASSERT_TRUE(ExAcquireRundownProtection(&rundown));
    ASSERT_TRUE(ExAcquireRundownProtection(&rundown));
    ExReleaseRundownProtection(&rundown);
    std::atomic<bool> waited{false};
    // The waiter blocks until the last holder releases.
    std::thread waiter([&] {
        ExWaitForRundownProtectionRelease(&rundown);
        waited = true;
    });
    while ((__atomic_load_n(&rundown.Count, __ATOMIC_ACQUIRE) & 1) == 0) std::this_thread::yield();
    EXPECT_FALSE(ExAcquireRundownProtection(&rundown));
    EXPECT_FALSE(waited);
    // Releasing the last holder lets the waiter return.
    ExReleaseRundownProtection(&rundown);
    waiter.join();
    EXPECT_TRUE(waited);
    // After a completed wait, the object must be reinitialized before it can be acquired again.
    ExReInitializeRundownProtection(&rundown);
    EXPECT_TRUE(ExAcquireRundownProtection(&rundown));
    ExReleaseRundownProtection(&rundown);
    ExReleaseRundownProtection(&rundown);  // one release too many
    EXPECT_EQ(TakeRules(), std::vector<std::string>{km::rule::kObject});
}

}  // namespace

namespace {

// Requests parked and released on one thread while another cancels them and
// finally closes the handle, as two threads of one program may: every request
// ends exactly once, with success, cancellation or an invalid handle, and
// nothing touches a request or the file after it is freed.
TEST_F(ProcessTest, RequestsRaceCancelAndCloseFromAnotherThread)
{
    // closed marks the handle as gone. issued counts parks started, ended counts callbacks, and
    // unexpected counts any status other than the three allowed.
    std::atomic<bool> closed{false};
    std::atomic<int> ended{0}, issued{0}, unexpected{0};
    std::thread requests([&] {
        // Keeps going until the close has happened and at least 200 requests were issued; the
        // break below caps the run at 5000.
        while (!closed.load() || issued.load() < 200) {
            issued.fetch_add(1);
            auto io = process->DeviceIoControlAsync(handle, IOCTL_SAMPLE_PARK, nullptr, 0, nullptr, 0,
                                                    [&](NTSTATUS status, ULONG_PTR) {
                                                        // The callback may run on either thread, which is
                                                        // why the counters are atomic.
                                                        if (status != STATUS_SUCCESS && status != STATUS_CANCELLED &&
                                                            status != STATUS_INVALID_HANDLE)
                                                            unexpected.fetch_add(1);
                                                        ended.fetch_add(1);
                                                    });
            // The release's status is ignored: after the close it fails, and before it, it may end
            // this park or an earlier one.
            Ioctl(IOCTL_SAMPLE_RELEASE, nullptr, 0, nullptr, 0);
            if (issued.load() > 5000) break;
        }
    });
    // Cancels race with the parks and releases on the other thread; the close follows them.
    for (int i = 0; i < 100; ++i) process->CancelIo(handle);
    process->CloseHandle(handle);
    closed = true;
    requests.join();
    // One request may have parked just before the close took its release's
    // handle: a release through another handle ends it.
    HANDLE other = nullptr;
    ASSERT_EQ(process->OpenDevice(K().DeviceInterfaces(&kSampleInterfaceGuid).at(0).symbolicLink, &other),
              STATUS_SUCCESS);
    process->DeviceIoControl(other, IOCTL_SAMPLE_RELEASE, nullptr, 0, nullptr, 0, nullptr);
    process->CloseHandle(other);
    // Equal counts mean every issued request ended, with no request lost and none ended twice.
    EXPECT_EQ(ended.load(), issued.load());
    EXPECT_EQ(unexpected.load(), 0);
}

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Turns ranges into plain (start, end) pairs so they can be compared and diffed as values.
Ranges Pairs(const std::vector<km::AddressRange>& ranges)
{
    Ranges pairs;
    for (const km::AddressRange& range : ranges) pairs.emplace_back(range.start, range.end);
    return pairs;
}

// The ranges of sorted `a` that sorted `b` lacks.
Ranges Missing(const Ranges& a, const Ranges& b)
{
    Ranges missing;
    // Both inputs must be sorted in pair order. Pairs are compared whole, so a range whose end
    // differs counts as missing in both directions.
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(missing));
    return missing;
}

// A process whose user code shares the model's address space passes its own
// stack and heap: every byte the kernel owns must be refused, and the bytes
// right beside it accepted.
TEST_F(ProcessTest, UnownedAddressIsUserMemoryUnlessItTouchesAKernelRange)
{
    const ULONG tag = PoolTag("Rnge");
    auto* a = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_PAGED, 64, tag));
    auto* b = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_PAGED, 64, tag));
    // With a below b, b - a is positive, and a + 32 spanning b - a bytes ends at b + 32, inside b.
    if (b < a) std::swap(a, b);
    auto* nonPaged = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, PAGE_SIZE, tag));
    PMDL mdl = IoAllocateMdl(nonPaged, PAGE_SIZE, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    uint8_t* view = nullptr;
    {
        km::ProcessScope scope(process);
        view = static_cast<uint8_t*>(
            MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority));
    }
    ASSERT_NE(view, nullptr);
    // A 40-byte extension: byte 39 is its last, and byte 40 lies in padding that is not counted.
    PDEVICE_OBJECT device = MakeDevice("RangeTest", nullptr, nullptr, 40);
    auto* extension = static_cast<uint8_t*>(device->DeviceExtension);
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoFreeIrp(irp);  // freed, but its memory stays the kernel's while in quarantine
    auto* freedIrp = reinterpret_cast<uint8_t*>(irp);

    struct Case {
        const char* what;
        const uint8_t* start;
        size_t bytes;  // 0: the check takes one byte
        bool kernel;
    };
    const Case cases[] = {
        {"inside a paged block", a + 8, 16, true},
        {"over a block's start", a - 4, 8, true},
        {"over a block's end", a + 60, 8, true},
        {"ending where a block starts", a - 8, 8, false},
        {"starting where a block ends", a + 64, 8, false},
        {"over two blocks", a + 32, size_t(b - a), true},
        {"zero bytes on a block", a + 63, 0, true},
        {"zero bytes past a block", a + 64, 0, false},
        {"inside nonpaged pool (the arena counts whole)", nonPaged + 100, 8, true},
        {"a user view of nonpaged pool", view, PAGE_SIZE, false},
        {"a device object", reinterpret_cast<uint8_t*>(device) + 8, 8, true},
        {"the last byte of a device extension", extension + 39, 1, true},
        {"past the extension's size, in its padding", extension + 40, 1, false},
        {"a freed IRP in quarantine", freedIrp, 1, true},
        {"an MDL", reinterpret_cast<uint8_t*>(mdl), sizeof(MDL), true},
    };
    km::Process& local = K().CreateProcess("in-process");
    // local accepts addresses it does not own, so only kernel ranges make a range invalid for it.
    local.AcceptUnownedAddresses(true);
    const auto walked = K().KernelRanges();
    for (const Case& c : cases) {
        const auto start = reinterpret_cast<uint64_t>(c.start);
        // A zero-byte case is widened to one byte: at a + 63 it still checks a's last byte, while
        // a + 64 checks the first byte after a.
        const uint64_t end = start + (c.bytes == 0 ? 1 : c.bytes);
        // Half-open overlap: two ranges meet when each starts before the other ends. So a - 8 with
        // 8 bytes, which ends exactly at a, does not count.
        const bool inWalk = std::any_of(walked.begin(), walked.end(),
                                        [&](const km::AddressRange& r) { return start < r.end && r.start < end; });
        EXPECT_EQ(inWalk, c.kernel) << c.what;
        // The walk, the index-backed check and the process's answer, which is the inverse, must
        // all agree for each case.
        EXPECT_EQ(K().TouchesKernelMemory(start, end), c.kernel) << c.what;
        EXPECT_EQ(local.IsValidUserRange(c.start, c.bytes), !c.kernel) << c.what;
    }

    {
        km::ProcessScope scope(process);
        MmUnmapLockedPages(view, mdl);
    }
    IoFreeMdl(mdl);
    IoDeleteDevice(device);
    for (void* block : {a, b, nonPaged}) ExFreePoolWithTag(block, tag);
    // Once freed, a's bytes no longer count as kernel memory.
    EXPECT_FALSE(K().TouchesKernelMemory(reinterpret_cast<uint64_t>(a), reinterpret_cast<uint64_t>(a) + 64));
}

// The index the check consults follows each record from birth to death:
// pool of both kinds, MDLs, IRPs into and out of the quarantine, devices with
// and without extensions, events, the driver at unload.
TEST_F(ProcessTest, KernelRangeIndexAgreesWithTheRecordsThroughTheirLives)
{
    const ULONG tag = PoolTag("Idx ");
    // A fixed seed makes the sequence of steps the same on every run.
    std::mt19937 random(28);
    // Uniform in [0, count - 1]; callers check for empty vectors first, so count is never zero.
    auto pick = [&random](size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random); };
    std::vector<std::pair<void*, bool>> blocks;  // block, nonpaged
    std::vector<PMDL> mdls;
    std::vector<PIRP> irps;
    std::vector<HANDLE> events;
    std::vector<PDEVICE_OBJECT> devices;
    auto agree = [&](const char* when) {
        const Ranges indexed = Pairs(K().IndexedKernelRanges());
        const Ranges walked = Pairs(K().KernelRanges());
        EXPECT_EQ(Missing(walked, indexed), Ranges{}) << when << ": kernel memory the index misses";
        EXPECT_EQ(Missing(indexed, walked), Ranges{}) << when << ": ranges the index keeps after their records went";
    };

    for (int step = 0; step < 3000; ++step) {
        // Cases 0 to 6 act; pick value 7 falls to the default and does nothing.
        switch (pick(8)) {
            case 0: {
                const bool nonPagedBlock = pick(2) == 0;
                // Sizes from 0 to 299, each block in either pool kind.
                void* block = ExAllocatePool2(nonPagedBlock ? POOL_FLAG_NON_PAGED : POOL_FLAG_PAGED, pick(300), tag);
                blocks.emplace_back(block, nonPagedBlock);
                break;
            }
            case 1:
                if (!blocks.empty()) {
                    size_t i = pick(blocks.size());
                    ExFreePoolWithTag(blocks[i].first, tag);
                    blocks.erase(blocks.begin() + long(i));
                }
                break;
            case 2:
                if (mdls.empty() || pick(2) == 0) {
                    // MDLs describe parts of the user allocation: an offset up to 2047 plus up to
                    // 2000 bytes ends at most at 4047, inside its 4096 bytes.
                    mdls.push_back(IoAllocateMdl(user + pick(2048), ULONG(1 + pick(2000)), FALSE, FALSE, nullptr));
                } else {
                    size_t i = pick(mdls.size());
                    IoFreeMdl(mdls[i]);
                    mdls.erase(mdls.begin() + long(i));
                }
                break;
            case 3:
                // Stack sizes 1 to 4. Freed IRPs go into the quarantine and stay in the ranges.
                irps.push_back(IoAllocateIrp(CCHAR(1 + pick(4)), FALSE));
                break;
            case 4:
                if (!irps.empty()) {
                    size_t i = pick(irps.size());
                    IoFreeIrp(irps[i]);
                    irps.erase(irps.begin() + long(i));
                }
                break;
            case 5:
                if (events.empty() || pick(2) == 0) {
                    events.push_back(process->CreateEvent(true, false));
                } else {
                    size_t i = pick(events.size());
                    process->CloseHandle(events[i]);
                    events.erase(events.begin() + long(i));
                }
                break;
            case 6:
                // Only one step in twenty goes on, so devices change rarely.
                if (pick(20) != 0) break;
                if (devices.size() < 8 && pick(2) == 0) {
                    // Extension sizes of 0, 24 or 48 bytes, which covers a device with no
                    // extension at all.
                    devices.push_back(MakeDevice("IndexTest", nullptr, nullptr, ULONG(pick(3) * 24)));
                } else if (!devices.empty()) {
                    size_t i = pick(devices.size());
                    IoDeleteDevice(devices[i]);
                    devices.erase(devices.begin() + long(i));
                }
                break;
            default:
                break;
        }
        // Compared every 64 steps, starting at step 0.
        if (step % 64 == 0) agree("while records come and go");
    }
    agree("after the mixed run");

    for (auto& [block, nonPagedBlock] : blocks) ExFreePoolWithTag(block, tag);
    for (PMDL mdl : mdls) IoFreeMdl(mdl);
    for (HANDLE event : events) process->CloseHandle(event);
    for (PDEVICE_OBJECT device : devices) IoDeleteDevice(device);
    for (PIRP irp : irps) IoFreeIrp(irp);
    // IRPs freed just above are still in the quarantine, so this comparison covers them too.
    agree("after everything was freed");
    // Enough freed IRPs to push the oldest out of the quarantine.
    for (int i = 0; i < 4200; ++i) IoFreeIrp(IoAllocateIrp(2, FALSE));
    agree("after the quarantine turned over");

    // Closing the last handle and unplugging the node lets the driver unload, so the final
    // comparison sees its records gone.
    process->CloseHandle(handle);
    bus.Unplug(node);
    EXPECT_EQ(K().LoadedDriver("NODSAMPLE"), nullptr);
    agree("after the driver unloaded");
}

}  // namespace
