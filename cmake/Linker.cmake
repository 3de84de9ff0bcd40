# Links with gold, several threads, where the toolchain has it (binutils does on
# Debian). The test binaries carry hundreds of megabytes of debug information of
# the layers they link: a link of the SDK's test binary takes 8.7 s with the
# default BFD linker and 4.1 s with gold, and every build links about thirty
# programs. (lld 14 links faster still, but its output made libgcc's unwinder abort
# on an exception thrown through a host callback, which the storage tests do.)
option(QV_USE_GOLD "Link with gold when the toolchain has it" ON)
if(QV_USE_GOLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=gold;LINKER:--threads" QV_HAVE_GOLD)
  if(QV_HAVE_GOLD)
    add_link_options(-fuse-ld=gold LINKER:--threads)
  else()
    message(STATUS "gold not found: linking with the default linker")
  endif()
endif()
