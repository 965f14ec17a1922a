# Warnings, hardening, sanitizers and the install folder the code falls back to.
option(VELQOR_WERROR "Fail the build on any compiler warning in our code (the test command sets it)" OFF)
add_compile_options(-Wall -Wextra)
if(VELQOR_WERROR)
  add_compile_options(-Werror)
endif()

# Every library and program: stack canaries, and full RELRO with every symbol bound at load. The
# fortified C library calls need an optimised build without sanitizers, which replace them.
add_compile_options(-fstack-protector-strong)
add_link_options(-Wl,-z,relro -Wl,-z,now)
if(NOT VELQOR_SANITIZE AND NOT VELQOR_TSAN AND NOT VELQOR_FUZZ)
  add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE>
                      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
endif()

if(VELQOR_SANITIZE)
  set(VELQOR_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${VELQOR_SANITIZER_FLAGS})
  add_link_options(${VELQOR_SANITIZER_FLAGS})
endif()
if(VELQOR_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(VELQOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELQOR_FUZZ needs clang")
  endif()
  # Every library gets coverage instrumentation; only fuzz targets link the fuzzer main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

include(GNUInstallDirs)
set(VELQOR_INSTALLED_HOME "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/velqor"
    CACHE PATH "Install folder the libraries fall back to when VELQOR_HOME is not set")

# GCC marks some template statics (std::to_string, map nodes) as GNU "unique" symbols, which pin a
# shared library in memory: dlclose would never unload the core library or the adapters.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-gnu-unique>)
endif()
