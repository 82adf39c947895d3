# Read by cpack before it packs: the package's library dependencies are
# computed by dpkg-shlibdeps, and a package without them would install a
# program that cannot start.
cmake_policy(PUSH)
# A program must be executable to count, as for CPack's own search.
cmake_policy(SET CMP0109 NEW)
find_program(DEDUPE_SHLIBDEPS dpkg-shlibdeps)
cmake_policy(POP)
if(NOT DEDUPE_SHLIBDEPS)
  message(FATAL_ERROR "dpkg-shlibdeps not found, which computes the package's "
    "library dependencies: apt-get install dpkg-dev (sh scripts/deps.sh)")
endif()
