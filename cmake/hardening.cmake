# The hardening Debian applies to its packages, on every target that takes the project's
# flags: position-independent executables, read-only relocations bound at start-up,
# stack protection and the fortified C library calls.
#
# -fPIE rather than POSITION_INDEPENDENT_CODE: that property compiles the static library
# with -fPIC, whose interposable functions the optimiser may not inline; everything here
# ends up in an executable.
target_compile_options(dravel_flags INTERFACE -fPIE -fstack-protector-strong
                                              # Undefining first keeps a compiler that sets its own level quiet.
                                              -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
target_link_options(dravel_flags INTERFACE -pie LINKER:-z,relro LINKER:-z,now)
