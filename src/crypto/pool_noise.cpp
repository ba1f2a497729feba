// Where the pool's noise comes from on Linux: the same kinds of values the
// original system gave (counters, clocks, memory figures, process id), and
// the kernel's own random bytes, since those counters are guessable.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/wipe.h"
#include "crypto/random_pool.h"

namespace kv {

namespace {

// heavy_noise calls this once for each source, so the pool receives every value as a separate
// piece with its own length.
void add_heavy_piece(entropy_pool* p, const void* bytes, size_t len) {
    pool_add_heavy_noise_at_position(p, bytes, len);
}

// Fills out with exactly 8 bytes: the low 32 bits of the seconds, then the microseconds (0 to
// 999999), both in host byte order.
void time_of_day(uint8_t out[8]) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const uint32_t w[2] = {uint32_t(tv.tv_sec), uint32_t(tv.tv_usec)};
    std::memcpy(out, w, sizeof w);
}

// Adds the system values, the process id and the tick first, then the kernel's 32 bytes. Both byte
// buffers are wiped before returning, because they hold what has just gone into the pool.
void heavy_noise(entropy_pool* p) {
    uint8_t sys[system_values_size];
    read_system_values(sys);
    add_heavy_piece(p, sys, sizeof sys);
    const uint32_t pid = uint32_t(getpid());
    add_heavy_piece(p, &pid, sizeof pid);
    const uint32_t tick = pool_tick_ms();
    add_heavy_piece(p, &tick, sizeof tick);
    uint8_t os[32];
    // A partly filled buffer is not added: read_os_entropy returns true only when all 32 bytes
    // arrived.
    if (read_os_entropy(os)) add_heavy_piece(p, os, sizeof os);
    smemclr(os, sizeof os);
    smemclr(sys, sizeof sys);
}

void time_noise(entropy_pool* p) {
    uint8_t t[8];
    time_of_day(t);
    pool_add_noise(p, t, sizeof t);
}

void system_noise(entropy_pool* p) {
    uint8_t sys[system_values_size];
    read_system_values(sys);
    pool_add_noise(p, sys, sizeof sys);
    smemclr(sys, sizeof sys);
}

}  // namespace

// The entries are matched by position. The key tool's set puts system_noise in the second place
// too, where the plugin's set has the shorter time_noise.
const pool_noise_sources plugin_pool_noise = {heavy_noise, time_noise, system_noise};
const pool_noise_sources keytool_pool_noise = {heavy_noise, system_noise, system_noise};

// Mixes in when the event happened as well as what it was, 8 bytes of time and then 4 of code, so
// two events with the same code still add different bytes if their times differ.
void pool_add_event_noise(entropy_pool* p, int32_t code) {
    uint8_t t[8];
    time_of_day(t);
    pool_add_noise(p, t, sizeof t);
    pool_add_noise(p, &code, sizeof code);
}

uint32_t pool_tick_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The sum is made in 64 bits and then cut to 32, so the tick wraps to 0 after about 49.7 days.
    // For example, 5 s and 250000000 ns give 5250.
    return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

void read_system_values(uint8_t out[system_values_size]) {
    // Zeroed first, so a failing sysinfo leaves zeros here and not leftover stack bytes.
    struct sysinfo si{};
    sysinfo(&si);
    timespec real{}, mono{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // The memory figures count units of mem_unit bytes; a zero unit is taken as 1 so that the
    // products below keep the raw figures.
    const uint64_t unit = si.mem_unit ? si.mem_unit : 1;
    const uint64_t secs = uint64_t(real.tv_sec);
    // Nine words, 36 bytes, which system_values_size must cover. Each memory product keeps just
    // its low 32 bits.
    const uint32_t w[9] = {
        pool_tick_ms(),
        uint32_t(secs), uint32_t(secs >> 32),
        uint32_t(si.totalram * unit), uint32_t(si.bufferram * unit), uint32_t(si.freeram * unit),
        uint32_t(si.freeswap * unit), uint32_t(si.sharedram * unit),
        uint32_t(mono.tv_nsec),
    };
    std::memcpy(out, w, sizeof w);
}

bool read_os_entropy(uint8_t out[32]) {
    size_t got = 0;
    while (got < 32) {
        ssize_t n = getrandom(out + got, 32 - got, 0);
        if (n > 0) {
            // getrandom may return fewer bytes than asked, so the loop continues from where it
            // stopped.
            got += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (got == 32) return true;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The device read starts again from byte 0 and overwrites whatever getrandom had delivered.
    got = 0;
    while (got < 32) {
        ssize_t n = read(fd, out + got, 32 - got);
        if (n > 0) {
            got += size_t(n);
        } else if (!(n < 0 && errno == EINTR)) {
            break;
        }
    }
    close(fd);
    return got == 32;
}

}  // namespace kv
