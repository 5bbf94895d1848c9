# Windows build: the static libraries made by scripts/windows/build-deps, offered under the
# same target names that the Linux build finds on the system, plus the executable's settings.
if(NOT VESK_WINDOWS_DEPS OR NOT EXISTS ${VESK_WINDOWS_DEPS}/.complete)
  message(FATAL_ERROR "VESK_WINDOWS_DEPS must name the prefix printed by scripts/windows/build-deps")
endif()
set(deps ${VESK_WINDOWS_DEPS})

# Windows 7 is the oldest system the manifest names; UTF-16 ("W") system calls throughout.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 UNICODE _UNICODE NOMINMAX)
add_link_options(-static)

find_package(Threads REQUIRED)

function(vesk_import name file)
  cmake_parse_arguments(arg "" "" "DEFINES;LINKS" ${ARGN})
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${deps}/lib/${file}
                        INTERFACE_INCLUDE_DIRECTORIES ${deps}/include
                        INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINES}"
                        INTERFACE_LINK_LIBRARIES "${arg_LINKS}")
endfunction()

function(vesk_headers name)
  cmake_parse_arguments(arg "" "" "DEFINES;LINKS" ${ARGN})
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${deps}/include
                        INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINES}"
                        INTERFACE_LINK_LIBRARIES "${arg_LINKS}")
endfunction()

# A DLL imported the ordinary way is loaded before wmain runs, and one that is not a Known DLL is
# looked for beside the executable first, where any program of the player's may drop a DLL of that
# name. Those are imported delay-loaded instead: each loads at its first call, after wmain has
# limited the search to the system folder. Their delay-import libraries list every function of
# mingw's import libraries and take their names, so every link of them (libcurl's, OpenSSL's …)
# gets these; scripts/windows/build checks that no other DLL is imported the ordinary way.
foreach(dll crypt32 bcrypt secur32 iphlpapi)
  find_library(vesk_${dll}_imports ${dll} REQUIRED NO_CACHE)
  execute_process(COMMAND ${CMAKE_NM} -g --defined-only ${vesk_${dll}_imports} OUTPUT_VARIABLE symbols
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL " I __imp_[A-Za-z0-9_]+" symbols "${symbols}")
  list(TRANSFORM symbols REPLACE " I __imp_" "")
  list(JOIN symbols "\n" symbols)
  set(def ${CMAKE_BINARY_DIR}/delayimp/${dll}.def)
  set(lib ${CMAKE_BINARY_DIR}/delayimp/lib${dll}.a)
  # Rewritten (and the executables relinked) only when mingw's list changes.
  file(CONFIGURE OUTPUT ${def} CONTENT "LIBRARY ${dll}.dll\nEXPORTS\n${symbols}\n")
  if(${def} IS_NEWER_THAN ${lib})
    execute_process(COMMAND ${CMAKE_DLLTOOL} --input-def ${def} --dllname ${dll}.dll --output-delaylib ${lib}
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
  add_library(${dll} STATIC IMPORTED GLOBAL)
  set_target_properties(${dll} PROPERTIES IMPORTED_LOCATION ${lib})
endforeach()

# System libraries after the static ones, in the order the linker needs them.
set(vesk_system_libs z ws2_32 crypt32 bcrypt secur32 iphlpapi wldap32 advapi32 user32 normaliz)

vesk_import(OpenSSL::Crypto libcrypto.a LINKS ${vesk_system_libs})
vesk_import(vesk_nghttp2 libnghttp2.a DEFINES NGHTTP2_STATICLIB)
vesk_import(CURL::libcurl libcurl.a DEFINES CURL_STATICLIB LINKS vesk_nghttp2 ${vesk_system_libs})
vesk_import(LibArchive::LibArchive libarchive.a DEFINES LIBARCHIVE_STATIC LINKS ${vesk_system_libs})
vesk_import(PkgConfig::CARES libcares.a DEFINES CARES_STATICLIB LINKS ${vesk_system_libs})
vesk_headers(fmt::fmt DEFINES FMT_HEADER_ONLY)
vesk_headers(nlohmann_json::nlohmann_json)
vesk_headers(PkgConfig::HTTPLIB LINKS ws2_32 crypt32)
vesk_import(GTest::gtest libgtest.a LINKS Threads::Threads)
vesk_import(GTest::gtest_main libgtest_main.a LINKS GTest::gtest)
vesk_import(GTest::gmock libgmock.a LINKS GTest::gtest)

# The product: "VESK Launcher.exe", a GUI program entered through wmain, with its resources.
function(vesk_windows_executable target)
  file(STRINGS ${CMAKE_SOURCE_DIR}/src/app/app.h version_line REGEX "kVersion = \"[0-9.]+\"")
  string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" VESK_VERSION "${version_line}")
  string(REPLACE "." "," VESK_VERSION_COMMAS "${VESK_VERSION}")
  set(VESK_RES_DIR ${CMAKE_SOURCE_DIR}/src/res)
  # The publisher as a resource-script string: backslashes and quotes doubled.
  string(REPLACE "\\" "\\\\" VESK_PUBLISHER_RC "${VESK_PUBLISHER}")
  string(REPLACE "\"" "\"\"" VESK_PUBLISHER_RC "${VESK_PUBLISHER_RC}")
  configure_file(${VESK_RES_DIR}/vesk.rc.in ${CMAKE_BINARY_DIR}/vesk.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/vesk.rc)
  set_source_files_properties(${CMAKE_BINARY_DIR}/vesk.rc PROPERTIES OBJECT_DEPENDS
                              "${VESK_RES_DIR}/icon.ico;${VESK_RES_DIR}/vesk.manifest")
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "VESK Launcher" WIN32_EXECUTABLE ON
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  target_link_options(${target} PRIVATE -municode $<$<CONFIG:Release>:-s>)
  target_link_libraries(${target} PRIVATE shell32 user32 iphlpapi)
endfunction()
