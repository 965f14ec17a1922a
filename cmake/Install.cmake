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
# token's lock from the first use on. Files there already keep their content and are only given the
# modes the entry names (a process may hold them; an earlier hand or umask may have left others),
# the folder first (open to others, it may hold what another user put there); a file of another
# owner or with another link is left as it is, said in one line (the lock refuses it).
install(FILES ${PROJECT_SOURCE_DIR}/platform/lock/tmpfiles.conf DESTINATION lib/tmpfiles.d RENAME velqor.conf)
install(CODE "
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND velqor_machine_install)
    file(READ \"${PROJECT_SOURCE_DIR}/platform/lock/tmpfiles.conf\" entries)
    string(REGEX MATCHALL \"\\nf /run/velqor/[^ ]+\" files \"\${entries}\")
    if(NOT IS_SYMLINK /run/velqor)
      file(MAKE_DIRECTORY /run/velqor)
      file(CHMOD /run/velqor PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
           WORLD_READ WORLD_EXECUTE)
      foreach(entry \${files})
        string(REGEX REPLACE \"^\\nf \" \"\" file \"\${entry}\")
        set(links_and_owner \"1 0\")
        if(EXISTS \"\${file}\" AND NOT IS_SYMLINK \"\${file}\")
          execute_process(COMMAND stat -c \"%h %u\" \"\${file}\" OUTPUT_VARIABLE links_and_owner
                          OUTPUT_STRIP_TRAILING_WHITESPACE)
        endif()
        if(IS_SYMLINK \"\${file}\" OR NOT links_and_owner STREQUAL \"1 0\")
          message(STATUS \"Left as it is: \${file} is a link, another user's or has another link (links, owner: \${links_and_owner}); the token's lock refuses it until root removes it\")
        else()
          message(STATUS \"Installing: \${file}\")
          if(NOT EXISTS \"\${file}\")
            file(TOUCH \"\${file}\")
          endif()
          file(CHMOD \"\${file}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ GROUP_WRITE
                                         WORLD_READ WORLD_WRITE)
        endif()
      endforeach()
    endif()
    message(STATUS \"Programs that have an earlier build of the library loaded share the token's lock with this one only once restarted\")
  endif()
")
