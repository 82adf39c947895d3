# Read by cpack before it packs: the package's library dependencies are
# computed by dpkg-shlibdeps, and a package without them would install a
# program that cannot start.
find_program(DEDUPE_SHLIBDEPS dpkg-shlibdeps)
if(NOT DEDUPE_SHLIBDEPS)
  message(FATAL_ERROR "dpkg-shlibdeps not found, which computes the package's "
    "library dependencies: apt-get install dpkg-dev (sh scripts/deps.sh)")
endif()
