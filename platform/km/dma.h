// Model of the DMA adapter interface a bus driver hands out with
// GUID_BUS_INTERFACE_STANDARD, written from its documented shape: the adapter
// object, its table of operations (the first sixteen members, which every
// version of the table has) and the bus interface. No C++ standard library.
#pragma once

#include "platform/km/io.h"

// {496B8280-6F25-11D0-BEAF-08002BE2092F}
inline constexpr GUID GUID_BUS_INTERFACE_STANDARD = {
    0x496B8280, 0x6F25, 0x11D0, {0xBE, 0xAF, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};

using PHYSICAL_ADDRESS = LARGE_INTEGER;
using PPHYSICAL_ADDRESS = LARGE_INTEGER*;

// Declared without a body: code that includes this header can hold and pass a pointer to it but
// cannot read or fill its fields.
struct DEVICE_DESCRIPTION;
using PDEVICE_DESCRIPTION = DEVICE_DESCRIPTION*;
struct SCATTER_GATHER_LIST;
using PSCATTER_GATHER_LIST = SCATTER_GATHER_LIST*;

// The return type of a PDRIVER_CONTROL routine, which AllocateAdapterChannel hands its
// ExecutionRoutine; the values start at 1 and are spelled out so that they compare equal to those
// in code built against the platform headers.
enum IO_ALLOCATION_ACTION { KeepObject = 1, DeallocateObject = 2, DeallocateObjectKeepRegisters = 3 };

using PDRIVER_CONTROL = IO_ALLOCATION_ACTION (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID MapRegisterBase,
                                                 PVOID Context);
using PDRIVER_LIST_CONTROL = void (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PSCATTER_GATHER_LIST ScatterGather,
                                      PVOID Context);

// Forward declaration: DMA_ADAPTER must point at the table, and the table's member types take
// PDMA_ADAPTER, so one of the two is declared before the other is complete.
struct DMA_OPERATIONS;

// Every operation is reached through DmaOperations and takes the adapter itself as its first
// argument, so a caller needs only this pointer.
struct DMA_ADAPTER {
    // Version precedes Size here, the reverse of BUS_INTERFACE_STANDARD; the two headers are not
    // interchangeable.
    USHORT Version;
    USHORT Size;
    DMA_OPERATIONS* DmaOperations;
};
using PDMA_ADAPTER = DMA_ADAPTER*;

using PPUT_DMA_ADAPTER = void (*)(PDMA_ADAPTER DmaAdapter);
using PALLOCATE_COMMON_BUFFER = PVOID (*)(PDMA_ADAPTER DmaAdapter, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress,
                                          BOOLEAN CacheEnabled);
using PFREE_COMMON_BUFFER = void (*)(PDMA_ADAPTER DmaAdapter, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                                     PVOID VirtualAddress, BOOLEAN CacheEnabled);
using PALLOCATE_ADAPTER_CHANNEL = NTSTATUS (*)(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject,
                                               ULONG NumberOfMapRegisters, PDRIVER_CONTROL ExecutionRoutine,
                                               PVOID Context);
using PFLUSH_ADAPTER_BUFFERS = BOOLEAN (*)(PDMA_ADAPTER DmaAdapter, PMDL Mdl, PVOID MapRegisterBase,
                                           PVOID CurrentVa, ULONG Length, BOOLEAN WriteToDevice);
using PFREE_ADAPTER_CHANNEL = void (*)(PDMA_ADAPTER DmaAdapter);
using PFREE_MAP_REGISTERS = void (*)(PDMA_ADAPTER DmaAdapter, PVOID MapRegisterBase, ULONG NumberOfMapRegisters);
using PMAP_TRANSFER = PHYSICAL_ADDRESS (*)(PDMA_ADAPTER DmaAdapter, PMDL Mdl, PVOID MapRegisterBase, PVOID CurrentVa,
                                           PULONG Length, BOOLEAN WriteToDevice);
using PGET_DMA_ALIGNMENT = ULONG (*)(PDMA_ADAPTER DmaAdapter);
using PREAD_DMA_COUNTER = ULONG (*)(PDMA_ADAPTER DmaAdapter);
using PGET_SCATTER_GATHER_LIST = NTSTATUS (*)(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject, PMDL Mdl,
                                              PVOID CurrentVa, ULONG Length, PDRIVER_LIST_CONTROL ExecutionRoutine,
                                              PVOID Context, BOOLEAN WriteToDevice);
using PPUT_SCATTER_GATHER_LIST = void (*)(PDMA_ADAPTER DmaAdapter, PSCATTER_GATHER_LIST ScatterGather,
                                          BOOLEAN WriteToDevice);
using PCALCULATE_SCATTER_GATHER_LIST_SIZE = NTSTATUS (*)(PDMA_ADAPTER DmaAdapter, PMDL Mdl, PVOID CurrentVa,
                                                         ULONG Length, PULONG ScatterGatherListSize,
                                                         PULONG NumberOfMapRegisters);
using PBUILD_SCATTER_GATHER_LIST = NTSTATUS (*)(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject, PMDL Mdl,
                                                PVOID CurrentVa, ULONG Length, PDRIVER_LIST_CONTROL ExecutionRoutine,
                                                PVOID Context, BOOLEAN WriteToDevice, PVOID ScatterGatherBuffer,
                                                ULONG ScatterGatherLength);
using PBUILD_MDL_FROM_SCATTER_GATHER_LIST = NTSTATUS (*)(PDMA_ADAPTER DmaAdapter, PSCATTER_GATHER_LIST ScatterGather,
                                                         PMDL OriginalMdl, PMDL* TargetMdl);

// Member order is the layout: these sixteen are the leading part every version of the table has,
// so any further member goes after BuildMdlFromScatterGatherList, never between.
struct DMA_OPERATIONS {
    ULONG Size;
    PPUT_DMA_ADAPTER PutDmaAdapter;
    PALLOCATE_COMMON_BUFFER AllocateCommonBuffer;
    PFREE_COMMON_BUFFER FreeCommonBuffer;
    PALLOCATE_ADAPTER_CHANNEL AllocateAdapterChannel;
    PFLUSH_ADAPTER_BUFFERS FlushAdapterBuffers;
    PFREE_ADAPTER_CHANNEL FreeAdapterChannel;
    PFREE_MAP_REGISTERS FreeMapRegisters;
    PMAP_TRANSFER MapTransfer;
    PGET_DMA_ALIGNMENT GetDmaAlignment;
    PREAD_DMA_COUNTER ReadDmaCounter;
    // Calls ExecutionRoutine with the list it built for the MDL range; PutScatterGatherList gives
    // that list back with the same WriteToDevice value.
    PGET_SCATTER_GATHER_LIST GetScatterGatherList;
    PPUT_SCATTER_GATHER_LIST PutScatterGatherList;
    // The member name drops the type's SIZE suffix; through its two out parameters it reports the
    // buffer bytes and map registers that a list for the same MDL range needs.
    PCALCULATE_SCATTER_GATHER_LIST_SIZE CalculateScatterGatherList;
    // Unlike GetScatterGatherList it builds into the caller's ScatterGatherBuffer, whose length
    // the size call above can supply.
    PBUILD_SCATTER_GATHER_LIST BuildScatterGatherList;
    PBUILD_MDL_FROM_SCATTER_GATHER_LIST BuildMdlFromScatterGatherList;
};
using PDMA_OPERATIONS = DMA_OPERATIONS*;

using PTRANSLATE_BUS_ADDRESS = BOOLEAN (*)(PVOID Context, PHYSICAL_ADDRESS BusAddress, ULONG Length,
                                           PULONG AddressSpace, PPHYSICAL_ADDRESS TranslatedAddress);
using PGET_DMA_ADAPTER = PDMA_ADAPTER (*)(PVOID Context, PDEVICE_DESCRIPTION DeviceDescriptor,
                                          PULONG NumberOfMapRegisters);
using PGET_SET_DEVICE_DATA = ULONG (*)(PVOID Context, ULONG DataType, PVOID Buffer, ULONG Offset, ULONG Length);

// The interface a bus driver fills in when asked for GUID_BUS_INTERFACE_STANDARD; each function
// member takes Context as its first argument, so a caller passes back the Context it received.
struct BUS_INTERFACE_STANDARD {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PTRANSLATE_BUS_ADDRESS TranslateBusAddress;
    // Returns the adapter whose DmaOperations table the caller then uses, and writes a register
    // count through NumberOfMapRegisters.
    PGET_DMA_ADAPTER GetDmaAdapter;
    // Set and get share one signature type; SetBusData comes first in the layout, so the order of
    // these two must not be swapped.
    PGET_SET_DEVICE_DATA SetBusData;
    PGET_SET_DEVICE_DATA GetBusData;
};
using PBUS_INTERFACE_STANDARD = BUS_INTERFACE_STANDARD*;
