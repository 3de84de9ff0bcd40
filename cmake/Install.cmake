# What `cmake --install` (and `make install`) puts under the prefix:
#   include/quorvel/                 the public C headers
#   lib/libquorvel.so.<version>      stripped, SONAME libquorvel.so.<major>, with the
#                                    libquorvel.so.<major> and libquorvel.so links
#   lib/.debug/libquorvel.so.<version>.debug
#                                    its debug information, found by gdb through the
#                                    library's debug link
#   lib/pkgconfig/quorvel.pc         cc app.c $(pkg-config --cflags --libs quorvel)
#   lib/cmake/quorvel/               find_package(quorvel) with target quorvel::quorvel
# Paths are relative to the prefix given at install time, so `cmake --install
# --prefix <dir>` and DESTDIR both work on a build configured for another prefix.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QV_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/quorvel")
# The installed library's directory as the install script sees it.
set(QV_INSTALL_LIBRARY_DIR "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")

install(DIRECTORY include/quorvel DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

# The library is copied afresh on every install, so the debug split below always
# starts from the library as linked, never from an earlier stripped copy.
install(CODE "file(REMOVE \"${QV_INSTALL_LIBRARY_DIR}/$<TARGET_FILE_NAME:quorvel>\")")
install(TARGETS quorvel EXPORT quorvelTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(CODE "
  set(QV_OBJCOPY \"${CMAKE_OBJCOPY}\")
  set(QV_LIBRARY \"${QV_INSTALL_LIBRARY_DIR}/$<TARGET_FILE_NAME:quorvel>\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/SplitDebugInfo.cmake\")")

# The pkg-config file is written at install time: its prefix is the one the
# library is installed under, which `cmake --install --prefix` may change.
install(CODE "
  set(QV_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(QV_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(QV_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(QV_PC_VERSION \"${PROJECT_VERSION}\")
  set(QV_PC_FILE \"${QV_INSTALL_LIBRARY_DIR}/pkgconfig/quorvel.pc\")
  message(STATUS \"Installing: \${QV_PC_FILE}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/quorvel.pc.in\" \"\${QV_PC_FILE}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${QV_PC_FILE}\")")

# The CMake package; the generated targets file finds the prefix from its own place.
install(EXPORT quorvelTargets NAMESPACE quorvel:: DESTINATION "${QV_INSTALL_CMAKEDIR}")
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/quorvelConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_CURRENT_LIST_DIR}/quorvelConfig.cmake"
  "${CMAKE_CURRENT_BINARY_DIR}/quorvelConfigVersion.cmake"
  DESTINATION "${QV_INSTALL_CMAKEDIR}")
