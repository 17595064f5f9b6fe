#ifndef ONEBOX_SCHEMA_H_
#define ONEBOX_SCHEMA_H_

#include <string>

namespace onebox {

class Database;

// Brings the database's tables up to this build's layout. The layout's
// version is kept in SQLite's user_version; each step runs in its own
// transaction, so an interrupted upgrade resumes at the step that failed.
// Returns an error text, empty on success; a database written by a newer
// onebox is refused rather than misread.
std::string MigrateSchema(Database& db);

}  // namespace onebox

#endif  // ONEBOX_SCHEMA_H_
