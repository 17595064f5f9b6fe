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
set(QUORIN_PROD_CLUSTER_DOMAIN "k8s.velmora.io" CACHE STRING "Production cluster domain")
set(QUORIN_PROD_TEAM_DOMAIN "velmora.team" CACHE STRING "Production team domain")
set(QUORIN_QA_CLUSTER_DOMAIN "k8s.qa.velmora.io" CACHE STRING "QA cluster domain")
set(QUORIN_QA_PUBLIC_DOMAIN "qa.velmora.io" CACHE STRING "QA public domain")
set(QUORIN_QA_TEAM_DOMAIN "qa.velmora.team" CACHE STRING "QA team domain")
set(QUORIN_RELEASE_STORAGE_URL "https://storage.velmora.io" CACHE STRING "Public object storage of the release index (scheme and host)")
set(QUORIN_RELEASE_CDN_URL "https://cdn.velmora.io" CACHE STRING "Release CDN of the production executables (scheme and host)")
set(QUORIN_RELEASE_CHECK_TIMEOUT_MS "3000" CACHE STRING "Upper bound of the release index fetch, in milliseconds")
set(QUORIN_CONDUIT_CONNECT_TIMEOUT_MS "15000" CACHE STRING "Upper bound of connecting to the team's Conduit server, in milliseconds")
# Cloud credential flows. The OAuth clients are the maker's own registrations
# (a Google "Desktop app" client, an Azure public client); release builds set
# them, and the flows refuse to start while they are empty.
set(QUORIN_GCE_OAUTH_CLIENT_ID "" CACHE STRING "Google OAuth client id (Desktop app) of the GCE credential flow")
set(QUORIN_GCE_OAUTH_CLIENT_SECRET "" CACHE STRING "Google OAuth client secret of that installed-app client (not confidential)")
set(QUORIN_GOOGLE_AUTH_URL "https://accounts.google.com/o/oauth2/auth" CACHE STRING "Google OAuth 2.0 authorization endpoint")
set(QUORIN_GOOGLE_TOKEN_URL "https://oauth2.googleapis.com/token" CACHE STRING "Google OAuth 2.0 token endpoint")
set(QUORIN_GOOGLE_RESOURCE_MANAGER_URL "https://cloudresourcemanager.googleapis.com" CACHE STRING "Cloud Resource Manager API root")
set(QUORIN_GOOGLE_IAM_URL "https://iam.googleapis.com" CACHE STRING "IAM API root")
set(QUORIN_GOOGLE_CONSOLE_URL "https://console.cloud.google.com" CACHE STRING "Google Cloud web console")
set(QUORIN_GCE_CALLBACK_TIMEOUT_S "300" CACHE STRING "How long the GCE flow waits for the browser's sign-in, in seconds")
set(QUORIN_AZURE_TENANT_ID "organizations" CACHE STRING "Tenant the Azure sign-in starts in (a GUID, or organizations)")
set(QUORIN_AZURE_CLIENT_ID "" CACHE STRING "Azure public client (application) id of the Azure credential flow")
set(QUORIN_AZURE_LOGIN_URL "https://login.microsoftonline.com" CACHE STRING "Microsoft identity platform authority")
set(QUORIN_AZURE_MANAGEMENT_URL "https://management.azure.com" CACHE STRING "Azure Resource Manager endpoint")
set(QUORIN_AZURE_MANAGEMENT_SCOPE "https://management.core.windows.net//user_impersonation" CACHE STRING "OAuth scope of Azure Resource Manager")
set(QUORIN_AZURE_GRAPH_URL "https://graph.microsoft.com" CACHE STRING "Microsoft Graph endpoint")
set(QUORIN_AZURE_GRAPH_SCOPE "https://graph.microsoft.com/Application.ReadWrite.All" CACHE STRING "OAuth scope of Microsoft Graph")
set(QUORIN_AZURE_ROLE_RETRY_LIMIT_S "300" CACHE STRING "How long the Azure flow retries the Contributor role assignment, in seconds")
set(QUORIN_CLOUD_API_TIMEOUT_MS "30000" CACHE STRING "Upper bound of each call to a cloud provider's API")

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
