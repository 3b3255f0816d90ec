# SPDX-License-Identifier: GPL-2.0
# A text file compiled in: writes a C++ source that defines a std::string_view with the file's
# text, as a raw string literal. Run as a build step (cmake -P), so that it works the same in cross
# builds, where only the host runs it:
#   cmake -DINPUT=FILE -DOUTPUT=SOURCE -DNAMESPACE=NS -DNAME=IDENTIFIER -P ZarnEmbedText.cmake
# The source declares the name itself; its user declares it too
# ("namespace NS { extern const std::string_view IDENTIFIER; }").
foreach(var INPUT OUTPUT NAMESPACE NAME)
	if(NOT DEFINED ${var})
		message(FATAL_ERROR "ZarnEmbedText.cmake: -D${var}=... is missing; it needs INPUT, OUTPUT, NAMESPACE and NAME")
	endif()
endforeach()
file(READ ${INPUT} text)
# The literal ends at the first )zarn_text" in the text: such a file would be cut there.
set(delimiter zarn_text)
string(FIND "${text}" ")${delimiter}\"" cut)
if(NOT cut EQUAL -1)
	message(FATAL_ERROR "${INPUT}: contains )${delimiter}\", which would end the raw string literal it is "
		"embedded as; write that sequence some other way")
endif()
file(WRITE ${OUTPUT} "// The text of ${INPUT}, written by cmake/ZarnEmbedText.cmake at build time: edit that file.
#include <string_view>

namespace ${NAMESPACE} {
extern const std::string_view ${NAME};
constinit const std::string_view ${NAME} = R\"${delimiter}(${text})${delimiter}\";
} // namespace ${NAMESPACE}
")
