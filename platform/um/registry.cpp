// Registry reads over the machine's registry: HKEY_LOCAL_MACHINE and
// HKEY_CURRENT_USER, opened keys as handles, values in the documented sizes
// (ERROR_MORE_DATA with the size needed when the buffer is short).
#include <cstring>

#include "platform/um/runtime.h"

using um::CurrentProcess;

namespace {
// RootPath maps the two predefined roots to "HKLM" and "HKCU". Any other value must be a handle in
// the current process's table that holds a RegistryKey, and then the key's stored full path is
// used. Otherwise it returns false, which callers report as ERROR_INVALID_HANDLE.
bool RootPath(HKEY key, std::string* path)
{
    if (key == HKEY_LOCAL_MACHINE) {
        *path = "HKLM";
        return true;
    }
    if (key == HKEY_CURRENT_USER) {
        *path = "HKCU";
        return true;
    }
    auto opened = CurrentProcess().FindAs<um::RegistryKey>(reinterpret_cast<HANDLE>(key));
    if (!opened) return false;
    *path = opened->path;
    return true;
}

std::string Narrow(const std::u16string& text)
{
    std::string narrow;
    for (char16_t c : text) narrow += c < 0x80 ? static_cast<char>(c) : '?';
    return narrow;
}

std::u16string Wide(const char* text)
{
    std::u16string wide;
    // Each byte is widened on its own, so bytes above 0x7F keep their numeric value. A null
    // pointer gives an empty string.
    for (; text != nullptr && *text; ++text) wide += static_cast<char16_t>(static_cast<unsigned char>(*text));
    return wide;
}

std::u16string WideZ(const WCHAR* text)
{
    std::u16string wide;
    for (; text != nullptr && *text; ++text) wide += *text;
    return wide;
}

// The output is cleared before any check can fail, so a caller never sees a stale handle. The full
// path is the root, then a backslash, then the subkey. Without a machine link every key counts as
// missing. Each successful open inserts a new RegistryKey object, so opening the same path twice
// gives two handles that must each be closed.
LSTATUS Open(HKEY hKey, const std::string& subKey, PHKEY phkResult)
{
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::string path;
    if (!RootPath(hKey, &path)) return ERROR_INVALID_HANDLE;
    if (!subKey.empty()) path += "\\" + subKey;
    auto& process = CurrentProcess();
    if (process.link == nullptr || !process.link->KeyExists(path)) return ERROR_FILE_NOT_FOUND;
    auto key = std::make_shared<um::RegistryKey>();
    key->path = path;
    *phkResult = reinterpret_cast<HKEY>(process.Insert(key));
    return ERROR_SUCCESS;
}

// The ansi flag is used only by RegQueryValueExA. Together with lpData and lpcbData it sets both
// the reported size and what is copied.
LSTATUS Query(HKEY hKey, const std::u16string& name, bool ansi, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    std::string path;
    if (!RootPath(hKey, &path)) return ERROR_INVALID_HANDLE;
    // A data buffer without a size to bound it is refused before the value is read.
    if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
    auto& process = CurrentProcess();
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (process.link == nullptr || !process.link->ReadValue(path, name, &type, &data)) return ERROR_FILE_NOT_FOUND;
    if (ansi && (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ)) {
        // The stored bytes are treated as UTF-16 and an odd trailing byte is dropped. For example,
        // a REG_SZ of u"ab\0" is 6 bytes, becomes 3 units, and narrows to "ab\0", which is 3
        // bytes. So ANSI sizes are half the wide ones.
        std::u16string wide(data.size() / 2, u'\0');
        std::memcpy(wide.data(), data.data(), wide.size() * 2);
        std::string narrow = Narrow(wide);
        data.assign(narrow.begin(), narrow.end());
    }
    if (lpType) *lpType = type;
    // With no size pointer, only the type is reported. With no buffer, only the size is reported.
    // A short buffer gets the needed size and ERROR_MORE_DATA, and nothing is copied.
    if (lpcbData == nullptr) return ERROR_SUCCESS;
    const DWORD size = static_cast<DWORD>(data.size());
    if (lpData == nullptr) {
        *lpcbData = size;
        return ERROR_SUCCESS;
    }
    if (*lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(lpData, data.data(), size);
    *lpcbData = size;
    return ERROR_SUCCESS;
}
}  // namespace

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult)
{
    // A null subkey opens the root itself as a new handle.
    return Open(hKey, lpSubKey != nullptr ? lpSubKey : "", phkResult);
}

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult)
{
    return Open(hKey, Narrow(WideZ(lpSubKey)), phkResult);
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    return Query(hKey, Wide(lpValueName), true, lpType, lpData, lpcbData);
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    return Query(hKey, WideZ(lpValueName), false, lpType, lpData, lpcbData);
}

// The predefined roots are never in the handle table, so closing them succeeds and does nothing.
LSTATUS RegCloseKey(HKEY hKey)
{
    if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CURRENT_USER) return ERROR_SUCCESS;
    auto& process = CurrentProcess();
    // A handle that holds another kind of object is rejected here and stays open.
    if (!process.FindAs<um::RegistryKey>(reinterpret_cast<HANDLE>(hKey))) return ERROR_INVALID_HANDLE;
    process.Remove(reinterpret_cast<HANDLE>(hKey));
    return ERROR_SUCCESS;
}
