# Writes the source that embeds the files listed in LIST (below ROOT) as NAME.
file(STRINGS ${LIST} files)
set(asm "")
set(decls "")
set(entries "")
set(i 0)
foreach(f ${files})
  if(f STREQUAL "")
    continue()
  endif()
  file(RELATIVE_PATH rel ${ROOT} ${f})
  file(SHA256 ${f} sum)
  set(sym "plm_embed_${NAME}_${i}")
  string(REPLACE "\\" "\\\\" fesc "${f}")
  string(REPLACE "\"" "\\\"" fesc "${fesc}")
  string(REPLACE "\\" "\\\\" relesc "${rel}")
  string(REPLACE "\"" "\\\"" relesc "${relesc}")
  string(APPEND asm "    // ${rel} sha256 ${sum}\n")
  string(APPEND asm "    \".globl ${sym}_start\\n.hidden ${sym}_start\\n.globl ${sym}_end\\n.hidden ${sym}_end\\n\"\n")
  string(APPEND asm "    \".balign 16\\n${sym}_start:\\n.incbin \\\"${fesc}\\\"\\n${sym}_end:\\n.byte 0\\n\"\n")
  string(APPEND decls "extern \"C\" const char ${sym}_start[];\nextern \"C\" const char ${sym}_end[];\n")
  string(APPEND entries "    {\"${relesc}\", std::string_view(${sym}_start, static_cast<size_t>(${sym}_end - ${sym}_start))},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(content "// Generated from the files below ${ROOT}; do not edit.
#include \"embedded/${NAME}.hpp\"

__asm__(
    \".section .rodata\\n\"
${asm}    \".previous\\n\");

${decls}
namespace pellomar::embedded {
const pellomar::platform::embed::FS& ${NAME}() {
  static const pellomar::platform::embed::File files[] = {
${entries}    {\"\", std::string_view()},
  };
  static const pellomar::platform::embed::FS fs(
      std::span<const pellomar::platform::embed::File>(files, ${i}));
  return fs;
}
}  // namespace pellomar::embedded
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUT} "${content}")
endif()
