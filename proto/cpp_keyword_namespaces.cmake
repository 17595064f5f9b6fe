# Renames C++ namespaces that protoc derives from package words which are C++
# keywords (velmora.namespace.v1beta1 -> velmora::namespace_::v1beta1), since
# protoc 3.21 writes them unescaped and the result does not compile. The
# trailing underscore is protoc's own escape for keyword field names.
#
# Usage: cmake -DKEYWORDS=<kw,...> -DSTEM=<gen dir>/<file path without .proto>
#              -P cpp_keyword_namespaces.cmake
# Only C++ tokens change: descriptor strings and full method names keep the
# dotted package, so the wire is unaffected.

string(REPLACE "," ";" KEYWORDS "${KEYWORDS}")
foreach(_file IN ITEMS ${STEM}.pb.h ${STEM}.pb.cc ${STEM}.grpc.pb.h ${STEM}.grpc.pb.cc)
  file(READ ${_file} _text)
  set(_orig "${_text}")
  foreach(_kw IN LISTS KEYWORDS)
    # Namespace definitions: "namespace namespace {".
    string(REGEX REPLACE "namespace ${_kw} {" "namespace ${_kw}_ {"
      _text "${_text}")
    # Qualified names: "::velmora::namespace::v1beta1::Foo". A keyword directly
    # followed by "::" is never valid C++, so no real keyword use matches.
    string(REGEX REPLACE "([^A-Za-z0-9_])${_kw}::" "\\1${_kw}_::"
      _text "${_text}")
  endforeach()
  if(NOT _text STREQUAL _orig)
    file(WRITE ${_file} "${_text}")
  endif()
endforeach()
