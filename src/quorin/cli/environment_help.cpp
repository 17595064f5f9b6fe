/*
 * Holds the fixed help text on the environment variables the program heeds.
 */
#include "quorin/cli/environment_help.h"

namespace quorin::cli {

std::string EnvironmentHelp() {
  // Names are padded to a 16-character column, so a longer name would need every line widened.
  return "Environment:\n"
         "  NO_COLOR        any non-empty value turns colour off, even on a "
         "terminal\n"
         "  TERM            dumb turns colour off too\n"
         "  DO_NOT_TRACK    1 (or any value but 0 and false) sends no usage "
         "event, whatever the login agreed to\n"
         "  VELMORA_ENV     the environment to use before any login (prod, "
         "qa, dev, onebox)\n"
         "  SSL_CERT_FILE   root certificates to trust instead of the "
         "system's\n";
}

}  // namespace quorin::cli
