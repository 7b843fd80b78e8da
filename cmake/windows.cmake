# The Windows build: everything the Linux build has but the window. The portable core, the channel
# library, the gateway client and pairing, the remote adapter, the loopback forwarder, the silo
# images and the command dispatcher, on the platform layer's Windows half; the headless invoke tool,
# a Windows wsl.exe stand-in and the test programs, all console programs run under wine by CTest.
# OpenSSL, libcurl and librnp (with zlib, bzip2 and json-c) are linked statically from the prefix
# that scripts/windows-deps.sh cross-builds from Debian's source packages.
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

# The cross-built libraries: QV_WINDOWS_DEPS names their prefix, else scripts/windows-deps.sh says
# where it lies for this checkout's recipe.
set(QV_WINDOWS_DEPS "" CACHE PATH "Prefix of the cross-built OpenSSL, libcurl and librnp (scripts/windows-deps.sh)")
if(QV_WINDOWS_DEPS STREQUAL "")
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/windows-deps.sh --print
                  OUTPUT_VARIABLE qv_deps OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE qv_deps_rc)
  if(NOT qv_deps_rc EQUAL 0)
    message(FATAL_ERROR "scripts/windows-deps.sh --print failed")
  endif()
  set(QV_WINDOWS_DEPS_DIR ${qv_deps})
else()
  set(QV_WINDOWS_DEPS_DIR ${QV_WINDOWS_DEPS})
endif()
if(NOT EXISTS ${QV_WINDOWS_DEPS_DIR}/.complete)
  message(FATAL_ERROR "The cross-built libraries are missing (${QV_WINDOWS_DEPS_DIR}): run scripts/windows-deps.sh "
                      "(scripts/setup.sh does)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QV_WINDOWS_DEPS_DIR}/.complete)

# crypt32.dll, bcrypt.dll (OpenSSL, libcurl) and mswsock.dll (Asio's accept) are not among the
# libraries that Windows always takes from its own folder: the programs delay-load them, and a hook
# of the platform layer loads them from the system folder alone. Their delay-import libraries are
# made from the toolchain's import libraries.
add_library(qv_delay_load STATIC ${CMAKE_SOURCE_DIR}/desktop/src/platform/system/delay_load_win.cpp)
target_compile_definitions(qv_delay_load PRIVATE WIN32_LEAN_AND_MEAN)
# Nothing refers to the hook before the C runtime's delay-load helper is linked: ask for it.
target_link_options(qv_delay_load INTERFACE -Wl,--undefined=__pfnDliNotifyHook2)
find_program(QV_DLLTOOL ${QV_MINGW_TRIPLE}-dlltool REQUIRED)
find_program(QV_NM ${QV_MINGW_TRIPLE}-nm REQUIRED)
foreach(dll crypt32 bcrypt mswsock)
  set(def ${CMAKE_BINARY_DIR}/delay/${dll}.def)
  set(lib ${CMAKE_BINARY_DIR}/delay/lib${dll}_delay.a)
  find_file(qv_${dll}_import lib${dll}.a PATHS /usr/${QV_MINGW_TRIPLE}/lib NO_DEFAULT_PATH REQUIRED)
  execute_process(COMMAND ${QV_NM} -g --defined-only ${qv_${dll}_import} OUTPUT_VARIABLE symbols)
  string(REGEX MATCHALL "__imp_[A-Za-z0-9_]+" imports "${symbols}")
  list(REMOVE_DUPLICATES imports)
  list(TRANSFORM imports REPLACE "^__imp_" "")
  list(JOIN imports "\n" exports)
  file(WRITE ${def}.in "LIBRARY ${dll}.dll\nEXPORTS\n${exports}\n")
  configure_file(${def}.in ${def} COPYONLY)
  add_custom_command(OUTPUT ${lib}
    COMMAND ${QV_DLLTOOL} --input-def ${def} --output-delaylib ${lib} --dllname ${dll}.dll
    DEPENDS ${def} VERBATIM)
  add_custom_target(qv_${dll}_delay_gen DEPENDS ${lib})
  add_library(qv_${dll}_delay STATIC IMPORTED GLOBAL)
  set_target_properties(qv_${dll}_delay PROPERTIES IMPORTED_LOCATION ${lib} INTERFACE_LINK_LIBRARIES qv_delay_load)
  add_dependencies(qv_${dll}_delay qv_${dll}_delay_gen)
endforeach()

function(qv_deps_library name file)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${QV_WINDOWS_DEPS_DIR}/lib/${file}
                                           INTERFACE_INCLUDE_DIRECTORIES ${QV_WINDOWS_DEPS_DIR}/include)
  if(ARGN)
    set_target_properties(${name} PROPERTIES INTERFACE_LINK_LIBRARIES "${ARGN}")
  endif()
endfunction()
qv_deps_library(OpenSSL::Crypto libcrypto.a ws2_32 user32 advapi32 qv_crypt32_delay qv_bcrypt_delay)
qv_deps_library(OpenSSL::SSL libssl.a OpenSSL::Crypto)
qv_deps_library(qv_zlib libz.a)
qv_deps_library(qv_bz2 libbz2.a)
qv_deps_library(qv_json_c libjson-c.a)
qv_deps_library(CURL::libcurl libcurl.a OpenSSL::SSL qv_zlib ws2_32 advapi32 qv_crypt32_delay qv_bcrypt_delay)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
qv_deps_library(qv_librnp librnp.a qv_json_c qv_bz2 qv_zlib OpenSSL::Crypto)
qv_deps_library(qv_brotlicommon libbrotlicommon.a)
qv_deps_library(qv_brotlidec libbrotlidec.a qv_brotlicommon)
set_property(TARGET qv_librnp APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS RNP_STATIC)

# GoogleTest from the source Debian ships, built with the cross compiler.
if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
  message(FATAL_ERROR "/usr/src/googletest is missing: run scripts/setup.sh")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

include(CTest)
enable_testing()
# Called at the end of each test folder of this build: its tests run in the wine prefix that the
# test windows.prefix sets up.
function(qv_tests_need_prefix)
  get_property(tests DIRECTORY PROPERTY TESTS)
  if(tests)
    set_tests_properties(${tests} PROPERTIES FIXTURES_REQUIRED wine_prefix)
  endif()
endfunction()

# desktop/src/platform/webview builds its core alone here (no window: WebKitGTK stands in for
# WebView2 on Linux, and wine cannot host WebView2).
set(QV_WINDOWS_LEFT_OUT
  desktop                            # the program around the window
  console)
foreach(area IN LISTS QV_SOURCE_AREAS)
  if(NOT area IN_LIST QV_WINDOWS_LEFT_OUT AND EXISTS ${CMAKE_SOURCE_DIR}/${area}/CMakeLists.txt)
    add_subdirectory(${area})
  endif()
endforeach()
# The test peers of the Linux side that programs under wine start (the workspace bridge and policy
# service stand-ins, the handshake-signing TLS server), built with the host's compiler.
include(ExternalProject)
set(QV_HOST_PEERS_DIR ${CMAKE_BINARY_DIR}/tests/wine/host-peers)
ExternalProject_Add(qv_host_peers
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/tests/wine/host-peers
  BINARY_DIR ${QV_HOST_PEERS_DIR}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=/usr/bin/g++
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${QV_HOST_PEERS_DIR}/qv-fake-bridge ${QV_HOST_PEERS_DIR}/qv-fake-policy
                   ${QV_HOST_PEERS_DIR}/qv-scripted-service ${QV_HOST_PEERS_DIR}/qv-tls-signing-peer)
# The application context (without the window) and the embedding of a console build into a table of
# brotli-compressed files, by the generator built for this machine with the host's compiler and
# libraries, as in the Linux build.
add_library(qv_app_context STATIC ${CMAKE_SOURCE_DIR}/desktop/src/app/context.cpp)
target_include_directories(qv_app_context PUBLIC ${CMAKE_SOURCE_DIR}/desktop/src)
target_link_libraries(qv_app_context PUBLIC qv_webview_core qv_platform)
find_program(QV_HOST_PKG_CONFIG pkg-config REQUIRED)
execute_process(COMMAND ${QV_HOST_PKG_CONFIG} --cflags --libs libbrotlienc gdk-pixbuf-2.0 libcrypto
                OUTPUT_VARIABLE qv_embed_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE qv_embed_rc)
if(NOT qv_embed_rc EQUAL 0)
  message(FATAL_ERROR "the host's brotli, gdk-pixbuf or OpenSSL development files are missing: run scripts/setup.sh")
endif()
separate_arguments(qv_embed_flags UNIX_COMMAND "${qv_embed_flags}")
set(QV_HOST_EMBED_ASSETS ${CMAKE_BINARY_DIR}/host-tools/qv_embed_assets)
set(qv_embed_source ${CMAKE_SOURCE_DIR}/desktop/tools/embed_assets.cpp)
add_custom_command(OUTPUT ${QV_HOST_EMBED_ASSETS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host-tools
  COMMAND /usr/bin/g++ -std=c++20 -O2 ${qv_embed_source} -o ${QV_HOST_EMBED_ASSETS} ${qv_embed_flags}
  DEPENDS ${qv_embed_source} VERBATIM)
add_custom_target(qv_host_embed_assets DEPENDS ${QV_HOST_EMBED_ASSETS})
# Named by its path, not as an imported target: an imported target located at the custom
# command's output makes CMake drop the command, and a fresh build then has no rule for the tool.
set_property(GLOBAL PROPERTY qv_embed_assets_program ${QV_HOST_EMBED_ASSETS})
set_property(GLOBAL PROPERTY qv_embed_assets_builder qv_host_embed_assets)
include(${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake)

# The fixtures of tests/peers and tests/facade that stand for the local services are, here, their
# programs of the Linux side (built above), driven over a control line (tests/peers/peer_control.hpp).
add_subdirectory(tests/peers)
# The platform-neutral test programs: the records and their readers, the job table, the address
# rule, the bridge, policy and wsl.exe clients, the local facade, the application context and the
# embedded web-asset table (each folder says what of it stays out, and why).
add_subdirectory(tests/records)
add_subdirectory(tests/jobs)
add_subdirectory(tests/runtime)
add_subdirectory(tests/policy)
add_subdirectory(tests/facade)
add_subdirectory(tests/commands)
add_subdirectory(tests/shell)
add_subdirectory(tests/invoke)
add_subdirectory(tests/platform)
add_subdirectory(tests/channel)
add_subdirectory(tests/remote)
add_subdirectory(tests/forwarder)
add_subdirectory(tests/wine)


# Every executable embeds the application manifest (desktop/windows/quarnvale.manifest: long paths,
# no elevation, common controls 6), the icon group and the version block, compiled by the
# toolchain's resource compiler.
enable_language(RC)
set(QV_WINDOWS_MANIFEST ${CMAKE_SOURCE_DIR}/desktop/windows/quarnvale.manifest)
set(QV_WINDOWS_ICON ${CMAKE_SOURCE_DIR}/desktop/icons/icon.ico)
# The version block takes the build's version from the application context, its one source.
set(qv_context_header ${CMAKE_SOURCE_DIR}/desktop/src/app/context.hpp)
file(STRINGS ${qv_context_header} qv_version_line REGEX "kVersion = \"[0-9]+\\.[0-9]+\\.[0-9]+\";")
if(NOT qv_version_line MATCHES "\"([0-9]+)\\.([0-9]+)\\.([0-9]+)\"")
  message(FATAL_ERROR "no version of three numbers in ${qv_context_header}")
endif()
set(QV_VERSION ${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3})
set(QV_VERSION_COMMAS ${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qv_context_header})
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
