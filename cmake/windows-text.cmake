# Writes TEXT from SOURCE with CR LF line ends; with GROFF, SOURCE is a manual page and
# TEXT its plain rendering as the Windows build's manual: in ASCII (plain hyphens and
# quotes), without bold or underline by overstriking and without hyphenated words.
#   cmake -DSOURCE=S -DTEXT=T [-DGROFF=groff] -P windows-text.cmake
if(GROFF)
  execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou -rLL=78n -rHY=0 -rWindows=1 ${SOURCE} OUTPUT_VARIABLE text
                  COMMAND_ERROR_IS_FATAL ANY)
else()
  file(READ ${SOURCE} text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${TEXT} "${text}")
