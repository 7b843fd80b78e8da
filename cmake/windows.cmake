# The Windows build: the portable core (records, local runtime access, the runtime installer library,
# jobs, the local facade, the paired-runtime store, the command dispatcher) with the platform layer's
# Windows half, the headless invoke tool, a Windows wsl.exe stand-in and the Windows platform and
# store tests, all console programs run under wine by CTest.
#
# OpenSSL, libcurl, librnp and WebKitGTK have no mingw builds in Debian, so the channel library (but
# its base64), the gateway client, pairing, the remote adapter (a stand-in refuses every remote
# operation), the forwarder, the images and the window are not part of it.
find_package(Threads REQUIRED)

# Header-only libraries from Debian's packages: made visible without the host's /usr/include,
# which would bring the host's C library headers in.
set(QV_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${QV_HOST_HEADERS})
foreach(header nlohmann asio asio.hpp)
  if(NOT EXISTS /usr/include/${header})
    message(FATAL_ERROR "/usr/include/${header} is missing: run scripts/setup.sh")
  endif()
  if(NOT EXISTS ${QV_HOST_HEADERS}/${header})
    file(CREATE_LINK /usr/include/${header} ${QV_HOST_HEADERS}/${header} SYMBOLIC)
  endif()
endforeach()
include_directories(SYSTEM ${QV_HOST_HEADERS})
# GCC 12 warns falsely about std::string::replace at -O3 (-Wrestrict); the host build uses -O2 too.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
# Windows 10 API level; asio needs to be told.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)

# GoogleTest from the source Debian ships, built with the cross compiler.
if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
  message(FATAL_ERROR "/usr/src/googletest is missing: run scripts/setup.sh")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

include(CTest)
enable_testing()

# The channel library's and the remote runtimes' folders leave out on their own what needs OpenSSL
# or libcurl.
set(QV_WINDOWS_LEFT_OUT
  desktop/src/adapter/silo_images    # libcurl, librnp
  desktop/src/platform/webview       # WebKitGTK stands in for WebView2, which wine cannot host
  desktop                            # the program around the window
  console)
foreach(area IN LISTS QV_SOURCE_AREAS)
  if(NOT area IN_LIST QV_WINDOWS_LEFT_OUT AND EXISTS ${CMAKE_SOURCE_DIR}/${area}/CMakeLists.txt)
    add_subdirectory(${area})
  endif()
endforeach()
add_subdirectory(tests/peers)
add_subdirectory(tests/invoke)
add_subdirectory(tests/platform)

# Every executable embeds the application manifest (desktop/windows/quarnvale.manifest: long paths,
# no elevation, common controls 6), the icon group and the version block, compiled by the
# toolchain's resource compiler.
enable_language(RC)
set(QV_WINDOWS_MANIFEST ${CMAKE_SOURCE_DIR}/desktop/windows/quarnvale.manifest)
set(QV_WINDOWS_ICON ${CMAKE_SOURCE_DIR}/desktop/icons/icon.ico)
configure_file(${CMAKE_SOURCE_DIR}/desktop/windows/quarnvale.rc.in ${CMAKE_BINARY_DIR}/quarnvale.rc @ONLY)
set_property(SOURCE ${CMAKE_BINARY_DIR}/quarnvale.rc PROPERTY OBJECT_DEPENDS ${QV_WINDOWS_MANIFEST} ${QV_WINDOWS_ICON})
function(qv_windows_executables dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    qv_windows_executables(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
qv_windows_executables(${CMAKE_SOURCE_DIR} QV_WINDOWS_EXECUTABLES)
set(QV_WINDOWS_EXECUTABLES_FILES)
foreach(program IN LISTS QV_WINDOWS_EXECUTABLES)
  target_sources(${program} PRIVATE ${CMAKE_BINARY_DIR}/quarnvale.rc)
  list(APPEND QV_WINDOWS_EXECUTABLES_FILES $<TARGET_FILE:${program}>)
endforeach()
# What each executable imports (only libraries that Windows always takes from its own folder) and
# the manifest it carries, read from the built files.
add_test(NAME windows.executables
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-windows-executables.sh ${CMAKE_OBJDUMP} ${CMAKE_OBJCOPY}
          ${QV_WINDOWS_EXECUTABLES_FILES})
