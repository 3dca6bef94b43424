// The settings program's side of a sample-rate change: a user process of the
// machine that announces it to the endpoint driver through the device access
// layer. In a file of its own because the Win32 model's COM declarations and
// the port-class model's cannot meet in one translation unit.
#pragma once

#include <cstdint>
#include <memory>

namespace km {
class Kernel;
}

class SettingsProgram {
  public:
    explicit SettingsProgram(km::Kernel& kernel);
    ~SettingsProgram();  // the process ends: its handles close

    void RateAboutToChange(uint32_t newRate, uint32_t oldRate);  // (1,15)
    void RateChanged(uint32_t newRate);                          // (1,16)

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
