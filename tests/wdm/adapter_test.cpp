// The adapter: start and endpoint installation, the driver's own device
// interface and the format-change notification, stop, removal and power.
#include <algorithm>

#include "shared/control_request.h"
#include "shared/guids.h"
#include "tests/wdm/wdm_fixture.h"

namespace wdmtest {
namespace {

using Subdevices = std::vector<std::u16string>;

TEST_F(WdmFixture, StartInstallsBothEndpointsLinkedAndEnablesTheOwnInterface)
{
    Plug();
    EXPECT_EQ(pcm::SubdeviceNames(Fdo()),
              (Subdevices{u"TopologyMic1", u"WaveMic1", u"TopologySpeaker1", u"WaveSpeaker1"}));
    EXPECT_EQ(pcm::PhysicalConnections(Fdo()),
              (std::vector<std::string>{"TopologyMic1:1->WaveMic1:0", "WaveSpeaker1:1->TopologySpeaker1:0"}));
    EXPECT_EQ(machine.Kernel().DeviceInterfaces(&nodral::kEndpointInterfaceGuid).size(), 1u);
    EXPECT_EQ(machine.Kernel().DeviceInterfaces(&KSCATEGORY_AUDIO).size(), 4u);
    // The interface was obtained; the endpoint-index word is 0 after installation.
    const nodral::ControlInterface& control = nodral::wdm::AreaOf(Fdo())->control;
    EXPECT_NE(control.messageDispatch, nullptr);
    EXPECT_EQ(control.instanceNumber, 0u);
    EXPECT_EQ(control.notWritten48, 0u);
    EXPECT_NE(machine.DebugText().find("[NODRAL25][WaveRT Built version - "), std::string::npos);
}

}  // namespace
}  // namespace wdmtest
