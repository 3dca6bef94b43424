// Compiled with the kernel options: the USB headers must stand without the
// C++ standard library.
#include "platform/kernel.h"
#include "platform/usb/urb.h"
#include "platform/usb/usb_descriptors.h"
#include "platform/usb/usb_ioctl.h"
#include "platform/usb/usbd_lib.h"
