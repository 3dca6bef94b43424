// Who a modelled process runs as, security descriptors from SDDL text and
// the access check a pipe makes when a client opens it. Only what the pipes
// need: a DACL of allow and deny entries for read and write, matched against
// the SIDs of the client's token in order, as Windows' access check does.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/um/pipes.h"

namespace um {
namespace {

// These well-known SIDs are what TokenSids reports and what the SDDL aliases below resolve to.
constexpr char kEveryone[] = "S-1-1-0";
constexpr char kAuthenticatedUsers[] = "S-1-5-11";
constexpr char kInteractive[] = "S-1-5-4";
constexpr char kAdministrators[] = "S-1-5-32-544";
constexpr char kAnonymous[] = "S-1-5-7";

// The descriptor ConvertStringSecurityDescriptorToSecurityDescriptorA hands
// out: one LocalAlloc block, recognised by its tag.
constexpr char kTag[8] = {'N', 'D', 'S', 'D', 'A', 'C', 'L', '1'};
// SidOf rejects SID text of this length or more, so every stored SID fits together with its
// terminating zero.
constexpr size_t kSidChars = 96;

// Each field is one byte, holding 0 or 1 from the parsed PipeAce.
struct StoredAce {
    uint8_t deny;
    uint8_t read;
    uint8_t write;
    char sid[kSidChars];
};

// The header is followed by count entries. The block is allocated for count entries, with at least
// one, so aces[i] stays inside it for every i below count.
struct StoredDescriptor {
    char tag[8];
    uint32_t count;
    StoredAce aces[1];
};

// A two-letter alias resolves to its SID. Any other text must be "S-1-" followed by digit groups
// separated by single dashes and ending on a digit. For example, "S-1-5-32-544" passes, while
// "S-1-" and "S-1-5--2" give an empty string, which means invalid.
std::string SidOf(const std::string& text)
{
    static const std::pair<const char*, const char*> kAliases[] = {
        {"SY", kSystemSid},          {"BA", kAdministrators}, {"IU", kInteractive}, {"WD", kEveryone},
        {"AU", kAuthenticatedUsers}, {"AN", kAnonymous},      {"NU", "S-1-5-2"},    {"BU", "S-1-5-32-545"}};
    for (auto& [alias, sid] : kAliases) {
        if (text == alias) return sid;
    }
    if (text.rfind("S-1-", 0) != 0 || text.size() >= kSidChars) return {};
    // "S-1-" then numbers separated by single dashes.
    bool digit = false;
    for (size_t i = 4; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            digit = true;
        } else if (text[i] == '-' && digit) {
            digit = false;
        } else {
            return {};
        }
    }
    return digit ? text : std::string();
}

// Rights as read and write of a pipe's data.
bool ParseRights(const std::string& text, bool* read, bool* write)
{
    // The hex form is "0x" with one to eight hex digits. Either of the two full-access bit
    // patterns grants both read and write. For example, "0x120089" sets bit 0x1, so it gives read
    // without write.
    if (text.empty()) return false;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        if (text.size() > 10 || text.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos) return false;
        const uint32_t mask = static_cast<uint32_t>(std::stoul(text.substr(2), nullptr, 16));
        const bool all = (mask & 0x10000000u) != 0 || (mask & 0x1F01FFu) == 0x1F01FFu;
        *read = all || (mask & (GENERIC_READ | 0x1u)) != 0;    // FILE_READ_DATA
        *write = all || (mask & (GENERIC_WRITE | 0x2u)) != 0;  // FILE_WRITE_DATA
        return true;
    }
    // The letter form uses two-letter pairs. GA and FA grant both rights, GR and FR grant read,
    // and GW and FW grant write. The other listed pairs are accepted but grant nothing, and any
    // unknown pair fails the whole ACE. For example, "GRGW" grants read and write.
    if (text.size() % 2 != 0) return false;
    *read = *write = false;
    for (size_t i = 0; i < text.size(); i += 2) {
        const std::string right = text.substr(i, 2);
        if (right == "GA" || right == "FA") {
            *read = *write = true;
        } else if (right == "GR" || right == "FR") {
            *read = true;
        } else if (right == "GW" || right == "FW") {
            *write = true;
        } else if (right != "GX" && right != "FX" && right != "RC" && right != "SD" && right != "WD" && right != "WO") {
            return false;
        }
    }
    return true;
}

// "(type;flags;rights;object;inherited object;sid)"
bool ParseAce(const std::string& text, PipeAce* ace)
{
    // Splitting keeps empty fields, so "A;;GR;;;WD" yields six fields.
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t semicolon = text.find(';', start);
        fields.push_back(text.substr(start, semicolon == std::string::npos ? std::string::npos : semicolon - start));
        if (semicolon == std::string::npos) break;
        start = semicolon + 1;
    }
    // Only allow and deny types are taken, and the object GUID fields must be empty. The flags
    // field is not checked and is not kept.
    if (fields.size() != 6 || (fields[0] != "A" && fields[0] != "D") || !fields[3].empty() || !fields[4].empty()) {
        return false;
    }
    ace->deny = fields[0] == "D";
    ace->sid = SidOf(fields[5]);
    return !ace->sid.empty() && ParseRights(fields[2], &ace->read, &ace->write);
}

// The DACL part of an SDDL string; owner, group and SACL are skipped.
bool ParseSddl(const std::string& text, bool* hasDacl, std::vector<PipeAce>* aces)
{
    *hasDacl = false;
    // Each part is a letter followed by ':'. The loop fails on text that does not start a part
    // this way.
    size_t at = 0;
    while (at < text.size()) {
        if (at + 1 >= text.size() || text[at + 1] != ':') return false;
        const char part = text[at];
        at += 2;
        if (part == 'O' || part == 'G') {
            // The owner or group SID runs up to the next "X:" pair. The end > at test stops the
            // SID's own first character from being read as a tag. The SID or alias must be valid,
            // but it is not stored.
            size_t end = at;
            while (end < text.size() && !(end + 1 < text.size() && text[end + 1] == ':' && end > at)) ++end;
            if (SidOf(text.substr(at, end - at)).empty()) return false;
            at = end;
            continue;
        }
        if (part != 'D' && part != 'S') return false;
        while (at < text.size() && text[at] != '(' && !(at + 1 < text.size() && text[at + 1] == ':')) {
            if (std::strchr("PAIR", text[at]) == nullptr) return false;  // P, AI, AR
            ++at;
        }
        // "D:" with no ACEs still counts as a DACL. That empty list then denies every requested
        // right in AccessAllowed, unlike a missing DACL.
        if (part == 'D') *hasDacl = true;
        while (at < text.size() && text[at] == '(') {
            const size_t close = text.find(')', at);
            if (close == std::string::npos) return false;
            PipeAce ace;
            if (!ParseAce(text.substr(at + 1, close - at - 1), &ace)) return false;
            // SACL entries are parsed and must be valid, but they are dropped.
            if (part == 'D') aces->push_back(ace);
            at = close + 1;
        }
    }
    return true;
}

}  // namespace

// The identity is copied under the lock and the list is built afterwards. Everyone and
// Authenticated Users are always present, and the system SID also gains Administrators.
std::vector<std::string> TokenSids(Process& process)
{
    UserIdentity user;
    {
        std::lock_guard lock(process.mutex);
        user = process.user;
    }
    std::vector<std::string> sids = {user.sid, kEveryone, kAuthenticatedUsers};
    if (user.interactive) sids.push_back(kInteractive);
    if (user.administrator || user.sid == kSystemSid) sids.push_back(kAdministrators);
    return sids;
}

void SetProcessUser(Process& process, const UserIdentity& user)
{
    std::lock_guard lock(process.mutex);
    process.user = user;
}

// The system, administrators and the creator get read and write. Everyone and anonymous get read
// only.
std::vector<PipeAce> DefaultPipeDacl(const std::string& creator)
{
    return {{false, true, true, kSystemSid},
            {false, true, true, kAdministrators},
            {false, true, true, creator},
            {false, true, false, kEveryone},
            {false, true, false, kAnonymous}};
}

// Only blocks that carry kTag are read. On any other pointer it returns false and leaves aces
// untouched.
bool ReadSecurityDescriptor(const void* descriptor, std::vector<PipeAce>* aces)
{
    const auto* stored = static_cast<const StoredDescriptor*>(descriptor);
    if (stored == nullptr || std::memcmp(stored->tag, kTag, sizeof kTag) != 0) return false;
    aces->clear();
    for (uint32_t i = 0; i < stored->count; ++i) {
        const StoredAce& ace = stored->aces[i];
        aces->push_back({ace.deny != 0, ace.read != 0, ace.write != 0, std::string(ace.sid)});
    }
    return true;
}

// ACEs are applied in order, and only those whose SID is in the token count. A matching deny on a
// right that is still needed fails at once. A matching allow removes rights from what is still
// needed. The walk stops once nothing is needed, so a later deny has no effect. For example,
// [allow Everyone read, deny user write] passes a read request but fails read plus write. A
// request for neither right passes.
bool AccessAllowed(const std::vector<PipeAce>& dacl, const std::vector<std::string>& sids, bool read, bool write)
{
    bool needRead = read;
    bool needWrite = write;
    for (const PipeAce& ace : dacl) {
        if (!needRead && !needWrite) break;
        bool matches = false;
        for (const std::string& sid : sids) matches = matches || sid == ace.sid;
        if (!matches) continue;
        if (ace.deny && ((needRead && ace.read) || (needWrite && ace.write))) return false;
        if (!ace.deny) {
            needRead = needRead && !ace.read;
            needWrite = needWrite && !ace.write;
        }
    }
    return !needRead && !needWrite;
}

}  // namespace um

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR StringSecurityDescriptor, DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize)
{
    // The output is cleared first, so every failure leaves a null descriptor.
    if (SecurityDescriptor != nullptr) *SecurityDescriptor = nullptr;
    if (StringSecurityDescriptor == nullptr || SecurityDescriptor == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (StringSDRevision != SDDL_REVISION_1) {
        SetLastError(ERROR_UNKNOWN_REVISION);
        return FALSE;
    }
    bool hasDacl = false;
    std::vector<um::PipeAce> aces;
    if (!um::ParseSddl(StringSecurityDescriptor, &hasDacl, &aces)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Without a DACL (a null DACL) everyone has full access.
    if (!hasDacl) aces.push_back({false, true, true, um::kEveryone});
    // At least one entry is allocated even when an empty DACL gives a count of zero.
    const size_t size = offsetof(um::StoredDescriptor, aces) + std::max<size_t>(aces.size(), 1) * sizeof(um::StoredAce);
    auto* stored = static_cast<um::StoredDescriptor*>(LocalAlloc(LPTR, size));
    if (stored == nullptr) return FALSE;
    std::memcpy(stored->tag, um::kTag, sizeof um::kTag);
    stored->count = static_cast<uint32_t>(aces.size());
    for (size_t i = 0; i < aces.size(); ++i) {
        stored->aces[i].deny = aces[i].deny;
        stored->aces[i].read = aces[i].read;
        stored->aces[i].write = aces[i].write;
        // The copy includes the terminating zero. It fits because SidOf caps parsed SIDs below
        // kSidChars.
        std::memcpy(stored->aces[i].sid, aces[i].sid.c_str(), aces[i].sid.size() + 1);
    }
    *SecurityDescriptor = stored;
    if (SecurityDescriptorSize != nullptr) *SecurityDescriptorSize = static_cast<ULONG>(size);
    return TRUE;
}
