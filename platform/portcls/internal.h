// Shared between the port-class model's files; model side only.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/portcls/model.h"

namespace pcm {

class Port;

struct Subdevice {
    std::u16string name;
    Port* port;
};

struct Connection {
    Port* from;
    ULONG fromPin;
    Port* to;
    ULONG toPin;
};

// Kept behind the first pointer of the PortCls-reserved part of the extension.
struct DeviceContext {
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PCPFNSTARTDEVICE_PTR start = nullptr;
    std::mutex mutex;
    std::vector<Subdevice> subdevices;
    std::vector<Connection> connections;
    IAdapterPowerManagement* power = nullptr;
    DEVICE_POWER_STATE deviceState = PowerDeviceD0;
};

PPORT NewPort(bool wave);
Port* PortFromUnknown(PUNKNOWN unknown);
void SetAudioInterface(DeviceContext* context, const std::u16string& name, bool enable);
// Drops a subdevice's registration: the port lets its miniport go.
void ReleaseSubdevice(Subdevice subdevice);

}  // namespace pcm
