# Assembles one settings page template: every line that is exactly
# "<!--#include NAME-->" is replaced, byte for byte, by the file NAME from
# the page source's folder. The pages carry their shared script and style
# inline so that the program's output is the whole page, with no second
# request; this keeps a single copy of that shared part in the sources.
#
#   cmake -DIN=page.htm.in -DOUT=page.htm [-DSTRIP_NOTES=ON] -P assemble.cmake
#
# With STRIP_NOTES, the notes for the page's developers (a comment whose
# "<!--" and "-->" each stand alone on their line) are left out of the
# page, for pages that go to every device and are nobody's business there.
#
# Included files are taken as they are (no nested includes); an unknown
# include name, or a marker that is not alone on its line, fails the build
# rather than leaving a broken page.

if(NOT DEFINED IN OR NOT DEFINED OUT)
  message(FATAL_ERROR "usage: cmake -DIN=<page source> -DOUT=<page> -P assemble.cmake")
endif()
get_filename_component(dir "${IN}" DIRECTORY)
file(READ "${IN}" text)
# A leading newline lets a marker on the first line count as a line start.
set(text "\n${text}")

# Names are plain file names in the source folder: no paths, no escaping.
string(REGEX MATCHALL "<!--#include [A-Za-z0-9_.-]+-->\n" markers "${text}")
list(REMOVE_DUPLICATES markers)
foreach(marker IN LISTS markers)
  string(REGEX REPLACE "^<!--#include ([A-Za-z0-9_.-]+)-->\n$" "\\1" name "${marker}")
  if(NOT EXISTS "${dir}/${name}")
    message(FATAL_ERROR "${IN}: included file ${name} not found in ${dir}")
  endif()
  file(READ "${dir}/${name}" part)
  # A marker is replaced only at the start of a line, so that the same text
  # inside a comment or a string of the page is not touched by accident.
  string(FIND "${text}" "\n${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${IN}: '${name}' include must stand alone on its line")
  endif()
  string(REPLACE "\n${marker}" "\n${part}" text "${text}")
endforeach()

# Included parts must not bring markers of their own: they are not expanded.
if(text MATCHES "<!--#include")
  message(FATAL_ERROR "${IN}: an include line is malformed or its file name is not plain")
endif()
if(STRIP_NOTES)
  foreach(round RANGE 100)
    string(FIND "${text}" "\n<!--\n" open)
    if(open EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${text}" ${open} -1 rest)
    string(FIND "${rest}" "\n-->\n" close)
    if(close EQUAL -1)
      message(FATAL_ERROR "${IN}: a note is not closed by a line '-->'")
    endif()
    math(EXPR tail "${open} + ${close} + 4")
    string(SUBSTRING "${text}" 0 ${open} head)
    string(SUBSTRING "${text}" ${tail} -1 after)
    set(text "${head}${after}")
  endforeach()
endif()
string(SUBSTRING "${text}" 1 -1 text)
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
