// The logger walks the stack with libunwind only to print a stack trace (a
// fatal entry, --log_backtrace_at). Linking libunwind.so made every start
// map it and liblzma; these definitions of the four entry points the logger
// calls load it on the first walk instead. When it cannot be loaded a walk
// finds no frames and the entry is still written.

#define UNW_LOCAL_ONLY
#include <dlfcn.h>
#include <libunwind.h>

#include <mutex>

// Capturing the registers has to happen in the caller's own frame, so this
// entry point jumps straight into the C library's getcontext, which fills
// the same ucontext_t that libunwind's would.
asm(R"(
  .text
  .globl _Ux86_64_getcontext
  .type _Ux86_64_getcontext, @function
_Ux86_64_getcontext:
  jmp getcontext@PLT
  .size _Ux86_64_getcontext, .-_Ux86_64_getcontext
)");

namespace {

struct Unwinder {
  int (*init_local)(unw_cursor_t*, unw_context_t*) = nullptr;
  int (*step)(unw_cursor_t*) = nullptr;
  int (*get_reg)(unw_cursor_t*, unw_regnum_t, unw_word_t*) = nullptr;
};

template <typename Fn>
void Bind(void* library, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(::dlsym(library, name));
}

const Unwinder& Loaded() {
  static Unwinder unwinder;
  static std::once_flag once;
  std::call_once(once, [] {
    void* library = ::dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL);
    if (!library) return;
    Unwinder found;
    Bind(library, "_ULx86_64_init_local", &found.init_local);
    Bind(library, "_ULx86_64_step", &found.step);
    Bind(library, "_ULx86_64_get_reg", &found.get_reg);
    if (found.init_local && found.step && found.get_reg) unwinder = found;
  });
  return unwinder;
}

}  // namespace

extern "C" {

// Without libunwind the cursor is left as is and reads as the end of the
// stack: the walk that follows stops at once.
int unw_init_local(unw_cursor_t* cursor, unw_context_t* context) {
  const Unwinder& unwinder = Loaded();
  return unwinder.init_local ? unwinder.init_local(cursor, context) : 0;
}

int unw_step(unw_cursor_t* cursor) {
  const Unwinder& unwinder = Loaded();
  return unwinder.step ? unwinder.step(cursor) : 0;
}

int unw_get_reg(unw_cursor_t* cursor, unw_regnum_t reg, unw_word_t* value) {
  const Unwinder& unwinder = Loaded();
  return unwinder.get_reg ? unwinder.get_reg(cursor, reg, value) : -UNW_EUNSPEC;
}

}  // extern "C"
