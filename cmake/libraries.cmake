# The libraries an embedder links: libtilepress.so (soname libtilepress.so.MAJOR, only the
# public API exported) and libtilepress.a, both made of the core's and the frame's objects plus
# the C interface (src/capi). Inside this build the codec's own programs keep linking
# tilepress_core and tilepress_frame.
file(GLOB TILEPRESS_CAPI_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/capi/*.cpp)
set(TILEPRESS_LIBRARY_INPUTS ${TILEPRESS_CAPI_SOURCES} $<TARGET_OBJECTS:tilepress_core>
    $<TARGET_OBJECTS:tilepress_frame>)

add_library(tilepress_static STATIC ${TILEPRESS_LIBRARY_INPUTS})
set(TILEPRESS_LIBRARIES tilepress_static)
# Platforms without dynamic linking (WebAssembly) get the static library only.
get_property(TILEPRESS_CAN_SHARE GLOBAL PROPERTY TARGET_SUPPORTS_SHARED_LIBS)
if(TILEPRESS_CAN_SHARE)
  add_library(tilepress_shared SHARED ${TILEPRESS_LIBRARY_INPUTS})
  set_target_properties(tilepress_shared PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  list(APPEND TILEPRESS_LIBRARIES tilepress_shared)
endif()
find_package(Threads REQUIRED)
foreach(lib ${TILEPRESS_LIBRARIES})
  set_target_properties(${lib} PROPERTIES OUTPUT_NAME tilepress ${TILEPRESS_LIBRARY_PROPERTIES})
  target_include_directories(${lib}
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
    PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
           $<BUILD_INTERFACE:${CMAKE_CURRENT_BINARY_DIR}/include>)
  target_compile_options(${lib} PRIVATE -fno-exceptions)
  target_link_libraries(${lib} PRIVATE Threads::Threads)
endforeach()
# A program linking the static library links the C++ runtime and the threads library too.
target_link_libraries(tilepress_static INTERFACE Threads::Threads)
# zstd, which the frame codes with: the shared library links it; the static library passes it on
# to what links it (the installed package finds it again through pkg-config, as this build did).
set(TILEPRESS_PC_ZSTD "")
set(TILEPRESS_CONFIG_ZSTD FALSE)
if(TARGET PkgConfig::ZSTD)
  foreach(lib ${TILEPRESS_LIBRARIES})
    target_link_libraries(${lib} PRIVATE PkgConfig::ZSTD)
  endforeach()
  set(TILEPRESS_PC_ZSTD " -lzstd")
  set(TILEPRESS_CONFIG_ZSTD TRUE)
endif()
