# How the tree compiles and links in little time.

# mold where Debian's package is present, lld otherwise: the system linker
# takes several times longer on the large test programs.
find_program(ORVEL_MOLD mold)
find_program(ORVEL_LLD ld.lld)
if(ORVEL_MOLD)
  add_link_options(-fuse-ld=mold)
elseif(ORVEL_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Sources compile in batches: the headers nearly every source includes (Asio
# through core/async.hpp, nlohmann json, fmt, the program's state) are most of
# its compile time, and a batch parses them once. Names at file scope must
# therefore differ between the sources of one folder. Small batches keep a
# one-file change quick to rebuild. (Precompiled headers were tried first:
# with g++ 12, loading one with these headers cost more than it saved.)
# The sanitized build is made whole by the test command (and CI) rather than
# edited file by file, so its batches are twice as large.
option(ORVEL_UNITY "Compile each target's sources in batches" ON)
if(ORVEL_SANITIZE)
  set(ORVEL_UNITY_BATCH 12 CACHE STRING "Sources in one batch of the unity build")
else()
  set(ORVEL_UNITY_BATCH 6 CACHE STRING "Sources in one batch of the unity build")
endif()
if(ORVEL_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${ORVEL_UNITY_BATCH})
  # g++ takes a batch's sources for headers and warns of every type of a
  # source's own (anonymous namespace) that a template of a header holds.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND ORVEL_WARNINGS -Wno-subobject-linkage)
  endif()
endif()

# A developer's tree for editing: the folders' libraries shared, and a program
# or test relinked only when a library it links is rebuilt with other symbols
# (never for a changed function body), so a one-file change rebuilds one
# object and one library. Off in CI and for the program as shipped.
option(ORVEL_SHARED_LIBS "Build the folders' libraries as shared libraries (for editing)" OFF)
if(ORVEL_SHARED_LIBS)
  set(ORVEL_LIBRARY_KIND SHARED)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  set(CMAKE_LINK_DEPENDS_NO_SHARED ON)
else()
  set(ORVEL_LIBRARY_KIND STATIC)
endif()
