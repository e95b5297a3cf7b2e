# Writes TEXT from SOURCE with CR LF line ends; with GROFF, SOURCE is a manual page and
# TEXT its plain rendering (no bold or underline by overstriking).
#   cmake -DSOURCE=S -DTEXT=T [-DGROFF=groff] -P windows-text.cmake
if(GROFF)
  execute_process(COMMAND ${GROFF} -man -Tutf8 -P-cbou -rLL=78n ${SOURCE} OUTPUT_VARIABLE text
                  COMMAND_ERROR_IS_FATAL ANY)
else()
  file(READ ${SOURCE} text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${TEXT} "${text}")
