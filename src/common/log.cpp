#include "common/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/env.h"
#include "platform/thread_number.h"
#include "platform/tick.h"

namespace {

// The variable is read on the first message and kept, absent or not, for the
// life of the process.
struct log_target {
    explicit log_target(const char* v) : variable(v) {}
    const char* variable;
    bool read = false;
    bool on = false;
    std::string path;

    const char* file() {
        if (!read) {
            read = true;
            const char* v = kv::env_get(variable);
            on = v != nullptr;
            if (v) path = v;
        }
        return on ? path.c_str() : nullptr;
    }
};

log_target diag_target("RMTS_LOG");
log_target debug_target("RMTS_LOG_DEBUG");

void write_message(log_target& t, bool prefix, const char* fmt, va_list ap) {
    const char* name = t.file();
    if (!name) return;
    FILE* f = std::fopen(name, "ab");
    if (!f) return;
    if (prefix)
        std::fprintf(f, "%lld: %04d: ", static_cast<long long>(kv::tick_ms()), kv::thread_number());
    std::vfprintf(f, fmt, ap);
    std::fclose(f);
}

}  // namespace

void diag_log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_message(diag_target, false, fmt, ap);
    va_end(ap);
}

void debug_log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_message(debug_target, true, fmt, ap);
    va_end(ap);
}

void critical_error(const char* source, int line, const char* function) {
    debug_log("Critical error:\n%s:%d@%s\n", source, line, function);
}
