# Build-time settings. Addresses of outside services can also be overridden at
# run time through VELMORA_<NAME> (see docs/SETTINGS.md); the version record
# is fixed at build time.

set(QUORIN_PROD_API_HOST "api.velmora.io" CACHE STRING "Production API server host name")
set(QUORIN_QA_API_HOST "api.qa.velmora.io" CACHE STRING "QA API server host name")
set(QUORIN_PROD_PUBLIC_DOMAIN "velmora.io" CACHE STRING "Production public domain")
set(QUORIN_GA_KEY "" CACHE STRING "Google Analytics tracking id (UA-n-n); empty sends nothing")
set(QUORIN_GA_CLIENT_ID "35009a79-1a05-49d7-b876-2b884d0f825b" CACHE STRING "Analytics client id shared by all users")
set(QUORIN_GA_ENDPOINT "https://www.google-analytics.com/collect" CACHE STRING "Analytics collection endpoint")
set(QUORIN_STORVIK_DOCKER_HOST "docker.storvik.velmora.io" CACHE STRING "Host name of the Storvik Docker registry")
set(QUORIN_STORVIK_MAVEN_HOST "maven.storvik.velmora.io" CACHE STRING "Host name of the Storvik Maven repository")
set(QUORIN_STORVIK_NPM_HOST "npm.storvik.velmora.io" CACHE STRING "Host name of the Storvik npm registry")
set(QUORIN_STORVIK_COMPOSER_URL "https://composer.storvik.velmora.io" CACHE STRING "Address of the Storvik Composer service")
set(QUORIN_ANALYTICS_TIMEOUT_MS "3000" CACHE STRING "Upper bound of the analytics post, in milliseconds")
set(QUORIN_FILE_LOCK_TIMEOUT_MS "10000" CACHE STRING "Upper bound of waiting for another run's lock on a user file, in milliseconds")
set(QUORIN_PROD_CLUSTER_DOMAIN "k8s.velmora.io" CACHE STRING "Production cluster domain")
set(QUORIN_PROD_TEAM_DOMAIN "velmora.team" CACHE STRING "Production team domain")
set(QUORIN_QA_CLUSTER_DOMAIN "k8s.qa.velmora.io" CACHE STRING "QA cluster domain")
set(QUORIN_QA_PUBLIC_DOMAIN "qa.velmora.io" CACHE STRING "QA public domain")
set(QUORIN_QA_TEAM_DOMAIN "qa.velmora.team" CACHE STRING "QA team domain")
set(QUORIN_RELEASE_STORAGE_URL "https://storage.velmora.io" CACHE STRING "Public object storage of the release index (scheme and host)")
set(QUORIN_RELEASE_CDN_URL "https://cdn.velmora.io" CACHE STRING "Release CDN of the production executables (scheme and host)")
set(QUORIN_RELEASE_CHECK_TIMEOUT_MS "3000" CACHE STRING "Upper bound of the release index fetch, in milliseconds")
set(QUORIN_CONDUIT_CONNECT_TIMEOUT_MS "15000" CACHE STRING "Upper bound of connecting to the team's Conduit server, in milliseconds")
set(QUORIN_HTTP_LOW_SPEED_LIMIT "1" CACHE STRING "HTTP calls slower than this many bytes a second for HTTP_LOW_SPEED_TIME_S end")
set(QUORIN_HTTP_LOW_SPEED_TIME_S "60" CACHE STRING "Seconds an HTTP call may stay below HTTP_LOW_SPEED_LIMIT before it ends")
set(QUORIN_HTTP_SMALL_CALL_TIMEOUT_MS "30000" CACHE STRING "Upper bound of small HTTP calls (token check, digest fetch), in milliseconds")
set(QUORIN_GRPC_CALL_TIMEOUT_MS "60000" CACHE STRING "Deadline of every platform API call, in milliseconds")

# The CI installer (`ci init`).
set(QUORIN_ECHO_SERVICE_URL "https://api.ipify.org/?format=json" CACHE STRING "Public address echo service: answers {\"ip\": \"<caller>\"}")
set(QUORIN_ECHO_TIMEOUT_MS "5000" CACHE STRING "Upper bound of the echo service request, in milliseconds")
set(QUORIN_KEY_STORE_PASSWORD "changeit" CACHE STRING "Default password of the CI host's Java key and trust stores")
set(QUORIN_CI_CA_COMMON_NAME "velmora-ci-ca.local" CACHE STRING "Common name of a self-signed Jenkins master's private CA")
set(QUORIN_CI_SELF_SIGNED_NAME "jenkins.velmora.local" CACHE STRING "Common name of a self-signed Jenkins master's certificate")
set(QUORIN_LETSENCRYPT_URL "https://acme-v02.api.letsencrypt.org/directory" CACHE STRING "Let's Encrypt ACME directory (production)")
set(QUORIN_LETSENCRYPT_STAGING_URL "https://acme-staging-v02.api.letsencrypt.org/directory" CACHE STRING "Let's Encrypt ACME directory (staging; qa, dev, boxdev)")
set(QUORIN_SALTSTACK_REPO_HOST "repo.saltstack.com" CACHE STRING "Host of SaltStack's apt repository (deb lines over http, keys over https)")
set(QUORIN_GOOGLE_APT_HOST "packages.cloud.google.com" CACHE STRING "Host of Google's apt repository (gcsfuse)")
set(QUORIN_CI_CERT_FETCH_TIMEOUT_MS "10000" CACHE STRING "Upper bound of reading the Jenkins server's certificate chain, in milliseconds")

# The version record.
set(QUORIN_VERSION_NAME "" CACHE STRING "Program name in the version record")
set(QUORIN_VERSION "${PROJECT_VERSION}" CACHE STRING "Release version")
set(QUORIN_GIT_BRANCH "release-0.11" CACHE STRING "Branch of the release commit")
set(QUORIN_GIT_TAG "0.11.0" CACHE STRING "Tag of the release commit")

string(TOLOWER "${CMAKE_SYSTEM_NAME}" QUORIN_OS)
string(TOLOWER "${CMAKE_HOST_SYSTEM_NAME}" QUORIN_BUILD_HOST_OS)
function(quorin_arch_name processor out)
  if(processor MATCHES "^(x86_64|AMD64|amd64)$")
    set(${out} "amd64" PARENT_SCOPE)
  elseif(processor MATCHES "^(i.86|x86)$")
    set(${out} "386" PARENT_SCOPE)
  elseif(processor MATCHES "^(aarch64|arm64)$")
    set(${out} "arm64" PARENT_SCOPE)
  else()
    set(${out} "${processor}" PARENT_SCOPE)
  endif()
endfunction()
quorin_arch_name("${CMAKE_SYSTEM_PROCESSOR}" QUORIN_ARCH)
quorin_arch_name("${CMAKE_HOST_SYSTEM_PROCESSOR}" QUORIN_BUILD_HOST_ARCH)
cmake_host_system_information(RESULT QUORIN_BUILD_HOST QUERY HOSTNAME)

find_package(Git QUIET)
set(QUORIN_COMMIT_HASH "0000000000000000000000000000000000000000")
set(QUORIN_COMMIT_TIMESTAMP "")
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _hash
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND _hash MATCHES "^[0-9a-f]+$")
    set(QUORIN_COMMIT_HASH "${_hash}")
    execute_process(COMMAND ${GIT_EXECUTABLE} show -s --format=%cd --date=format:%Y-%m-%dT%H:%M:%S HEAD
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE QUORIN_COMMIT_TIMESTAMP
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
string(TIMESTAMP QUORIN_BUILD_TIMESTAMP "%Y-%m-%dT%H:%M:%S.%f" UTC)

set(QUORIN_GENERATED_INCLUDE ${CMAKE_BINARY_DIR}/gen_include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
  ${QUORIN_GENERATED_INCLUDE}/quorin/build_settings.h @ONLY)
