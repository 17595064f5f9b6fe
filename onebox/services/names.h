#ifndef ONEBOX_SERVICES_NAMES_H_
#define ONEBOX_SERVICES_NAMES_H_

#include <string_view>

namespace onebox::services {

// The names the platform services accept. A cluster's name becomes a label
// of its domain and a kubeconfig context, a credential's name is shown in
// lists and used in file names by clients: neither may carry control or
// direction-changing characters, path elements or unbounded length.

// A DNS label (RFC 1123): 1 to 63 ASCII letters, digits and hyphens, with a
// letter or digit at each end. Case does not matter to DNS; domains use the
// lower-case form.
bool ValidClusterName(std::string_view name);
inline constexpr char kClusterNameRule[] =
    "A cluster name must be a DNS label: 1 to 63 letters, digits and "
    "hyphens, starting and ending with a letter or digit.";

// 1 to 128 printable ASCII characters without "/" or "\", not starting with
// "." or a blank and not ending with a blank.
bool ValidCredentialName(std::string_view name);
inline constexpr char kCredentialNameRule[] =
    "A credential name must be 1 to 128 printable ASCII characters without "
    "\"/\" or \"\\\", not starting with \".\" or a blank and not ending with "
    "a blank.";

}  // namespace onebox::services

#endif  // ONEBOX_SERVICES_NAMES_H_
