# The Windows program: Tcl/Tk and libcrypto from the cross-built prefixes, a
# GUI executable linked statically with its version record, and the zip.
# Included before Tcl/Tk and libcrypto are looked for: FindTCL then finds the
# cross-built Tcl/Tk through the toolchain's search roots.
set(OPENSSL_USE_STATIC_LIBS TRUE)
# No path of this machine in what is shipped: not the source or build
# folder, nor the dependencies' cache, in any __FILE__ or debugging data
# (scripts/test-windows.sh checks the zip for them).
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
                    "-ffile-prefix-map=${CMAKE_BINARY_DIR}=build"
                    "-ffile-prefix-map=${DEDUPE_WIN_DEPS}=deps")
set(DEDUPE_SHIP_DIR "${CMAKE_BINARY_DIR}/dedupe")
set(DEDUPE_ZIP "${CMAKE_BINARY_DIR}/dedupe-${PROJECT_VERSION}-win64.zip")

# Runs once every target of the top folder exists.
function(dedupe_windows_targets)
  get_filename_component(DEDUPE_TCL_PREFIX "${TCL_INCLUDE_PATH}" DIRECTORY)
  get_filename_component(DEDUPE_TK_PREFIX "${TK_INCLUDE_PATH}" DIRECTORY)
  # Shell calls of the platform layer; libcrypto's own system libraries.
  target_link_libraries(dedupe_core PUBLIC shell32 ws2_32 crypt32 bcrypt)

  # Tcl and Tk through their stub libraries: dedupe.exe imports neither DLL
  # and loads both at start-up (src/platform/tcl_load_win.cpp), so that one
  # that is missing or broken is reported instead of stopping the loader.
  set(DEDUPE_TCL_STUB "${DEDUPE_TCL_PREFIX}/lib/libtclstub86.a")
  set(DEDUPE_TK_STUB "${DEDUPE_TK_PREFIX}/lib/libtkstub86.a")
  foreach(stub "${DEDUPE_TCL_STUB}" "${DEDUPE_TK_STUB}")
    if(NOT EXISTS "${stub}")
      message(FATAL_ERROR "${stub} is missing: scripts/win-deps.sh installs it")
    endif()
  endforeach()
  set_target_properties(TclTk::TclTk PROPERTIES
    INTERFACE_COMPILE_DEFINITIONS "USE_TCL_STUBS;USE_TK_STUBS"
    INTERFACE_LINK_LIBRARIES "${DEDUPE_TK_STUB};${DEDUPE_TCL_STUB}")

  configure_file("${PROJECT_SOURCE_DIR}/cmake/version.rc.in"
                 "${CMAKE_BINARY_DIR}/version.rc" @ONLY)
  # windres directly: the compile options of the C++ sources are not its own.
  add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/version.res.o"
    COMMAND ${CMAKE_RC_COMPILER} -c 65001 -O coff
            "${CMAKE_BINARY_DIR}/version.rc" "${CMAKE_BINARY_DIR}/version.res.o"
    DEPENDS "${CMAKE_BINARY_DIR}/version.rc" VERBATIM)
  target_sources(dedupe PRIVATE "${CMAKE_BINARY_DIR}/version.res.o")
  # No console window; libstdc++, winpthreads and libcrypto inside the exe.
  target_link_options(dedupe PRIVATE -mwindows -static -s)

  # The benchmarks drive the Linux program.
  foreach(t dedupe_bench scan_bench)
    if(TARGET ${t})
      set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
  endforeach()

  # msgcat, which the window and Tk's dialogs use for their language, is a
  # Tcl module outside the script folder; inside it, as a package found
  # through auto_path, it needs no folder of its own beside the program.
  file(GLOB DEDUPE_MSGCAT_TM "${DEDUPE_TCL_PREFIX}/lib/tcl8/8.*/msgcat-*.tm")
  list(GET DEDUPE_MSGCAT_TM 0 DEDUPE_MSGCAT_TM)
  string(REGEX REPLACE ".*msgcat-(.*)\\.tm$" "\\1" msgcat_version
                       "${DEDUPE_MSGCAT_TM}")
  file(WRITE "${CMAKE_BINARY_DIR}/msgcat-pkgIndex.tcl"
       "package ifneeded msgcat ${msgcat_version} [list source [file join $dir msgcat.tcl]]\n")
  # The licences: ours, and the texts of what the zip bundles (Tcl, Tk, zlib
  # in tcl86.dll, libcrypto, the MinGW-w64 and GCC runtimes in the exe).
  file(GLOB DEDUPE_LICENSES CONFIGURE_DEPENDS
       "${PROJECT_SOURCE_DIR}/cmake/licenses/*.txt")
  # The folder as shipped: the program, the two DLLs, the script folders
  # tcl and tk beside it (Tk's demos are not installed), the README the
  # version label points to, and the licences.
  add_custom_target(dedupe_folder ALL
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${DEDUPE_SHIP_DIR}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${DEDUPE_SHIP_DIR}"
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:dedupe>"
            "${DEDUPE_TCL_PREFIX}/bin/tcl86.dll" "${DEDUPE_TK_PREFIX}/bin/tk86.dll"
            "${DEDUPE_SHIP_DIR}"
    COMMAND ${CMAKE_COMMAND} -E copy_directory
            "${DEDUPE_TCL_PREFIX}/lib/tcl8.6" "${DEDUPE_SHIP_DIR}/tcl"
    COMMAND ${CMAKE_COMMAND} -E copy_directory
            "${DEDUPE_TK_PREFIX}/lib/tk8.6" "${DEDUPE_SHIP_DIR}/tk"
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${DEDUPE_SHIP_DIR}/tk/demos"
    COMMAND ${CMAKE_COMMAND} -E copy "${DEDUPE_MSGCAT_TM}"
            "${DEDUPE_SHIP_DIR}/tcl/msgcat/msgcat.tcl"
    COMMAND ${CMAKE_COMMAND} -E copy "${CMAKE_BINARY_DIR}/msgcat-pkgIndex.tcl"
            "${DEDUPE_SHIP_DIR}/tcl/msgcat/pkgIndex.tcl"
    COMMAND ${CMAKE_COMMAND} -E copy "${PROJECT_SOURCE_DIR}/README.md"
            "${DEDUPE_SHIP_DIR}"
    COMMAND ${CMAKE_COMMAND} -E copy "${PROJECT_SOURCE_DIR}/LICENSE"
            "${DEDUPE_SHIP_DIR}/LICENSE.txt"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${DEDUPE_SHIP_DIR}/licenses"
    COMMAND ${CMAKE_COMMAND} -E copy ${DEDUPE_LICENSES}
            "${DEDUPE_SHIP_DIR}/licenses"
    DEPENDS dedupe VERBATIM)
  add_custom_command(OUTPUT "${DEDUPE_ZIP}"
    COMMAND ${CMAKE_COMMAND} -E rm -f "${DEDUPE_ZIP}"
    COMMAND ${CMAKE_COMMAND} -E tar cf "${DEDUPE_ZIP}" --format=zip dedupe
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
    DEPENDS dedupe_folder dedupe VERBATIM)
  add_custom_target(dedupe_zip DEPENDS "${DEDUPE_ZIP}")
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL dedupe_windows_targets)

# The Windows side of the wine tests (tests/wine_test.cpp).
add_executable(wine_helper EXCLUDE_FROM_ALL tests/windows/helper.cpp)
target_compile_options(wine_helper PRIVATE -municode -Wall -Wextra -Werror)
target_link_options(wine_helper PRIVATE -municode -static)
target_link_libraries(wine_helper PRIVATE version)

# The platform layer against the system, run once under wine: the cases both
# systems share and the Windows ones; and the digests, whose rounds are the
# processor's where it has the instructions, against libcrypto's. GoogleTest is
# built from the sources Debian's libgtest-dev ships.
set(DEDUPE_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
if(EXISTS "${DEDUPE_GTEST_SOURCE}/CMakeLists.txt")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory("${DEDUPE_GTEST_SOURCE}" googletest EXCLUDE_FROM_ALL)
  add_executable(platform_win_test EXCLUDE_FROM_ALL
    tests/platform_test.cpp tests/windows/platform_test.cpp
    tests/digest_test.cpp tests/support/files.cpp)
  target_include_directories(platform_win_test PRIVATE
    "${PROJECT_SOURCE_DIR}/tests")
  target_compile_options(platform_win_test PRIVATE -Wall -Wextra -Werror)
  target_link_libraries(platform_win_test PRIVATE dedupe_core gtest_main)
  target_link_options(platform_win_test PRIVATE -static)
endif()
