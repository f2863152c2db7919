# Installs the build tree into a scratch prefix, checks that every installed piece is in its
# place, then builds the outside examples (C++ and C) against that prefix only, four ways:
# through find_package and through pkg-config, each with the shared and with the static library,
# and runs every program built.
# Run by CTest (cmake/install.cmake) with BUILD_DIR, WORK_DIR, EXAMPLE_DIR, SAMPLE, the relative
# install folders BINDIR, LIBDIR, INCLUDEDIR and MANDIR, C_COMPILER, CXX_COMPILER, GENERATOR and
# SANITIZE (the sanitizer flags a program linking an instrumented library needs, or empty);
# PYTHON (the interpreter, empty when the module is not built), PYTHON_DIR (the module's install
# folder under the prefix) and PYTHON_ENV (NAME=VALUE pairs the interpreter needs beside it).
cmake_minimum_required(VERSION 3.20)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(installed
        ${BINDIR}/tilepress
        ${BINDIR}/tpz
        ${LIBDIR}/libtilepress.a
        ${LIBDIR}/libtilepress.so
        ${LIBDIR}/pkgconfig/tilepress.pc
        ${LIBDIR}/cmake/tilepress/tilepressConfig.cmake
        ${LIBDIR}/cmake/tilepress/tilepressConfigVersion.cmake
        ${MANDIR}/man1/tilepress.1
        ${MANDIR}/man1/tpz.1)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
# Only the public headers may be installed: the examples must build without the core's headers.
file(GLOB_RECURSE headers RELATIVE ${prefix}/${INCLUDEDIR} ${prefix}/${INCLUDEDIR}/*)
list(SORT headers)
set(public_headers tilepress/export.h tilepress/frame.h tilepress/tilepress.h tilepress/tilepress_c.h
    tilepress/version.h)
if(NOT headers STREQUAL public_headers)
  message(FATAL_ERROR "installed headers: ${headers}")
endif()
# The shared library carries its soname, so programs keep working across compatible updates.
run(readelf -d ${prefix}/${LIBDIR}/libtilepress.so)
if(NOT run_output MATCHES "SONAME[^\n]*libtilepress\\.so\\.[0-9]+\\]")
  message(FATAL_ERROR "no soname in libtilepress.so:\n${run_output}")
endif()

# The installed executable runs and prints its usage text.
execute_process(COMMAND ${prefix}/${BINDIR}/tilepress RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^Compression usage: ")
  message(FATAL_ERROR "installed tilepress: status ${rc}, output '${out}'")
endif()

# Runs a built example and checks whether it needs libtilepress.so at run time.
function(run_example program linkage)
  run(readelf -d ${program})
  string(FIND "${run_output}" "libtilepress.so" needed)
  if(linkage STREQUAL "shared" AND needed EQUAL -1)
    message(FATAL_ERROR "${program} does not use libtilepress.so")
  elseif(linkage STREQUAL "static" AND NOT needed EQUAL -1)
    message(FATAL_ERROR "${program} uses libtilepress.so, not the static library")
  endif()
  get_filename_component(dir ${program} DIRECTORY)
  execute_process(COMMAND ${program} ${SAMPLE} ${dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("${program}:\n${out}${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${program} failed (${rc})")
  endif()
endfunction()

# Through find_package. The package registry and the system prefixes are left out, so only the
# scratch install counts.
foreach(linkage shared static)
  if(linkage STREQUAL "static")
    set(static ON)
  else()
    set(static OFF)
  endif()
  set(build ${WORK_DIR}/cmake-${linkage})
  run(${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${build} -G ${GENERATOR}
      -DCMAKE_C_COMPILER=${C_COMPILER}
      -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
      -DCMAKE_PREFIX_PATH=${prefix}
      -DTILEPRESS_STATIC=${static}
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
      -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
      -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF)
  run(${CMAKE_COMMAND} --build ${build})
  run_example(${build}/tilepress_example ${linkage})
  run_example(${build}/tilepress_example_c ${linkage})
endforeach()

# Through pkg-config, as a Makefile would: `pkg-config --cflags --libs tilepress` for the shared
# library; for the static one, libtilepress.a chosen with -Bstatic and the private libraries
# from `pkg-config --static`.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig)
run(${PKG_CONFIG} --modversion tilepress)
string(STRIP "${run_output}" version)
file(STRINGS ${prefix}/${INCLUDEDIR}/tilepress/version.h version_line REGEX "define TILEPRESS_VERSION_STRING")
if(NOT version_line MATCHES "\"${version}\"")
  message(FATAL_ERROR "pkg-config gives version '${version}', the header says: ${version_line}")
endif()
run(${PKG_CONFIG} --cflags tilepress)
separate_arguments(cflags UNIX_COMMAND "${run_output}")
run(${PKG_CONFIG} --libs-only-L tilepress)
separate_arguments(libdirs UNIX_COMMAND "${run_output}")
run(${PKG_CONFIG} --libs tilepress)
separate_arguments(shared_libs UNIX_COMMAND "${run_output}")
run(${PKG_CONFIG} --static --libs-only-other --libs-only-l tilepress)
string(REPLACE "-ltilepress" "-Wl,-Bstatic -ltilepress -Wl,-Bdynamic" static_line "${run_output}")
separate_arguments(static_libs UNIX_COMMAND "${static_line}")
separate_arguments(sanitize UNIX_COMMAND "${SANITIZE}")
foreach(linkage shared static)
  set(dir ${WORK_DIR}/pkg-config-${linkage})
  file(MAKE_DIRECTORY ${dir})
  if(linkage STREQUAL "shared")
    set(libs ${shared_libs} -Wl,-rpath,${prefix}/${LIBDIR})
  else()
    set(libs ${libdirs} ${static_libs})
  endif()
  run(${CXX_COMPILER} -std=c++17 ${sanitize} ${cflags} ${EXAMPLE_DIR}/example.cpp -o ${dir}/tilepress_example ${libs})
  run(${C_COMPILER} -std=c99 -pedantic ${sanitize} ${cflags} -c ${EXAMPLE_DIR}/example.c -o ${dir}/example_c.o)
  run(${C_COMPILER} ${sanitize} ${dir}/example_c.o -o ${dir}/tilepress_example_c ${libs})
  run_example(${dir}/tilepress_example ${linkage})
  run_example(${dir}/tilepress_example_c ${linkage})
endforeach()

# The Python module from where it was installed.
if(PYTHON)
  if(NOT EXISTS ${prefix}/${PYTHON_DIR})
    message(FATAL_ERROR "Python module not installed in ${PYTHON_DIR}")
  endif()
  set(env "")
  foreach(pair IN LISTS PYTHON_ENV)
    if(NOT pair MATCHES "^(PYTHONPATH|TILEPRESS_EXE)=")
      list(APPEND env ${pair})
    endif()
  endforeach()
  run(${CMAKE_COMMAND} -E env PYTHONPATH=${prefix}/${PYTHON_DIR} PYTHONDONTWRITEBYTECODE=1 ${env}
      ${PYTHON} ${EXAMPLE_DIR}/example.py ${SAMPLE})
  message("example.py:\n${run_output}")
  run(${CMAKE_COMMAND} -E env PYTHONPATH=${prefix}/${PYTHON_DIR} ${env}
      ${PYTHON} -c "print(__import__('tilepress').__file__)")
  string(FIND "${run_output}" "${prefix}/${PYTHON_DIR}/" from_prefix)
  if(NOT from_prefix EQUAL 0)
    message(FATAL_ERROR "the module was loaded from ${run_output}")
  endif()
endif()
