// What the command-line programs share about their arguments and the files
// they write: numbers are read whole or refused, and an output file is
// checked before any work, so that a typo costs nothing and is named.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace tool {

// A decimal number in [min, max] that is all of `text`: no sign, no spaces,
// nothing after it, no wrap-around ("-256" is refused, not 2^64 - 256).
inline bool ParseNumber(const char* text, uint64_t min, uint64_t max, uint64_t* value)
{
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < min || parsed > max) return false;
    *value = parsed;
    return true;
}

// A duration in seconds, more than 0 and at most `max`, all of `text`.
inline bool ParseSeconds(const char* text, double max, double* seconds)
{
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+' || *text == ' ') return false;
    char* end = nullptr;
    const double parsed = std::strtod(text, &end);
    if (*end != '\0' || !std::isfinite(parsed) || !(parsed > 0 && parsed <= max)) return false;
    *seconds = parsed;
    return true;
}

// Whether `path` can be written: its folder exists (none is made) and the file
// can be created or opened for writing; an existing file is not changed.
// False with `error` naming the path as given and the reason.
inline bool CheckOutputFile(const std::string& path, std::string* error)
{
    std::error_code ignored;
    const std::filesystem::path file(path);
    const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
    if (path.empty() || file.filename().empty()) {
        *error = "'" + path + "' names no file";
        return false;
    }
    if (!std::filesystem::is_directory(folder, ignored)) {
        *error = path + ": " + (std::filesystem::exists(folder, ignored) ? folder.string() + " is not a folder"
                                                                          : "no folder " + folder.string());
        return false;
    }
    if (std::filesystem::is_directory(file, ignored)) {
        *error = path + ": is a folder";
        return false;
    }
    const bool existed = std::filesystem::exists(file, ignored);
    std::FILE* out = std::fopen(path.c_str(), "ab");
    if (out == nullptr) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::fclose(out);
    if (!existed) std::filesystem::remove(file, ignored);  // made when written
    return true;
}

// Writes `text` to `path`; false with `error` naming the path and the reason.
inline bool WriteTextFile(const std::string& path, const std::string& text, std::string* error)
{
    std::FILE* out = std::fopen(path.c_str(), "wb");
    bool written = out != nullptr && std::fwrite(text.data(), 1, text.size(), out) == text.size();
    const int reason = errno;
    if (out != nullptr && std::fclose(out) != 0) written = false;
    if (!written) *error = path + ": " + std::strerror(out == nullptr ? reason : errno);
    return written;
}

}  // namespace tool
