# Every dependency comes from Debian's packages. gRPC, protobuf, absl, OpenSSL,
# zlib, glog and gflags are linked from their static archives: with the shared
# ones, loading ~60 libraries costs more start-up time than quorin's whole run
# for most commands.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(pugixml CONFIG REQUIRED)
find_package(yaml-cpp CONFIG REQUIRED)  # reading kubeconfig; target yaml-cpp
find_package(CURL REQUIRED)  # headers only: libcurl is loaded on first use
find_package(SQLite3 REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

function(quorin_static_archives out)
  set(paths "")
  foreach(name IN LISTS ARGN)
    if(name MATCHES "^(dl|rt|atomic|pthread)$")
      continue()
    endif()
    find_library(QUORIN_STATIC_${name} NAMES lib${name}.a REQUIRED)
    list(APPEND paths ${QUORIN_STATIC_${name}})
  endforeach()
  list(REMOVE_DUPLICATES paths)
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

execute_process(
  COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs-only-l grpc++ protobuf
  OUTPUT_VARIABLE _grpc_libs OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(_grpc_libs UNIX_COMMAND "${_grpc_libs}")
list(TRANSFORM _grpc_libs REPLACE "^-l" "")
quorin_static_archives(QUORIN_GRPC_ARCHIVES ${_grpc_libs} glog gflags)

# glog's stack walks reach libunwind through quorin_unwind, which loads it on
# the first walk: linked, libunwind.so and liblzma were mapped at every start
# (and libunwind's static archive clashes with libgcc_eh). Its entry points
# carry the machine's name, so other machines link libunwind as before.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  add_library(quorin_unwind STATIC
    ${PROJECT_SOURCE_DIR}/src/quorin/diag/unwind_on_demand.cpp)
  target_link_libraries(quorin_unwind PRIVATE ${CMAKE_DL_LIBS})
else()
  add_library(quorin_unwind INTERFACE)
  target_link_libraries(quorin_unwind INTERFACE unwind)
endif()

# gRPC, protobuf, absl, OpenSSL, zlib, glog and gflags as one link group, so
# the order of the archives does not matter.
add_library(quorin_grpc INTERFACE)
target_include_directories(quorin_grpc SYSTEM INTERFACE
  $<TARGET_PROPERTY:gRPC::grpc++,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(quorin_grpc INTERFACE
  "-Wl,--start-group" ${QUORIN_GRPC_ARCHIVES} quorin_unwind "-Wl,--end-group"
  ${CMAKE_DL_LIBS} rt atomic Threads::Threads)

# pugixml and yaml-cpp from their static archives as well: their shared builds
# would load libstdc++.so beside the copy linked into the fast-start build.
quorin_static_archives(QUORIN_FORMAT_ARCHIVES pugixml yaml-cpp)
add_library(quorin_formats INTERFACE)
target_include_directories(quorin_formats SYSTEM INTERFACE
  $<TARGET_PROPERTY:pugixml::pugixml,INTERFACE_INCLUDE_DIRECTORIES>
  $<TARGET_PROPERTY:yaml-cpp,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(quorin_formats INTERFACE ${QUORIN_FORMAT_ARCHIVES})
