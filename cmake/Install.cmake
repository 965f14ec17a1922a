# What `cmake --install` puts on a machine: the core library, the PKCS #11 module beside it (the
# module finds the core through $ORIGIN), and a p11-kit module file naming the installed module in
# the folder p11-kit reads, so that every p11-kit-aware program loads the module with no option.
include(GNUInstallDirs)
pkg_get_variable(VELQOR_P11KIT_CONFIGS_FROM_PKGCONFIG p11-kit-1 p11_module_configs)
set(VELQOR_P11KIT_MODULE_CONFIGS "${VELQOR_P11KIT_CONFIGS_FROM_PKGCONFIG}"
    CACHE PATH "Folder p11-kit reads its module files from (p11_module_configs of p11-kit-1)")

install(TARGETS VelqorDSCLibrary VelqorPKCS11Driver LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# What is the machine's (p11-kit's module folder, /run/velqor) only root writes: an install by a
# user who is not root (cmake --install BUILD --prefix DIR, no sudo) puts the module file under the
# prefix and leaves the lock folder to root, saying so. A staged install (DESTDIR) writes all there.
install(CODE "
  execute_process(COMMAND id -u OUTPUT_VARIABLE velqor_install_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(velqor_install_uid STREQUAL \"0\" OR NOT \"\$ENV{DESTDIR}\" STREQUAL \"\")
    set(velqor_machine_install TRUE)
  else()
    set(velqor_machine_install FALSE)
    message(STATUS \"Not root: the p11-kit module file goes under the prefix (copy it to ${VELQOR_P11KIT_MODULE_CONFIGS} as root, or to ~/.config/pkcs11/modules for this user's programs), and the machine's lock folder /run/velqor is left to root\")
  endif()
")

# Written at install time, so that the path follows an install prefix given then (--prefix).
install(CODE "
  set(module_path \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/libVelqorPKCS11Driver.so\")
  set(module_file \"\$ENV{DESTDIR}${VELQOR_P11KIT_MODULE_CONFIGS}/velqor-pkcs11.module\")
  if(NOT velqor_machine_install)
    set(module_file \"\${CMAKE_INSTALL_PREFIX}/share/p11-kit/modules/velqor-pkcs11.module\")
  endif()
  message(STATUS \"Installing: \${module_file}\")
  file(WRITE \"\${module_file}\" \"# The VelqorKey token's PKCS #11 module\\nmodule: \${module_path}\\n\")
")

# The machine's lock folder, as a package makes its folder under /run: a tmpfiles.d entry that
# makes it at every boot, and made now too, so that root's and every user's processes share the
# token's lock from the first use on. The folder is given its mode (0700 as an umask left it, or
# open to others); a missing file is made with its mode from its first moment (no umask applies:
# `set -C` makes it only where no name is), and a file there already is never changed, whatever
# its links, as the install cannot tell one root made there from one moved in while the folder was
# open to others: one that is not a plain file of root's with mode 0666, and one with other links,
# is said in one line.
install(FILES ${PROJECT_SOURCE_DIR}/platform/lock/tmpfiles.conf DESTINATION lib/tmpfiles.d RENAME velqor.conf)
install(CODE "
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND velqor_machine_install)
    file(READ \"${PROJECT_SOURCE_DIR}/platform/lock/tmpfiles.conf\" entries)
    string(REGEX MATCHALL \"\\nf /run/velqor/[^ ]+\" files \"\${entries}\")
    if(IS_SYMLINK /run/velqor OR (EXISTS /run/velqor AND NOT IS_DIRECTORY /run/velqor))
      message(STATUS \"Left as it is: /run/velqor is a link or not a folder; the token's lock takes each user's own folders until root removes it\")
    else()
      file(MAKE_DIRECTORY /run/velqor)
      file(CHMOD /run/velqor PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
           WORLD_READ WORLD_EXECUTE)
      foreach(entry \${files})
        string(REGEX REPLACE \"^\\nf \" \"\" file \"\${entry}\")
        if(NOT EXISTS \"\${file}\" AND NOT IS_SYMLINK \"\${file}\")
          message(STATUS \"Installing: \${file}\")
          execute_process(COMMAND sh -c \"umask 0 && set -C && : > \\\"\$1\\\"\" sh \"\${file}\")
        endif()
        set(found \"link\")
        if(NOT IS_SYMLINK \"\${file}\")
          execute_process(COMMAND stat -c \"%F, mode %a, owner %u, %h links\" \"\${file}\" OUTPUT_VARIABLE found
                          OUTPUT_STRIP_TRAILING_WHITESPACE)
        endif()
        if(NOT found MATCHES \"^regular (empty )?file, mode 666, owner 0, \")
          message(STATUS \"Left as it is: \${file} (\${found}); the token's lock is shared by every user only once root removes it\")
        elseif(NOT found MATCHES \", 1 links\$\")
          message(STATUS \"Left as it is: \${file} (\${found}); another link changes nothing of the token's lock\")
        endif()
      endforeach()
    endif()
    message(STATUS \"Programs that have an earlier build of the library loaded share the token's lock with this one only once restarted\")
  endif()
")
