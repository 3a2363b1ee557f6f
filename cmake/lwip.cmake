# lwIP, compiled from Debian's lwip source package (fetched by scripts/setup
# into .cache/lwip) with the capture engine's own options in src/tunnel:
# lwipopts.h, arch/cc.h, lwip_hooks.h and lwip_sys.c.
#
#   brivola_lwip: the static library; links nothing else in, the engine
#   provides the hook functions named in lwipopts.h.

if(TARGET brivola_lwip)
  return()
endif()

set(BRIVOLA_LWIP_DIR "${CMAKE_SOURCE_DIR}/.cache/lwip" CACHE PATH
  "Directory of the unpacked lwIP 2.1 sources (Debian's lwip source package)")

if(NOT EXISTS "${BRIVOLA_LWIP_DIR}/src/core/tcp.c" OR NOT EXISTS "${BRIVOLA_LWIP_DIR}/src/Filelists.cmake")
  message(FATAL_ERROR
    "lwIP sources not found in ${BRIVOLA_LWIP_DIR}. Run scripts/setup (as root) once: "
    "it fetches Debian's lwip source package there. Or point -DBRIVOLA_LWIP_DIR at an "
    "unpacked lwIP 2.1 source tree.")
endif()

set(LWIP_DIR "${BRIVOLA_LWIP_DIR}")
include("${BRIVOLA_LWIP_DIR}/src/Filelists.cmake")
if(NOT LWIP_VERSION_MAJOR STREQUAL "2" OR NOT LWIP_VERSION_MINOR STREQUAL "1")
  message(FATAL_ERROR "${BRIVOLA_LWIP_DIR} holds lwIP ${LWIP_VERSION_STRING}; the engine needs lwIP 2.1")
endif()

add_library(brivola_lwip STATIC
  ${lwipcore_SRCS} ${lwipcore4_SRCS} ${lwipcore6_SRCS}
  ${CMAKE_SOURCE_DIR}/src/tunnel/lwip_sys.c)
target_include_directories(brivola_lwip SYSTEM PUBLIC
  ${CMAKE_SOURCE_DIR}/src/tunnel
  ${BRIVOLA_LWIP_DIR}/src/include)
# Someone else's code: its warnings are not ours to fix.
set_source_files_properties(${lwipcore_SRCS} ${lwipcore4_SRCS} ${lwipcore6_SRCS}
  PROPERTIES COMPILE_OPTIONS "-w")
set_property(TARGET brivola_lwip PROPERTY C_STANDARD 99)
