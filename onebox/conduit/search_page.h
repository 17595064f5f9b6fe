#ifndef ONEBOX_CONDUIT_SEARCH_PAGE_H_
#define ONEBOX_CONDUIT_SEARCH_PAGE_H_

// The shapes shared by the answers of the *.search methods.

#include <cstdint>
#include <string>

#include "onebox/conduit/method.h"

namespace onebox::conduit {

// One entry: the object's id, type constant ("DREV", "HMBB"), PHID and
// fields, with no attachments.
Json SearchEntry(int64_t id, const char* type, const std::string& phid,
                 Json fields);

// The cursor of the one page the onebox answers: at most 100 entries,
// nothing before or after.
Json PageCursor();

// The whole answer: the page's entries, no maps, no saved query, `cursor`.
Json SearchAnswer(Json data, Json cursor);

}  // namespace onebox::conduit

#endif  // ONEBOX_CONDUIT_SEARCH_PAGE_H_
