# Installs the build tree into a scratch prefix, checks that every installed piece is in its
# place, then configures, builds and runs the outside example project against that prefix only.
# Run by CTest (cmake/install.cmake) with BUILD_DIR, WORK_DIR, EXAMPLE_DIR, SAMPLE, the relative
# install folders BINDIR, LIBDIR, INCLUDEDIR and MANDIR, CXX_COMPILER and GENERATOR defined.
cmake_minimum_required(VERSION 3.20)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(example_build ${WORK_DIR}/example)
file(REMOVE_RECURSE ${WORK_DIR})

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(installed
        ${BINDIR}/tilepress
        ${LIBDIR}/libtilepress.a
        ${INCLUDEDIR}/tilepress/tilepress.h
        ${LIBDIR}/cmake/tilepress/tilepressConfig.cmake
        ${LIBDIR}/cmake/tilepress/tilepressConfigVersion.cmake
        ${MANDIR}/man1/tilepress.1)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
# Only the public header may be installed: the example must build without the core's headers.
file(GLOB_RECURSE headers RELATIVE ${prefix}/${INCLUDEDIR} ${prefix}/${INCLUDEDIR}/*)
if(NOT headers STREQUAL "tilepress/tilepress.h")
  message(FATAL_ERROR "installed headers: ${headers}")
endif()

# The package registry and the system prefixes are left out, so only the scratch install counts.
run(${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${example_build} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
    -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF)
run(${CMAKE_COMMAND} --build ${example_build})

# The installed executable runs and prints its usage text.
execute_process(COMMAND ${prefix}/${BINDIR}/tilepress RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^Compression usage: ")
  message(FATAL_ERROR "installed tilepress: status ${rc}, output '${out}'")
endif()

execute_process(COMMAND ${example_build}/tilepress_example ${SAMPLE} ${WORK_DIR}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "tilepress_example failed (${rc})")
endif()
