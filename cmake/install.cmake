# What "cmake --install" lays out. Each build installs what it is for:
#   the dynamic build (component "producer"): mkpatch with PKCS#11, updater-trial and make-sample-patch on the
#     PATH, the manual pages and the documents, and what the trial reads at run time;
#   the static build: the updater that goes into patches (component "producer") and the unit's update service
#     with its static mkpatch (component "unit").
# Test programs, test libraries and the test bed's helpers are never installed.
include(GNUInstallDirs)

set(UPDATER_LIB_DIR ${CMAKE_INSTALL_LIBDIR}/updater)
# The unit's update service: its static mkpatch and apply-patch, off the PATH.
set(UNIT_LIB_DIR ${UPDATER_LIB_DIR}/unit)
# The trial's modules and the files it reads, laid out as in this tree so that it runs unchanged.
set(TRIAL_DIR ${UPDATER_LIB_DIR}/trial)
set(SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING "Where the systemd units go, below the prefix")

set(EXEC_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# A program of this build at DEST (below the prefix). The install refuses it when it was not built, saying
# so, where CMake's own message would only name a missing file.
function(install_built target dest component)
  install(CODE "if(NOT EXISTS \"$<TARGET_FILE:${target}>\")
  message(FATAL_ERROR \"${target} was not built: cmake --build ${CMAKE_BINARY_DIR} --target ${target}, then install\")
endif()" COMPONENT ${component})
  install(TARGETS ${target} DESTINATION ${dest} COMPONENT ${component})
endfunction()

# A relative symbolic link at DEST/NAME (below the prefix) to TARGET (below the prefix), made in the build
# tree and installed as a link. The install refuses it while TARGET is not installed, so that it never
# leaves a dangling link; WHERE_FROM says what installs TARGET when another build does.
function(install_link target dest name component)
  set(link ${CMAKE_BINARY_DIR}/install-links/${dest}/${name})
  get_filename_component(link_dir ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${link_dir})
  file(RELATIVE_PATH relative /${dest} /${target})
  file(CREATE_LINK ${relative} ${link} SYMBOLIC)
  set(where_from "${ARGN}")
  if(NOT where_from)
    set(where_from "this build installs it first")
  endif()
  install(CODE "if(NOT EXISTS \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${target}\")
  message(FATAL_ERROR \"${dest}/${name} links to ${target}, and ${target} is not installed in \${CMAKE_INSTALL_PREFIX} (${where_from})\")
endif()" COMPONENT ${component})
  install(FILES ${link} DESTINATION ${dest} COMPONENT ${component})
endfunction()

# The service's unit file, made in every build (the tests check it from any build).
set(UNIT_LIBEXEC_DIR ${CMAKE_INSTALL_FULL_LIBDIR}/updater/unit)
configure_file(${CMAKE_SOURCE_DIR}/service/updater-patch@.service.in ${CMAKE_BINARY_DIR}/service/updater-patch@.service
               @ONLY)

if(UPDATER_STATIC)
  install_built(updater ${UPDATER_LIB_DIR} producer)
  install_built(mkpatch ${UNIT_LIB_DIR} unit)
  install_built(apply-patch ${UNIT_LIB_DIR} unit)
  install(FILES ${CMAKE_BINARY_DIR}/service/updater-patch@.service DESTINATION ${SYSTEMD_UNIT_DIR}
          COMPONENT unit)
  install(FILES ${CMAKE_SOURCE_DIR}/docs/apply-patch.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT unit)
  install(FILES ${CMAKE_SOURCE_DIR}/docs/unit-service.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT unit)
else()
  install_built(mkpatch ${CMAKE_INSTALL_BINDIR} producer)
  install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/updater-trial ${CMAKE_SOURCE_DIR}/tools/make-sample-patch
          DESTINATION ${TRIAL_DIR}/tools COMPONENT producer)
  install(FILES ${CMAKE_SOURCE_DIR}/tools/trial_screen.py ${CMAKE_SOURCE_DIR}/tools/trial_verdict.py
          DESTINATION ${TRIAL_DIR}/tools COMPONENT producer)
  install_link(${TRIAL_DIR}/tools/updater-trial ${CMAKE_INSTALL_BINDIR} updater-trial producer)
  install_link(${TRIAL_DIR}/tools/make-sample-patch ${CMAKE_INSTALL_BINDIR} make-sample-patch producer)
  # The simulated appliance the trial lays out, and the patch tool's verdicts on it; its pytest fixtures stay
  # behind. Nothing is installed from tests/.
  foreach(module __init__ blocklog blocklog_records full_patch helper sysapi syslog_capture unit unitfs)
    install(FILES ${CMAKE_SOURCE_DIR}/appliance/${module}.py DESTINATION ${TRIAL_DIR}/appliance COMPONENT producer)
  endforeach()
  # The trial's build tree: the version, the meanings of the updater's statuses, the patch tool, the static updater of the static build, and the
  # unit's checksum and partition tools and call recorder, which the trial puts into its simulated unit only.
  install(FILES ${CMAKE_BINARY_DIR}/project-version ${CMAKE_BINARY_DIR}/status-table.json
          DESTINATION ${TRIAL_DIR}/build COMPONENT producer)
  install_link(${CMAKE_INSTALL_BINDIR}/mkpatch ${TRIAL_DIR}/build/bin mkpatch producer)
  install_link(${UPDATER_LIB_DIR}/updater ${TRIAL_DIR}/build/bin updater producer
               "the static build installs it: cmake --install build-static --component producer first")
  # The appliance's checksum program ("cksum -o 3") for mkpatch --cksum on a producer's machine.
  install_built(cksum_standin ${UPDATER_LIB_DIR} producer)
  install_link(${UPDATER_LIB_DIR}/cksum ${TRIAL_DIR}/build/bin/standin cksum producer)
  install_built(sfdisk_standin ${TRIAL_DIR}/build/bin/standin producer)
  install(PROGRAMS ${CMAKE_BINARY_DIR}/bin/standin/recorder DESTINATION ${TRIAL_DIR}/build/bin/standin
          COMPONENT producer)
  install(FILES ${CMAKE_SOURCE_DIR}/docs/mkpatch.1 ${CMAKE_SOURCE_DIR}/docs/updater-trial.1
                ${CMAKE_SOURCE_DIR}/docs/make-sample-patch.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT producer)
  install(FILES ${CMAKE_SOURCE_DIR}/docs/updater.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT producer)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/patch-format.md
                ${CMAKE_SOURCE_DIR}/docs/mkpatch.md ${CMAKE_SOURCE_DIR}/docs/unit-service.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT producer)
endif()
