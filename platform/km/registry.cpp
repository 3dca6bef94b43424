// The machine's registry and the kernel's registry calls.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>

#include "platform/km/internal.h"

namespace km {

// Path used for PLUGPLAY_REGKEY_DRIVER; an instance id "X" gives the Class key followed by "\X".
std::string DriverKeyPath(const std::string& instanceId)
{
    return "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\" + instanceId;
}

// Path used for PLUGPLAY_REGKEY_DEVICE: the instance's Enum key with "Device Parameters" appended.
std::string DeviceKeyPath(const std::string& instanceId)
{
    return "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\" + instanceId + "\\Device Parameters";
}

namespace {
// Upper-cases only a to z; every other code unit passes through, so names compare
// case-insensitively only in ASCII letters.
std::u16string FoldName(const std::u16string& name)
{
    std::u16string folded = name;
    for (auto& c : folded) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    }
    return folded;
}

// Two lowercase digits per byte, high nibble first: byte 0x4B gives "4b".
std::string HexBytes(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

// False on an odd length or a character that is not a hex digit.
bool ParseHex(const std::string& text, std::vector<uint8_t>* bytes)
{
    // Only lowercase digits are accepted, matching what HexBytes writes; an uppercase digit makes
    // the parse fail.
    auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    if (text.size() % 2 != 0) return false;
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]), low = digit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes->push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return true;
}

// Splits at single spaces, keeping empty fields (an empty name is one).
std::vector<std::string> Fields(const std::string& line)
{
    // Starting with one empty field keeps empty fields: "V  1 " splits into "V", "", "1", "" (an
    // empty name and empty data).
    std::vector<std::string> fields(1);
    for (char c : line) {
        if (c == ' ')
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

// Load rejects any file whose first line is not exactly this text.
constexpr const char* kRegistryFileHeader = "nodral registry 2";
}  // namespace

// Upper-cases each byte and strips trailing backslashes, so "a\b\" and "A\B" name the same key; an
// empty path stays empty.
std::string Registry::Normalize(const std::string& path)
{
    std::string normalized;
    for (char c : path) normalized += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    while (!normalized.empty() && normalized.back() == '\\') normalized.pop_back();
    return normalized;
}

// Value names compare case-insensitively; the first spelling is kept.
void Registry::SetValue(const std::string& keyPath, const std::u16string& name, ULONG type, std::vector<uint8_t> data)
{
    std::lock_guard lock(mutex_);
    // The key is created if absent.
    auto& values = keys_[Normalize(keyPath)];
    // The map is ordered by exact spelling, so a case-insensitive match needs a scan of every
    // value in the key.
    for (auto& [existing, value] : values) {
        if (FoldName(existing) == FoldName(name)) {
            // A match keeps its stored name and takes the new type and data.
            value = RegistryValue{type, std::move(data)};
            return;
        }
    }
    values[name] = RegistryValue{type, std::move(data)};
}

// A null value pointer only tests whether the name exists.
bool Registry::GetValue(const std::string& keyPath, const std::u16string& name, RegistryValue* value) const
{
    std::lock_guard lock(mutex_);
    auto key = keys_.find(Normalize(keyPath));
    if (key == keys_.end()) return false;
    for (auto& [existing, stored] : key->second) {
        if (FoldName(existing) == FoldName(name)) {
            if (value) *value = stored;
            return true;
        }
    }
    return false;
}

// False when the key or the name is missing; the key itself stays even when its last value goes.
bool Registry::DeleteValue(const std::string& keyPath, const std::u16string& name)
{
    std::lock_guard lock(mutex_);
    auto key = keys_.find(Normalize(keyPath));
    if (key == keys_.end()) return false;
    for (auto it = key->second.begin(); it != key->second.end(); ++it) {
        if (FoldName(it->first) == FoldName(name)) {
            key->second.erase(it);
            return true;
        }
    }
    return false;
}

bool Registry::KeyExists(const std::string& keyPath) const
{
    std::lock_guard lock(mutex_);
    return keys_.count(Normalize(keyPath)) != 0;
}

void Registry::CreateKey(const std::string& keyPath)
{
    std::lock_guard lock(mutex_);
    // Inserts an empty value map if the key is absent and leaves an existing key untouched.
    keys_[Normalize(keyPath)];
}

// A header line, then one line per key ("K <path as hex>") followed by its
// values ("V <name as hex UTF-16LE> <type> <data as hex>"). Everything but
// the type is hex, so empty names, spaces and any byte survive exactly.
bool Registry::Save(const std::string& file) const
{
    // The lock is held for the whole write, so the file is a consistent snapshot.
    std::lock_guard lock(mutex_);
    std::ofstream out(file, std::ios::trunc);
    if (!out) return false;
    out << kRegistryFileHeader << "\n";
    for (auto& [path, values] : keys_) {
        // Paths are stored normalised, so the file holds the upper-cased form.
        out << "K " << HexBytes(reinterpret_cast<const uint8_t*>(path.data()), path.size()) << "\n";
        for (auto& [name, value] : values) {
            std::vector<uint8_t> nameBytes;
            for (char16_t c : name) {
                // Each UTF-16 unit is written little-endian, low byte first, which Load reverses.
                nameBytes.push_back(static_cast<uint8_t>(c & 0xFF));
                nameBytes.push_back(static_cast<uint8_t>(c >> 8));
            }
            out << "V " << HexBytes(nameBytes.data(), nameBytes.size()) << " " << value.type << " "
                << HexBytes(value.data.data(), value.data.size()) << "\n";
        }
    }
    // Flushing first makes the stream state also reflect failed writes.
    out.flush();
    return static_cast<bool>(out);
}

// All or nothing: a file that is not exactly what Save writes changes nothing.
bool Registry::Load(const std::string& file)
{
    // Parses into a local map and replaces the registry only at the end, under the lock.
    std::ifstream in(file);
    if (!in) return false;
    std::string line;
    if (!std::getline(in, line) || line != kRegistryFileHeader) return false;
    std::map<std::string, std::map<std::u16string, RegistryValue>> loaded;
    std::map<std::u16string, RegistryValue>* current = nullptr;
    std::vector<uint8_t> bytes;
    while (std::getline(in, line)) {
        const std::vector<std::string> fields = Fields(line);
        if (fields.size() == 2 && fields[0] == "K") {
            if (!ParseHex(fields[1], &bytes)) return false;
            current = &loaded[Normalize(std::string(bytes.begin(), bytes.end()))];
        } else if (fields.size() == 4 && fields[0] == "V" && current) {
            // An odd byte count cannot form whole UTF-16 units.
            if (!ParseHex(fields[1], &bytes) || bytes.size() % 2 != 0) return false;
            std::u16string name;
            for (size_t i = 0; i < bytes.size(); i += 2) name += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
            const std::string& type = fields[2];
            // At most ten digits keeps stoull from overflowing, and the range check then rejects
            // values over 32 bits: "4294967296" passes the length check but fails the range check.
            if (type.empty() || type.size() > 10 || type.find_first_not_of("0123456789") != std::string::npos) return false;
            const unsigned long long typeValue = std::stoull(type);
            if (typeValue > 0xFFFFFFFFull) return false;
            RegistryValue value{static_cast<ULONG>(typeValue), {}};
            if (!ParseHex(fields[3], &value.data)) return false;
            (*current)[name] = std::move(value);
        } else {
            return false;
        }
    }
    std::lock_guard lock(mutex_);
    keys_ = std::move(loaded);
    return true;
}

}  // namespace km

using km::Kernel;
namespace rule = km::rule;

namespace {
Kernel::Impl& K()
{
    return Kernel::Current().impl();
}

// Copies the path out under the lock so the caller can use it without holding objectMutex.
bool KeyOf(Kernel::Impl& k, HANDLE handle, std::string* path)
{
    std::lock_guard lock(k.objectMutex);
    auto it = k.kernelKeyHandles.find(handle);
    if (it == k.kernelKeyHandles.end()) return false;
    *path = it->second;
    return true;
}
}  // namespace

// The output handle is cleared first, so every failure leaves it null. An unknown device or key
// type fails without creating anything.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey)
{
    UNREFERENCED_PARAMETER(DesiredAccess);
    auto& k = K();
    k.RequireIrqlAtMost(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey", rule::kPagedCallAtRaisedIrql);
    *DeviceRegKey = nullptr;
    std::string instance = k.InstanceIdOf(DeviceObject);
    if (instance.empty()) return STATUS_INVALID_DEVICE_REQUEST;  // not a PDO the PnP manager knows
    std::string path;
    if (DevInstKeyType == PLUGPLAY_REGKEY_DRIVER) {
        path = km::DriverKeyPath(instance);
    } else if (DevInstKeyType == PLUGPLAY_REGKEY_DEVICE) {
        path = km::DeviceKeyPath(instance);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    // The key is created on opening, so it exists even before any value is written.
    k.registry.CreateKey(path);
    std::lock_guard lock(k.objectMutex);
    // Each handle is a fresh value from a counter stepped by 4.
    HANDLE handle = reinterpret_cast<HANDLE>(k.nextKernelHandle);
    k.nextKernelHandle += 4;
    k.kernelKeyHandles[handle] = path;
    *DeviceRegKey = handle;
    return STATUS_SUCCESS;
}

// Only KeyValuePartialInformation is served. With header size h and a 6-byte value, ResultLength
// is h+6. A Length below h writes nothing; a Length of h writes Type and DataLength (6) and
// returns STATUS_BUFFER_OVERFLOW.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation, ULONG Length,
                         PULONG ResultLength)
{
    auto& k = K();
    k.RequireIrqlAtMost(PASSIVE_LEVEL, "ZwQueryValueKey", rule::kPagedCallAtRaisedIrql);
    std::string path;
    if (!KeyOf(k, KeyHandle, &path)) return STATUS_INVALID_HANDLE;
    if (KeyValueInformationClass != KeyValuePartialInformation) return STATUS_INVALID_INFO_CLASS;
    km::RegistryValue value;
    if (!k.registry.GetValue(path, km::FromUnicodeString(ValueName), &value)) return STATUS_OBJECT_NAME_NOT_FOUND;
    const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    const ULONG needed = header + static_cast<ULONG>(value.data.size());
    *ResultLength = needed;
    // Too small for the fixed part: nothing is written. Too small for the
    // data: the fixed part is written and the call reports the overflow.
    if (Length < header) return STATUS_BUFFER_TOO_SMALL;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(KeyValueInformation);
    info->TitleIndex = 0;
    info->Type = value.type;
    info->DataLength = static_cast<ULONG>(value.data.size());
    if (Length < needed) return STATUS_BUFFER_OVERFLOW;
    if (!value.data.empty()) memcpy(info->Data, value.data.data(), value.data.size());
    return STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize)
{
    UNREFERENCED_PARAMETER(TitleIndex);
    auto& k = K();
    k.RequireIrqlAtMost(PASSIVE_LEVEL, "ZwSetValueKey", rule::kPagedCallAtRaisedIrql);
    std::string path;
    if (!KeyOf(k, KeyHandle, &path)) return STATUS_INVALID_HANDLE;
    auto* bytes = static_cast<const uint8_t*>(Data);
    // Copies DataSize bytes and replaces any value whose name matches case-insensitively.
    k.registry.SetValue(path, km::FromUnicodeString(ValueName), Type, std::vector<uint8_t>(bytes, bytes + DataSize));
    return STATUS_SUCCESS;
}

// Only key handles opened through IoOpenDeviceRegistryKey are known here; any other handle is
// reported and refused.
NTSTATUS ZwClose(HANDLE Handle)
{
    auto& k = K();
    k.RequireIrqlAtMost(PASSIVE_LEVEL, "ZwClose", rule::kPagedCallAtRaisedIrql);
    std::lock_guard lock(k.objectMutex);
    if (k.kernelKeyHandles.erase(Handle) == 0) {
        k.Fail(rule::kObject, "ZwClose of a handle that is not open");
        return STATUS_INVALID_HANDLE;
    }
    return STATUS_SUCCESS;
}
