/*
 * Applies an INF's AddReg section to the model registry. The text is split into upper-cased
 * sections, [Strings] supplies %name% substitutions, and each line of the named section becomes a
 * value: REG_SZ stored as UTF-16, or REG_DWORD for flag 0x00010001. String data that names an
 * installed file is replaced by that file's path. Every line is parsed before anything is written,
 * so a bad line leaves the registry untouched. InstallAsioDriver reads the ASIO INF from disk and
 * passes in the module's path for the DLL the INF copies.
 */
#include "sim/package_install.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/km/model.h"

namespace sim {
namespace {

std::string Trim(const std::string& text)
{
    // Carriage returns count as blank, since getline leaves them at the end of CRLF lines; an
    // all-blank line gives an empty string.
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string Upper(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A line without its comment (';' outside quotes), split at commas outside
// quotes; the quotes themselves are dropped.
std::vector<std::string> Fields(const std::string& line)
{
    // Starting with one empty field means an empty line yields one empty field and "a,,b" yields
    // three.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (char c : line) {
        if (c == '"') {
            // A quoted ';' or ',' is kept as text; the quote characters themselves are never kept.
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            break;
        } else if (c == ',' && !quoted) {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    for (std::string& field : fields) field = Trim(field);
    return fields;
}

// Section name (upper case) -> its lines, comments and blank lines dropped.
std::map<std::string, std::vector<std::string>> Sections(const std::string& inf)
{
    std::map<std::string, std::vector<std::string>> sections;
    std::vector<std::string>* current = nullptr;
    std::istringstream in(inf);
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        // Only whole-line comments are dropped here; a trailing comment is cut later by Fields.
        // Lines before the first header are ignored because current is still null.
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[' && line.find(']') != std::string::npos) {
            // The name is upper-cased so lookups ignore case; a repeated header appends to the
            // same section, and text after ']' is ignored.
            current = &sections[Upper(line.substr(1, line.find(']') - 1))];
        } else if (current != nullptr) {
            current->push_back(line);
        }
    }
    return sections;
}

// %name% from the strings; %dirid% (digits) and unknown names stay as they are.
std::string Substitute(const std::string& text, const std::map<std::string, std::string>& strings)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        // A '%' with no closing '%' is copied as a plain character.
        const size_t end = text[at] == '%' ? text.find('%', at + 1) : std::string::npos;
        if (end == std::string::npos) {
            out += text[at++];
            continue;
        }
        const auto found = strings.find(Upper(text.substr(at + 1, end - at - 1)));
        // An unknown name keeps both its '%' signs, and scanning resumes after the closing one,
        // e.g. "%11%\x" stays "%11%\x" when no string is named 11.
        out += found != strings.end() ? found->second : text.substr(at, end - at + 1);
        at = end + 1;
    }
    return out;
}

// Each byte becomes a 16-bit little-endian unit with a zero high byte, e.g. "ab" becomes 61 00 62
// 00 followed by the 00 00 terminator.
std::vector<uint8_t> WideBytes(const std::string& text)
{
    std::vector<uint8_t> bytes;
    for (unsigned char c : text) {
        bytes.push_back(c);
        bytes.push_back(0);
    }
    bytes.insert(bytes.end(), {0, 0});  // the terminating zero is part of a REG_SZ value
    return bytes;
}

}  // namespace

bool ApplyInfAddReg(km::Registry& registry, const std::string& inf, const std::string& section,
                    const std::map<std::string, std::string>& installedFiles, std::string* error)
{
    const auto sections = Sections(inf);
    std::map<std::string, std::string> strings;
    if (auto found = sections.find("STRINGS"); found != sections.end()) {
        for (const std::string& line : found->second) {
            const size_t equals = line.find('=');
            if (equals == std::string::npos) continue;
            const std::vector<std::string> value = Fields(line.substr(equals + 1));
            // Only the first field after '=' is kept, with its quotes dropped; a later duplicate
            // name overwrites an earlier one.
            strings[Upper(Trim(line.substr(0, equals)))] = value.empty() ? "" : value[0];
        }
    }
    const auto found = sections.find(Upper(section));
    if (found == sections.end()) {
        *error = "no section [" + section + "]";
        return false;
    }
    struct Entry {
        std::string key;
        std::u16string name;
        ULONG type;
        std::vector<uint8_t> data;
    };
    std::vector<Entry> entries;
    for (const std::string& line : found->second) {
        std::vector<std::string> fields = Fields(line);
        // Padded to root, subkey, value name, flags and data, so short lines read missing fields
        // as empty.
        fields.resize(std::max<size_t>(fields.size(), 5));
        // Substitution runs after splitting, so a substituted string containing a comma adds no
        // fields.
        for (std::string& field : fields) field = Substitute(field, strings);
        const std::string root = Upper(fields[0]);
        std::string key;
        if (root == "HKLM") {
            key = "HKLM";
        } else if (root == "HKCU") {
            key = "HKCU";
        } else if (root == "HKCR") {
            key = "HKLM\\SOFTWARE\\Classes";
        } else {
            *error = "unknown root in: " + line;
            return false;
        }
        if (!fields[1].empty()) key += "\\" + fields[1];
        // The name is widened char by char; the type stays REG_SZ unless the flags below change
        // it.
        Entry entry{key, std::u16string(fields[2].begin(), fields[2].end()), REG_SZ, {}};
        const std::string flags = Upper(fields[3]);
        if (flags.empty() || flags == "0" || flags == "0X00000000") {
            // Matched after substitution and upper-casing, e.g. data "%11%\Nodral25Asio.dll"
            // becomes the key "%11%\NODRAL25ASIO.DLL".
            const auto file = installedFiles.find(Upper(fields[4]));
            entry.data = WideBytes(file != installedFiles.end() ? file->second : fields[4]);
        } else if (flags == "0X00010001") {
            char* end = nullptr;
            // Base 0 accepts decimal, 0x hex and leading-zero octal; the whole field must be
            // consumed, e.g. "0x10" gives 16.
            const unsigned long value = std::strtoul(fields[4].c_str(), &end, 0);
            if (fields[4].empty() || *end != '\0') {
                *error = "not a number in: " + line;
                return false;
            }
            entry.type = REG_DWORD;
            // Stored little-endian in four bytes: 16 becomes 10 00 00 00, and bits above 32 are
            // dropped.
            for (int i = 0; i < 4; ++i) entry.data.push_back(static_cast<uint8_t>(value >> (8 * i)));
        } else {
            *error = "unsupported flags in: " + line;
            return false;
        }
        entries.push_back(std::move(entry));
    }
    // Written only once every line has parsed, so a failure leaves no partial set of values.
    for (Entry& entry : entries) registry.SetValue(entry.key, entry.name, entry.type, std::move(entry.data));
    return true;
}

bool InstallAsioDriver(km::Registry& registry, const std::string& infPath, const std::string& modulePath,
                       std::string* error)
{
    std::ifstream in(infPath);
    if (!in) {
        *error = "cannot read " + infPath;
        return false;
    }
    std::stringstream text;
    // The whole file is read into memory before parsing.
    text << in.rdbuf();
    // The INF copies the module to the system folder (dirid 11); in the model
    // the built module stays where it is.
    return ApplyInfAddReg(registry, text.str(), "Nodral25Asio.AddReg", {{"%11%\\NODRAL25ASIO.DLL", modulePath}},
                          error);
}

}  // namespace sim
