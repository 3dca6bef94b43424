# Cross build for 64-bit Windows with Debian's mingw-w64 toolchain.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(NODRAL_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NODRAL_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${NODRAL_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${NODRAL_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${NODRAL_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(NODRAL_CONFIG windows CACHE STRING "" FORCE)
# Kernel headers live in the ddk folder of the mingw-w64 include tree.
set(NODRAL_MINGW_DDK_INCLUDE /usr/share/mingw-w64/include/ddk)
