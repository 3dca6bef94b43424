// The installation's registry entries in the model: the AddReg sections of
// the package's INF files, applied to the machine's registry as the setup API
// applies them, so that the model's programs find what a Windows installation
// would have written.
#pragma once

#include <map>
#include <string>

namespace km {
class Registry;
}

namespace sim {

// Applies the AddReg section `section` of the INF text `inf`: its %strings%
// are substituted from the [Strings] section, and a value naming an installed
// file (as the INF writes it, e.g. "%11%\Nodral25Asio.dll") becomes the
// model's path of that file from `installedFiles`. Roots HKLM, HKCU and HKCR
// (HKLM\SOFTWARE\Classes); value types string (flags 0) and DWORD
// (0x00010001). False, with `error` set and nothing written, on a line it
// cannot read.
bool ApplyInfAddReg(km::Registry& registry, const std::string& inf, const std::string& section,
                    const std::map<std::string, std::string>& installedFiles, std::string* error);

// Nodral25Asio.inf's entries, with `modulePath` as the installed driver
// module: the COM class and the ASIO driver list entry hosts read.
bool InstallAsioDriver(km::Registry& registry, const std::string& infPath, const std::string& modulePath,
                       std::string* error);

}  // namespace sim
