/*
 * Looks settings up in the environment first and in a compiled-in table second. The numeric
 * readers try both texts in turn, so a bad override falls back to the default.
 */
#include "quorin/util/settings.h"

#include <exception>

#include "quorin/build_settings.h"

namespace quorin::settings {
namespace {

struct Entry {
  const char* name;
  const char* default_value;
};

// Expands the same list as the Setting enum, so an enum value is the index of its row.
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
  // A variable set to an empty string counts as set.
  if (auto value = environ.Get(VariableName(setting))) return *value;
  return Default(setting);
}

long long GetPositive(const Environ& environ, Setting setting) {
  for (const std::string& text : {Get(environ, setting), Default(setting)}) {
    try {
      size_t used = 0;
      long long value = std::stoll(text, &used);
      // Text after the number disqualifies it: "30s" stops at 2 of 3 characters.
      if (used == text.size() && value > 0) return value;
    } catch (const std::exception&) {
    }
  }
  return 1;
}

std::chrono::milliseconds FileLockWait(const Environ& environ) {
  const Setting setting = Setting::FILE_LOCK_TIMEOUT_MS;
  for (const std::string& text : {Get(environ, setting), Default(setting)}) {
    try {
      long long ms = std::stoll(text);
      // Zero is accepted here, unlike in GetPositive.
      if (ms >= 0) return std::chrono::milliseconds(ms);
    } catch (const std::exception&) {
    }
  }
  return std::chrono::milliseconds(10000);
}

}  // namespace quorin::settings
