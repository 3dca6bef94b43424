/*
 * Implements a software DMA adapter whose operations allocate nonpaged pool in place of
 * device-visible memory. The adapter is handed out through the bus interface the child device
 * fills in. FillBusInterface stores GetDmaAdapter, which returns the one static adapter whose
 * table points at these routines. Common-buffer and adapter-channel blocks are recorded in two
 * global slots, and the release routines clear a slot before freeing, so a later release through
 * the other routine finds the slot empty.
 */
#include "drv/dma_adapter.h"

namespace nodral {
namespace {

constexpr USHORT kAdapterVersion = 1;
constexpr USHORT kAdapterSize = 16;
constexpr ULONG kOperationsTableSize = 280;  // the full table; members past the classic sixteen are NULL
constexpr USHORT kBusInterfaceSize = 64;
constexpr USHORT kBusInterfaceVersion = 1;
// Each map register requested stands for one 4096-byte page, so a channel of 3 registers allocates
// 12288 bytes.
constexpr ULONG kMapRegisterBytes = 4096;

// One adapter for the whole driver. The memory of the last common buffer and
// of the last adapter channel is remembered apart, so that each block is freed
// exactly once whichever release call comes first.
PVOID volatile gCommonBuffer;
PVOID volatile gChannelMemory;

void Forget(PVOID volatile* slot, PVOID memory)
{
    // Clears the slot only while it still holds `memory`, leaving a newer block recorded there
    // untouched.
    InterlockedCompareExchangePointer(slot, nullptr, memory);
}

void PutDmaAdapter(PDMA_ADAPTER) {}

PVOID AllocateCommonBuffer(PDMA_ADAPTER, ULONG length, PPHYSICAL_ADDRESS logicalAddress, BOOLEAN)
{
    // The logical address reported is always 0, whatever the allocation outcome.
    if (logicalAddress != nullptr) logicalAddress->QuadPart = 0;
    if (length == 0) return nullptr;
    PVOID memory = AllocateNonPaged(length, kDmaTag);
    // Records only the latest block; an earlier one still recorded is overwritten, not freed.
    if (memory != nullptr) InterlockedExchangePointer(&gCommonBuffer, memory);
    return memory;
}

void FreeCommonBuffer(PDMA_ADAPTER, ULONG, PHYSICAL_ADDRESS, PVOID virtualAddress, BOOLEAN)
{
    if (virtualAddress == nullptr) return;
    Forget(&gCommonBuffer, virtualAddress);
    FreePool(virtualAddress, kDmaTag);
}

NTSTATUS AllocateAdapterChannel(PDMA_ADAPTER, PDEVICE_OBJECT device, ULONG mapRegisters, PDRIVER_CONTROL routine,
                                PVOID context)
{
    if (mapRegisters == 0) return STATUS_UNSUCCESSFUL;
    PVOID memory = AllocateNonPaged(SIZE_T(mapRegisters) * kMapRegisterBytes, kDmaTag);
    if (memory == nullptr) return STATUS_UNSUCCESSFUL;
    PVOID previous = InterlockedExchangePointer(&gChannelMemory, memory);
    if (previous != nullptr) FreePool(previous, kDmaTag);  // a channel not freed before the next one is taken
    // The control routine runs synchronously before this returns. It receives the pool block as
    // its map register base, along with the device's current IRP.
    routine(device, device->CurrentIrp, memory, context);
    return STATUS_SUCCESS;
}

BOOLEAN FlushAdapterBuffers(PDMA_ADAPTER, PMDL, PVOID, PVOID, ULONG, BOOLEAN)
{
    return TRUE;
}

void FreeAdapterChannel(PDMA_ADAPTER)
{
    // Empties the slot atomically and frees whatever block it held; with none recorded it does
    // nothing.
    PVOID memory = InterlockedExchangePointer(&gChannelMemory, nullptr);
    if (memory != nullptr) FreePool(memory, kDmaTag);
}

void FreeMapRegisters(PDMA_ADAPTER, PVOID mapRegisterBase, ULONG)
{
    if (mapRegisterBase == nullptr) return;
    // Clearing the slot first means a later FreeAdapterChannel has nothing recorded to free for
    // this block.
    Forget(&gChannelMemory, mapRegisterBase);
    FreePool(mapRegisterBase, kDmaTag);
}

PHYSICAL_ADDRESS MapTransfer(PDMA_ADAPTER, PMDL, PVOID, PVOID, PULONG, BOOLEAN)
{
    PHYSICAL_ADDRESS address;
    address.QuadPart = 0;
    return address;
}

// Fills both the alignment slot and the DMA-counter slot of the table, reporting 0 for each.
ULONG NoValue(PDMA_ADAPTER)
{
    return 0;
}

NTSTATUS GetScatterGatherList(PDMA_ADAPTER, PDEVICE_OBJECT, PMDL, PVOID, ULONG, PDRIVER_LIST_CONTROL, PVOID, BOOLEAN)
{
    return STATUS_SUCCESS;
}

void PutScatterGatherList(PDMA_ADAPTER, PSCATTER_GATHER_LIST, BOOLEAN) {}

NTSTATUS CalculateScatterGatherList(PDMA_ADAPTER, PMDL, PVOID, ULONG, PULONG, PULONG)
{
    return STATUS_SUCCESS;
}

NTSTATUS BuildScatterGatherList(PDMA_ADAPTER, PDEVICE_OBJECT, PMDL, PVOID, ULONG, PDRIVER_LIST_CONTROL, PVOID,
                                BOOLEAN, PVOID, ULONG)
{
    return STATUS_SUCCESS;
}

NTSTATUS BuildMdlFromScatterGatherList(PDMA_ADAPTER, PSCATTER_GATHER_LIST, PMDL, PMDL*)
{
    return STATUS_SUCCESS;
}

// The operations table at its full documented size.
struct SoftwareDmaOperations {
    DMA_OPERATIONS classic;
    // Pads the classic table out to kOperationsTableSize with zeroed pointers. The static_assert
    // holds only if that remainder is a whole number of pointers.
    PVOID later[(kOperationsTableSize - sizeof(DMA_OPERATIONS)) / sizeof(PVOID)];
};
static_assert(sizeof(SoftwareDmaOperations) == kOperationsTableSize);

SoftwareDmaOperations gOperations = {
    {kOperationsTableSize, PutDmaAdapter, AllocateCommonBuffer, FreeCommonBuffer, AllocateAdapterChannel,
     FlushAdapterBuffers, FreeAdapterChannel, FreeMapRegisters, MapTransfer, NoValue, NoValue, GetScatterGatherList,
     PutScatterGatherList, CalculateScatterGatherList, BuildScatterGatherList, BuildMdlFromScatterGatherList},
    {}};

// The adapter's operations point at the classic part, whose Size field claims the full 280 bytes.
DMA_ADAPTER gAdapter = {kAdapterVersion, kAdapterSize, &gOperations.classic};

PDMA_ADAPTER GetDmaAdapter(PVOID, PDEVICE_DESCRIPTION, PULONG)
{
    return &gAdapter;
}

void NoReference(PVOID) {}

}  // namespace

NTSTATUS FillBusInterface(PDEVICE_OBJECT child, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // The members written run up to GetDmaAdapter; a smaller buffer is refused untouched.
    if (stack->Parameters.QueryInterface.Size < offsetof(BUS_INTERFACE_STANDARD, SetBusData)) {
        return CompleteRequest(irp, STATUS_INVALID_PARAMETER);
    }
    auto* bus = reinterpret_cast<PBUS_INTERFACE_STANDARD>(stack->Parameters.QueryInterface.Interface);
    bus->Size = kBusInterfaceSize;
    bus->Version = kBusInterfaceVersion;
    // Context is the child device. GetDmaAdapter and the reference routines ignore it, and every
    // caller gets the same adapter.
    bus->Context = child;
    bus->InterfaceReference = NoReference;
    bus->InterfaceDereference = NoReference;
    bus->GetDmaAdapter = GetDmaAdapter;
    return CompleteRequest(irp, STATUS_SUCCESS);
}

}  // namespace nodral
