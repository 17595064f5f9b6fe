/*
 * Builds the JSON of a search answer from the inside out: SearchEntry wraps one object, the caller
 * gathers entries into `data`, and SearchAnswer joins them with a cursor.
 */
#include "onebox/conduit/search_page.h"

#include <utility>

namespace onebox::conduit {

Json SearchEntry(int64_t id, const char* type, const std::string& phid,
                 Json fields) {
  Json entry = Json::object();
  entry["id"] = id;
  entry["type"] = type;
  entry["phid"] = phid;
  entry["fields"] = std::move(fields);
  entry["attachments"] = Json::object();
  return entry;
}

Json PageCursor() {
  Json cursor = Json::object();
  cursor["limit"] = 100;
  // A null `after` ends a client's paging loop; `limit` is only reported, not applied to the
  // entries here.
  cursor["after"] = nullptr;
  cursor["before"] = nullptr;
  return cursor;
}

Json SearchAnswer(Json data, Json cursor) {
  Json result = Json::object();
  result["data"] = std::move(data);
  result["maps"] = Json::object();
  result["query"] = Json{{"queryKey", nullptr}};
  result["cursor"] = std::move(cursor);
  return result;
}

}  // namespace onebox::conduit
