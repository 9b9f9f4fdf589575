# Writes OUT, a C++ unit holding each of FILES (a list of NAME=PATH) as
# `extern const std::string_view NAME` in namespace collector::page_files,
# so that the collector serves its page without files beside it.
# Run as: cmake -DOUT=... -DFILES="a=x;b=y" -P embed.cmake
set(delim "vorlan_page_file")
set(text "// Made by collector/embed.cmake from the page's files; edit those.\n#include <string_view>\n\nnamespace collector::page_files {\n")
foreach(pair IN LISTS FILES)
  string(FIND "${pair}" "=" eq)
  string(SUBSTRING "${pair}" 0 ${eq} name)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${pair}" ${from} -1 path)
  file(READ "${path}" content)
  string(FIND "${content}" ")${delim}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} holds the text that ends the raw string, )${delim}\": rename the delimiter")
  endif()
  string(APPEND text "extern const std::string_view ${name};\nconst std::string_view ${name} = R\"${delim}(${content})${delim}\";\n\n")
endforeach()
string(APPEND text "}  // namespace collector::page_files\n")
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
