# Turns config/builtin.json and every file under web/ into byte arrays with their content types.
file(GLOB_RECURSE files RELATIVE ${ROOT}/web ${ROOT}/web/*)
# Picture sources and the scripts that regenerate fonts and pictures stay out of the executable.
list(FILTER files EXCLUDE REGEX "(^img/src/|\\.sh$)")
list(SORT files)
set(out "// Generated at build time from config/ and web/.\n#include \"app/embedded.h\"\n\nnamespace vesk {\nnamespace {\n")
set(table "")
set(i 0)

function(content_type name var)
  get_filename_component(ext ${name} LAST_EXT)
  string(TOLOWER "${ext}" ext)
  set(types ".html=text/html\; charset=utf-8" ".js=text/javascript\; charset=utf-8"
            ".css=text/css\; charset=utf-8" ".svg=image/svg+xml" ".png=image/png" ".jpg=image/jpeg"
            ".jpeg=image/jpeg" ".webp=image/webp" ".ico=image/x-icon" ".woff2=font/woff2" ".woff=font/woff"
            ".ttf=font/ttf" ".otf=font/otf" ".json=application/json" ".txt=text/plain\; charset=utf-8")
  set(result "application/octet-stream")
  foreach(t IN LISTS types)
    string(FIND "${t}" "=" eq)
    string(SUBSTRING "${t}" 0 ${eq} e)
    math(EXPR start "${eq} + 1")
    string(SUBSTRING "${t}" ${start} -1 ct)
    if(e STREQUAL ext)
      set(result "${ct}")
    endif()
  endforeach()
  set(${var} "${result}" PARENT_SCOPE)
endfunction()

function(bytes_of path var)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" len)
  if(len EQUAL 0)
    set(${var} "0" PARENT_SCOPE)
    return()
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  set(${var} "${hex}" PARENT_SCOPE)
endfunction()

# The built-in configuration names the Windows core archive; the Linux build carries the Linux
# archive of the same release and its digest instead.
file(READ ${ROOT}/config/builtin.json cfgtext)
if(NOT TARGET_WINDOWS)
  string(REPLACE "windows-amd64.zip" "linux-amd64.tar.gz" cfgtext "${cfgtext}")
  string(REPLACE "d8b86ef58936dba9230ec6a57ffa4243933f3c14ef4809828b6c553440ed1518"
                 "e2bdf179c15a3652955dc44867e33ca0965c9c9b91b34267dcc5a5d639a5feee" cfgtext "${cfgtext}")
endif()
file(WRITE ${OUT}.json "${cfgtext}")
bytes_of(${OUT}.json cfgbytes)
file(SIZE ${OUT}.json cfgsize)
string(APPEND out "const unsigned char kBuiltin[] = {${cfgbytes}};\n")

foreach(f IN LISTS files)
  bytes_of(${ROOT}/web/${f} b)
  file(SIZE ${ROOT}/web/${f} size)
  content_type(${f} ct)
  string(APPEND out "const unsigned char kFile${i}[] = {${b}};\n")
  string(APPEND table "    {\"/${f}\", \"${ct}\", {reinterpret_cast<const char*>(kFile${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()

string(APPEND out "}  // namespace\n\nstd::string_view builtinConfigText() {\n  return {reinterpret_cast<const char*>(kBuiltin), ${cfgsize}};\n}\n\n")
string(APPEND out "const std::vector<EmbeddedFile>& webFiles() {\n  static const std::vector<EmbeddedFile> files = {\n${table}  };\n  return files;\n}\n\n}  // namespace vesk\n")
file(WRITE ${OUT}.tmp "${out}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
