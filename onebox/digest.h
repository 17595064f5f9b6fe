#ifndef ONEBOX_DIGEST_H_
#define ONEBOX_DIGEST_H_

#include <string>
#include <string_view>

namespace onebox {

// Lower-case hexadecimal digests; "" if OpenSSL fails.
std::string Sha1Hex(std::string_view bytes);
std::string Sha256Hex(std::string_view bytes);

}  // namespace onebox

#endif  // ONEBOX_DIGEST_H_
