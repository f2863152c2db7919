# Installation: the executable, libtilepress.so and libtilepress.a with the public headers, a
# CMake package (find_package(tilepress): tilepress::shared, tilepress::static, and
# tilepress::tilepress naming one of them), a pkg-config file and the manual page, in the
# GNUInstallDirs places. Also registers the tests of what an embedder sees: the C interface
# test, the exported-symbol test and the install test that builds the outside examples.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(tilepress_static PROPERTIES EXPORT_NAME static)
if(TARGET tilepress_shared)
  set_target_properties(tilepress_shared PROPERTIES EXPORT_NAME shared)
  # In this build tree the same name links the shared library.
  add_library(tilepress::tilepress ALIAS tilepress_shared)
else()
  add_library(tilepress::tilepress ALIAS tilepress_static)
endif()
set(TILEPRESS_PC_SANITIZE "")
foreach(lib ${TILEPRESS_LIBRARIES})
  target_include_directories(${lib} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # <tilepress/tilepress.h> and <tilepress/frame.h> need C++17 of the programs that include them
  # (the C header, any C99); find_package(tilepress) users get it with the target.
  target_compile_features(${lib} INTERFACE cxx_std_17)
  if(TILEPRESS_SANITIZE OR TILEPRESS_FUZZ)
    # An instrumented library needs the sanitizer runtimes in whatever program links it.
    target_link_options(${lib} INTERFACE -fsanitize=${TILEPRESS_SANITIZERS})
    set(TILEPRESS_PC_SANITIZE " -fsanitize=${TILEPRESS_SANITIZERS}")
  endif()
endforeach()
if(TILEPRESS_SANITIZE OR TILEPRESS_FUZZ)
  target_link_options(tilepress_core INTERFACE -fsanitize=${TILEPRESS_SANITIZERS})
endif()

install(TARGETS tilepress RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET tpz)
  install(TARGETS tpz RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS ${TILEPRESS_LIBRARIES} EXPORT tilepressTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/include/tilepress/tilepress.h
              ${CMAKE_CURRENT_SOURCE_DIR}/include/tilepress/tilepress_c.h
              ${CMAKE_CURRENT_SOURCE_DIR}/include/tilepress/frame.h
              ${CMAKE_CURRENT_SOURCE_DIR}/include/tilepress/export.h
              ${CMAKE_CURRENT_BINARY_DIR}/include/tilepress/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tilepress)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/tilepress.1 ${CMAKE_CURRENT_SOURCE_DIR}/tpz.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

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

# The pkg-config file finds its prefix from where it lies, so any --prefix given at install
# time works.
file(RELATIVE_PATH TILEPRESS_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tilepress.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tilepress.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tilepress.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TILEPRESS_BUILD_TESTS AND BUILD_TESTING AND NOT TILEPRESS_FUZZ AND TARGET tilepress_shared)
  # The C interface from a strict C99 program, linked with the shared library.
  add_executable(tilepress_c_api_test ${CMAKE_CURRENT_SOURCE_DIR}/tests/c_api_test.c)
  set_target_properties(tilepress_c_api_test PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_compile_options(tilepress_c_api_test PRIVATE -pedantic -Werror)
  target_link_libraries(tilepress_c_api_test PRIVATE tilepress_shared)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/c_api_test)
  add_test(NAME c_api COMMAND tilepress_c_api_test ${CMAKE_CURRENT_BINARY_DIR}/c_api_test
                              $<$<TARGET_EXISTS:tpz>:$<TARGET_FILE:tpz>>)

  # Nothing outside the public interface is exported or defined as a global name.
  add_test(NAME exported_symbols
           COMMAND ${CMAKE_COMMAND} -DSHARED=$<TARGET_FILE:tilepress_shared>
                   -DSTATIC=$<TARGET_FILE:tilepress_static>
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/symbols_test.cmake)

  add_test(NAME install_and_build_examples
           COMMAND ${CMAKE_COMMAND}
                   -DBUILD_DIR=${CMAKE_BINARY_DIR}
                   -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install_test
                   -DEXAMPLE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/examples
                   -DSAMPLE=${CMAKE_CURRENT_SOURCE_DIR}/samples/sample.ppm
                   -DBINDIR=${CMAKE_INSTALL_BINDIR}
                   -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
                   -DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}
                   -DMANDIR=${CMAKE_INSTALL_MANDIR}
                   -DC_COMPILER=${CMAKE_C_COMPILER}
                   -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
                   -DGENERATOR=${CMAKE_GENERATOR}
                   "-DSANITIZE=${TILEPRESS_PC_SANITIZE}"
                   "-DPYTHON=$<$<BOOL:${TILEPRESS_PYTHON}>:${Python3_EXECUTABLE}>"
                   "-DPYTHON_DIR=${TILEPRESS_PYTHON_DIR}"
                   "-DPYTHON_ENV=${TILEPRESS_PYTHON_TEST_ENV}"
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/install_test.cmake)
  set_tests_properties(install_and_build_examples PROPERTIES TIMEOUT 600)
endif()
