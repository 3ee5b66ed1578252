# The hardening flags of a Debian daemon, for builds that are not handed
# their flags: stack protector and stack clash protection, control-flow
# protection on x86, fortified libc calls where the build optimises, a
# position-independent executable, and relocations resolved and made
# read-only at start.
#
# A build handed flags (CXXFLAGS, CPPFLAGS or LDFLAGS in the environment of
# the first configure, as dpkg-buildflags gives them to the Debian package)
# takes those as they are, and nothing is added: PEERLET_HARDENING defaults
# to OFF there.

if(DEFINED ENV{CXXFLAGS} OR DEFINED ENV{CPPFLAGS} OR DEFINED ENV{LDFLAGS})
  set(peerlet_hardening_default OFF)
else()
  set(peerlet_hardening_default ON)
endif()
option(PEERLET_HARDENING "Add a Debian daemon's hardening flags (off when flags are handed in)"
       ${peerlet_hardening_default})

if(PEERLET_HARDENING)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection -fPIE)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
    add_compile_options(-fcf-protection)
  endif()
  # _FORTIFY_SOURCE needs optimisation (an unoptimised build would warn on
  # every file) and is left out under the sanitizers, which check the same
  # calls their own way.
  if(NOT PEERLET_SANITIZE AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    add_compile_definitions(_FORTIFY_SOURCE=2)
  endif()
  add_link_options(-pie LINKER:-z,relro LINKER:-z,now)
endif()
