# find_package(quorvel): the imported target quorvel::quorvel, the shared library
# with its include directory. The library links everything else it needs itself.
include("${CMAKE_CURRENT_LIST_DIR}/quorvelTargets.cmake")
