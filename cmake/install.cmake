# Installation: the executable, the static library with its one public header, a CMake package
# (find_package(tilepress) gives the imported target tilepress::tilepress) and the manual page,
# in the GNUInstallDirs places. Also registers the CTest check that installs into a scratch
# prefix and builds the outside example project in examples/ against it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Installed as libtilepress.a and exported as tilepress::tilepress; the same name works in this
# build tree through the alias.
set_target_properties(tilepress_core PROPERTIES OUTPUT_NAME tilepress EXPORT_NAME tilepress)
add_library(tilepress::tilepress ALIAS tilepress_core)
target_include_directories(tilepress_core INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# The SIMD switch matters to the core's own sources and tests only; users of the public header
# do not see it.
set_property(TARGET tilepress_core PROPERTY INTERFACE_COMPILE_DEFINITIONS
             $<BUILD_INTERFACE:TILEPRESS_HAVE_SSE41=$<BOOL:${TILEPRESS_SSE41}>>)
if(TILEPRESS_SANITIZE OR TILEPRESS_FUZZ)
  # An instrumented library needs the sanitizer runtimes in whatever program links it.
  target_link_options(tilepress_core INTERFACE -fsanitize=${TILEPRESS_SANITIZERS})
endif()

install(TARGETS tilepress RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tilepress_core EXPORT tilepressTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/include/tilepress/tilepress.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tilepress)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/tilepress.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(TILEPRESS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tilepress)
install(EXPORT tilepressTargets NAMESPACE tilepress:: DESTINATION ${TILEPRESS_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tilepressConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/tilepressConfig.cmake
                              INSTALL_DESTINATION ${TILEPRESS_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tilepressConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tilepressConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/tilepressConfigVersion.cmake
        DESTINATION ${TILEPRESS_CMAKE_DIR})

if(TILEPRESS_BUILD_TESTS AND BUILD_TESTING AND NOT TILEPRESS_FUZZ)
  add_test(NAME install_and_build_example
           COMMAND ${CMAKE_COMMAND}
                   -DBUILD_DIR=${CMAKE_BINARY_DIR}
                   -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install_test
                   -DEXAMPLE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/examples
                   -DSAMPLE=${CMAKE_CURRENT_SOURCE_DIR}/samples/sample.ppm
                   -DBINDIR=${CMAKE_INSTALL_BINDIR}
                   -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
                   -DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}
                   -DMANDIR=${CMAKE_INSTALL_MANDIR}
                   -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
                   -DGENERATOR=${CMAKE_GENERATOR}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/install_test.cmake)
  set_tests_properties(install_and_build_example PROPERTIES TIMEOUT 300)
endif()
