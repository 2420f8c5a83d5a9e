# Writes OUTPUT, the header holding fwsim's version: RELEASE and, in a git
# checkout, its description; a tarball without .git gets RELEASE alone. Run at
# every build, so the version follows the checkout; OUTPUT is rewritten only
# when the version changed, so nothing rebuilds otherwise.
set(Version ${RELEASE})
if(GIT_EXECUTABLE AND EXISTS ${SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE Described OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE Status)
  if(Status EQUAL 0 AND Described)
    set(Version "${RELEASE}+${Described}")
  endif()
endif()
file(WRITE ${OUTPUT}.new "#pragma once\ninline constexpr const char kFwsimVersion[] = \"${Version}\";\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
