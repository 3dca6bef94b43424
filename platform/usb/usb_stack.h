// The USB driver stack as driver code includes it: the model's declarations
// in the model build, the platform's headers in the Windows build. Include
// after platform/kernel.h.
#pragma once

#if defined(NODRAL_MODEL)
#include "platform/usb/urb.h"
#include "platform/usb/usb_descriptors.h"
#include "platform/usb/usb_ioctl.h"
#include "platform/usb/usbd_lib.h"
#else
#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>
#endif
