# The driver's sources, shared by the model and the Windows build.
set(NODRAL_WDM_SOURCES
  adapter.cpp
  descriptors.cpp
  driver_entry.cpp
  kmdf_binding.cpp
  topology_miniport.cpp
  wave_miniport.cpp
  wave_stream.cpp)
