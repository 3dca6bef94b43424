# The driver's sources, shared by the model and the Windows build.
set(NODRAL_DRV_SOURCES
  asio_client.cpp
  child_device.cpp
  control.cpp
  control_commands.cpp
  descriptor_check.cpp
  dma_adapter.cpp
  driver_entry.cpp
  endpoint_messages.cpp
  event_slots.cpp
  iso_rings.cpp
  notification_queue.cpp
  pnp.cpp
  power.cpp
  settings_store.cpp
  stream_engine.cpp
  usb_requests.cpp)
