#include "quorin/util/settings.h"

#include <stdexcept>

#include "quorin/build_settings.h"

namespace quorin::settings {
namespace {

struct Entry {
  const char* name;
  const char* default_value;
};

constexpr Entry kEntries[] = {
#define QUORIN_SETTING_ENTRY(name) {#name, QUORIN_DEFAULT_##name},
    QUORIN_SETTINGS(QUORIN_SETTING_ENTRY)
#undef QUORIN_SETTING_ENTRY
};

const Entry& EntryOf(Setting setting) {
  return kEntries[static_cast<int>(setting)];
}

}  // namespace

std::string VariableName(Setting setting) {
  return std::string("VELMORA_") + EntryOf(setting).name;
}

std::string Default(Setting setting) { return EntryOf(setting).default_value; }

std::string Get(const Environ& environ, Setting setting) {
  if (auto value = environ.Get(VariableName(setting))) return *value;
  return Default(setting);
}

long long GetPositive(const Environ& environ, Setting setting) {
  for (const std::string& text : {Get(environ, setting), Default(setting)}) {
    try {
      size_t used = 0;
      long long value = std::stoll(text, &used);
      if (used == text.size() && value > 0) return value;
    } catch (const std::exception&) {
    }
  }
  return 1;
}

}  // namespace quorin::settings
