// Interface enumeration: SetupAPI's device information sets and the
// configuration manager's interface lists, over the machine's present
// interfaces. Without a machine every list is empty.
#include <cstring>

#include "platform/um/runtime.h"

using um::CurrentProcess;

namespace {
// Asks the current process's link for the present interfaces of one class, or of every class when
// classGuid is null. With no link the result is an empty vector, so every enumeration below then
// finds nothing.
std::vector<um::InterfaceRecord> Present(const GUID* classGuid)
{
    um::Link* link = CurrentProcess().link;
    return link != nullptr ? link->Interfaces(classGuid) : std::vector<um::InterfaceRecord>{};
}

// Bytes of the detail structure that come before DevicePath. The size a caller must supply is this
// plus the path plus its terminating null.
constexpr DWORD kDetailFixedSize = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
}  // namespace

// Only interface enumeration is accepted: DIGCF_DEVICEINTERFACE must be set, Enumerator must be
// null, and a class GUID is needed unless DIGCF_ALLCLASSES is set. The records are copied into the
// set at this call, so an interface that arrives later shows up only in a set made afterwards.
HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND, DWORD Flags)
{
    // Only interface lists are modelled; device setup classes are not.
    if (!(Flags & DIGCF_DEVICEINTERFACE) || (ClassGuid == nullptr && !(Flags & DIGCF_ALLCLASSES)) ||
        Enumerator != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto list = std::make_shared<um::InterfaceList>();
    // Every listed interface is present: the machine lists enabled ones only.
    list->records = Present((Flags & DIGCF_ALLCLASSES) ? nullptr : ClassGuid);
    // The set lives in the process's handle table until SetupDiDestroyDeviceInfoList removes it.
    return CurrentProcess().Insert(list);
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    auto list = CurrentProcess().FindAs<um::InterfaceList>(DeviceInfoSet);
    if (!list) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (DeviceInfoData != nullptr || InterfaceClassGuid == nullptr || DeviceInterfaceData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // MemberIndex counts only the records of the requested class, while Reserved stores the
    // record's position in the whole set plus one, so a zero marks data this function never
    // filled. Example: with records of classes A, B, A, a request for A with MemberIndex 1 lands
    // on the third record, and Reserved becomes 3.
    DWORD seen = 0;
    for (size_t i = 0; i < list->records.size(); ++i) {
        if (!IsEqualGUID(list->records[i].classGuid, *InterfaceClassGuid)) continue;
        if (seen++ != MemberIndex) continue;
        DeviceInterfaceData->InterfaceClassGuid = list->records[i].classGuid;
        DeviceInterfaceData->Flags = SPINT_ACTIVE;
        DeviceInterfaceData->Reserved = i + 1;
        return TRUE;
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData)
{
    auto list = CurrentProcess().FindAs<um::InterfaceList>(DeviceInfoSet);
    if (!list) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Reserved must be a one-based index into this set's records, as SetupDiEnumDeviceInterfaces
    // wrote it. Zero, or a value past the end, is refused before any indexing.
    if (DeviceInterfaceData == nullptr || DeviceInterfaceData->Reserved == 0 ||
        DeviceInterfaceData->Reserved > list->records.size() || DeviceInfoData != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string& path = list->records[DeviceInterfaceData->Reserved - 1].path;
    // Example: a 10-character path needs kDetailFixedSize + 11 bytes. RequiredSize is written
    // before any buffer check, so a size query that fails still reports it.
    const DWORD required = kDetailFixedSize + static_cast<DWORD>(path.size()) + 1;
    if (RequiredSize) *RequiredSize = required;
    if (DeviceInterfaceDetailData == nullptr) {
        // A null buffer with size zero is the size query and fails with ERROR_INSUFFICIENT_BUFFER.
        // A null buffer with a nonzero size is a parameter error.
        SetLastError(DeviceInterfaceDetailDataSize == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // cbSize must hold the fixed structure size, not the length of the whole buffer;
    // DeviceInterfaceDetailDataSize carries that length.
    if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (DeviceInterfaceDetailDataSize < required) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Copies the path together with its terminating null.
    std::memcpy(DeviceInterfaceDetailData->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    auto& process = CurrentProcess();
    // Only a handle that resolves to an interface set is removed. Any other kind of handle fails
    // as invalid and stays in the table.
    if (!process.FindAs<um::InterfaceList>(DeviceInfoSet)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    process.Remove(DeviceInfoSet);
    return TRUE;
}

namespace {
// The list as consecutive null-terminated paths and one more null.
std::string MultiString(LPGUID classGuid, ULONG flags)
{
    std::string text;
    // Disabled interfaces are not kept apart from absent ones; both flags list the present ones.
    (void)flags;
    // Example: the paths "a" and "b" give a\0b\0\0, which is 5 bytes. With no interfaces the text
    // is one null, length 1.
    for (auto& record : Present(classGuid)) {
        text += record.path;
        text += '\0';
    }
    text += '\0';
    return text;
}
}  // namespace

CONFIGRET CM_Get_Device_Interface_List_Size_ExA(PULONG pulLen, LPGUID InterfaceClassGuid, DEVINSTID_A pDeviceID,
                                                ULONG ulFlags, HMACHINE)
{
    // pulLen is checked before it is written. It is zeroed before the device-ID check, so a
    // refused call leaves 0 behind.
    if (pulLen == nullptr || InterfaceClassGuid == nullptr) return CR_INVALID_POINTER;
    *pulLen = 0;
    if (pDeviceID != nullptr) return CR_INVALID_DATA;
    *pulLen = static_cast<ULONG>(MultiString(InterfaceClassGuid, ulFlags).size());
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_Interface_List_ExA(LPGUID InterfaceClassGuid, DEVINSTID_A pDeviceID, PZZSTR Buffer,
                                           ULONG BufferLen, ULONG ulFlags, HMACHINE)
{
    if (Buffer == nullptr || InterfaceClassGuid == nullptr) return CR_INVALID_POINTER;
    if (pDeviceID != nullptr) return CR_INVALID_DATA;
    std::string list = MultiString(InterfaceClassGuid, ulFlags);
    // A buffer shorter than the whole list receives at most an empty first string, so a partial
    // list is never copied. The list is rebuilt on every call, so it can differ from the one that
    // was sized earlier.
    if (BufferLen < list.size()) {
        if (BufferLen > 0) Buffer[0] = '\0';
        return CR_BUFFER_SMALL;
    }
    // Copies exactly list.size() bytes, the final null included.
    std::memcpy(Buffer, list.data(), list.size());
    return CR_SUCCESS;
}
