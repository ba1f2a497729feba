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

// A log is read on terminals: a NUL (an empty %c) or a server's escape
// sequence must not reach it. Line feeds and tabs stay, carriage returns go,
// every other control byte becomes '?'.
std::string printable(const char* fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    char small[1024];
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    std::string text;
    if (n > 0 && size_t(n) < sizeof small) {
        text.assign(small, size_t(n));
    } else if (n > 0) {
        text.resize(size_t(n) + 1);
        std::vsnprintf(text.data(), text.size(), fmt, again);
        text.resize(size_t(n));
    }
    va_end(again);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '\r') continue;
        out += (u < 0x20 && c != '\n' && c != '\t') || u == 0x7f ? '?' : c;
    }
    return out;
}

void write_message(log_target& t, bool prefix, const char* fmt, va_list ap) {
    const char* name = t.file();
    if (!name) return;
    std::string text = printable(fmt, ap);
    FILE* f = std::fopen(name, "ab");
    if (!f) return;
    if (prefix)
        std::fprintf(f, "%lld: %04d: ", static_cast<long long>(kv::tick_ms()), kv::thread_number());
    std::fwrite(text.data(), 1, text.size(), f);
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
