#ifndef ONEBOX_SECURE_RANDOM_H_
#define ONEBOX_SECURE_RANDOM_H_

#include <cstddef>
#include <string>

namespace onebox {

// `length` characters drawn uniformly from lower-case letters and digits, the
// alphabet of Phabricator's tokens and PHIDs, from the operating system's
// cryptographic random source. Aborts if that source fails: an identifier or
// secret from a weaker source must never be handed out.
std::string RandomLowerAlnum(size_t length);

}  // namespace onebox

#endif  // ONEBOX_SECURE_RANDOM_H_
