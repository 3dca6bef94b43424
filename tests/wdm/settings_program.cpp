/*
 * Sends the rate-change announcements from a user process of the simulated machine. Impl opens a
 * process named "panel" and an in-process link to the kernel, and the destructor ends that
 * process.
 */
#include "tests/wdm/settings_program.h"

#include <optional>

#include "common/device_access.h"
#include "platform/um/in_process_link.h"
#include "platform/um/model.h"

struct SettingsProgram::Impl {
    explicit Impl(km::Kernel& kernel) : link(kernel), process(&um::CreateProcess("panel")) {}
    um::InProcessLink link;
    um::Process* process;
};

SettingsProgram::SettingsProgram(km::Kernel& kernel) : impl_(std::make_unique<Impl>(kernel)) {}

SettingsProgram::~SettingsProgram()
{
    um::EndProcess(*impl_->process);
}

void SettingsProgram::RateAboutToChange(uint32_t newRate, uint32_t oldRate)
{
    // The scope makes the call run inside the panel process, not in the test's own context.
    um::ProcessScope scope(*impl_->process);
    nodral::NotifyRateAboutToChange(newRate, oldRate);
}

void SettingsProgram::RateChanged(uint32_t newRate)
{
    um::ProcessScope scope(*impl_->process);
    nodral::NotifyRateChanged(newRate);
}
