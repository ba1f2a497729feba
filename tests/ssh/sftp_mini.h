// Just enough SFTP v3 to move files through the session channel in tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "test_frontend.h"

// Speaks SFTP version 3 as a client over an already connected session. Requests are built as byte
// strings by the put helpers, framed with a length by send() and passed to the backend; recv()
// runs the context until a whole reply lies in ctx_.received and cuts it off the front. init()
// must come first and succeed before other calls. Replies are taken in arrival order, so a call
// has to collect the replies to its own requests before the next call starts. The context is held
// by reference and must outlive this object.
class sftp_mini {
public:
    explicit sftp_mini(connection_context& ctx) : ctx_(ctx) {}

    bool init() {
        std::string p;
        // INIT (type 1) carries the version where other requests have an id, so it is not built
        // with req(); the answer has to be VERSION (type 2).
        put8(p, 1);
        put32(p, 3);
        send(p);
        std::string r;
        return recv(r) && uint8_t(r[0]) == 2;
    }
    // Opens with flags (1 read, 2 write, 8 create, 16 truncate); empty on failure.
    std::string open(const std::string& path, uint32_t flags) {
        std::string p = req(3);
        putstr(p, path);
        put32(p, flags);
        // Attribute flags of 0: no attribute fields follow.
        put32(p, 0);
        send(p);
        std::string r;
        if (!recv(r) || uint8_t(r[0]) != 102) return "";
        // A reply starts with one type byte and a four-byte request id, so its contents begin at
        // offset 5.
        size_t off = 5;
        return getstr(r, off);
    }
    bool close(const std::string& h) { return simple(4, [&](std::string& p) { putstr(p, h); }); }
    bool remove(const std::string& path) { return simple(13, [&](std::string& p) { putstr(p, path); }); }
    bool rename(const std::string& a, const std::string& b) {
        return simple(18, [&](std::string& p) { putstr(p, a); putstr(p, b); });
    }
    // Writes data in pipelined 32768-byte chunks.
    bool write_all(const std::string& h, const std::string& data) {
        // At most 16 chunks, 524288 bytes of data, are unanswered at a time.
        const size_t chunk = 32768, depth = 16;
        size_t off = 0, outstanding = 0;
        // The second condition keeps the loop running after the last chunk is sent until its
        // replies are in. For 40000 bytes it sends 32768 at offset 0 and 7232 at 32768, then waits
        // for two replies.
        while (off < data.size() || outstanding) {
            while (off < data.size() && outstanding < depth) {
                size_t n = std::min(chunk, data.size() - off);
                std::string p = req(6);
                putstr(p, h);
                put64(p, off);
                putstr(p, data.substr(off, n));
                send(p);
                off += n;
                outstanding++;
            }
            std::string r;
            // Each reply must be STATUS (101) with code 0; ids need no matching because every
            // write must succeed. After a false return, replies to other chunks may still arrive,
            // so the session should not be used further.
            if (!recv(r) || uint8_t(r[0]) != 101 || status(r) != 0) return false;
            outstanding--;
        }
        return true;
    }
    // Reads the whole file with pipelined requests; false on an error reply.
    bool read_all(const std::string& h, size_t size, std::string& out) {
        const size_t chunk = 32768, depth = 16;
        out.assign(size, '\0');
        size_t off = 0, outstanding = 0;
        std::vector<std::pair<uint32_t, size_t>> pending;
        while (off < size || outstanding) {
            while (off < size && outstanding < depth) {
                std::string p = req(5);
                putstr(p, h);
                put64(p, off);
                put32(p, uint32_t(std::min(chunk, size - off)));
                // Replies may come in another order than the requests, so the file offset is kept
                // under the id that req() has just given out.
                pending.emplace_back(id_, off);
                send(p);
                // This may step past size on the last chunk; that merely ends the sending, as the
                // length requested above was already cut to the remainder.
                off += chunk;
                outstanding++;
            }
            std::string r;
            // A STATUS reply, end of file included, is a failure here, so size must not exceed the
            // file's real length.
            if (!recv(r) || uint8_t(r[0]) != 103) return false;
            uint32_t id = kv::get_u32_be(reinterpret_cast<const uint8_t*>(r.data()) + 1);
            size_t at = 0;
            for (auto& pr : pending)
                if (pr.first == id) at = pr.second;
            size_t o = 5;
            std::string d = getstr(r, o);
            // Data that would run past the expected size is refused, so the replace below keeps
            // out at exactly size bytes.
            if (at + d.size() > size) return false;
            out.replace(at, d.size(), d);
            outstanding--;
        }
        return true;
    }
    // Names in a directory.
    std::vector<std::string> list(const std::string& path) {
        std::vector<std::string> names;
        std::string p = req(11);
        putstr(p, path);
        send(p);
        std::string r;
        if (!recv(r) || uint8_t(r[0]) != 102) return names;
        size_t off = 5;
        std::string h = getstr(r, off);
        for (;;) {
            std::string q = req(12);
            putstr(q, h);
            send(q);
            // The server ends a listing with a STATUS reply for end of file; anything other than
            // NAME (104) stops the loop, and the names gathered so far are returned.
            if (!recv(r) || uint8_t(r[0]) != 104) break;
            off = 5;
            uint32_t n = get32(r, off);
            for (uint32_t i = 0; i < n; i++) {
                names.push_back(getstr(r, off));
                // The long name is not wanted, but it has to be read to bring off to the
                // attributes.
                getstr(r, off);
                skip_attrs(r, off);
            }
        }
        close(h);
        return names;
    }

private:
    // For requests answered by a bare STATUS: fill appends the fields after type and id, and code
    // 0 is success.
    template <class F>
    bool simple(int type, F fill) {
        std::string p = req(type);
        fill(p);
        send(p);
        std::string r;
        return recv(r) && uint8_t(r[0]) == 101 && status(r) == 0;
    }
    static void put8(std::string& p, uint8_t v) { p.push_back(char(v)); }
    static void put32(std::string& p, uint32_t v) {
        uint8_t b[4];
        kv::put_u32_be(b, v);
        p.append(reinterpret_cast<char*>(b), 4);
    }
    static void put64(std::string& p, uint64_t v) {
        put32(p, uint32_t(v >> 32));
        put32(p, uint32_t(v));
    }
    static void putstr(std::string& p, const std::string& s) {
        put32(p, uint32_t(s.size()));
        p += s;
    }
    // With fewer than four bytes left it returns 0 and leaves off where it is.
    static uint32_t get32(const std::string& r, size_t& off) {
        if (off + 4 > r.size()) return 0;
        uint32_t v = kv::get_u32_be(reinterpret_cast<const uint8_t*>(r.data()) + off);
        off += 4;
        return v;
    }
    // A length that runs past the packet gives "", with off left just after the length field.
    static std::string getstr(const std::string& r, size_t& off) {
        uint32_t n = get32(r, off);
        if (off + n > r.size()) return "";
        std::string s = r.substr(off, n);
        off += n;
        return s;
    }
    // Attributes are optional and announced by flag bits: size 8 bytes, uid and gid 8, permissions
    // 4, times 8, then counted pairs of strings for extensions. Flags of 5 skip 8 + 4 = 12 bytes.
    static void skip_attrs(const std::string& r, size_t& off) {
        uint32_t flags = get32(r, off);
        if (flags & 1) off += 8;
        if (flags & 2) off += 8;
        if (flags & 4) off += 4;
        if (flags & 8) off += 8;
        if (flags & 0x80000000u) {
            uint32_t n = get32(r, off);
            for (uint32_t i = 0; i < n; i++) {
                getstr(r, off);
                getstr(r, off);
            }
        }
    }
    static uint32_t status(const std::string& r) {
        size_t off = 5;
        return get32(r, off);
    }
    // Ids start at 1 and rise by one; id_ keeps the latest, which read_all() relies on.
    std::string req(int type) {
        std::string p;
        put8(p, uint8_t(type));
        put32(p, ++id_);
        return p;
    }
    // The length prefix does not count itself: CLOSE with a four-byte handle has a body of 1 + 4 +
    // 4 + 4 = 13 bytes and goes out as 17.
    void send(const std::string& body) {
        std::string p;
        put32(p, uint32_t(body.size()));
        p += body;
        ctx_.be->send(ctx_.handle, p.data(), int(p.size()));
    }
    bool recv(std::string& body) {
        // One arrival may hold part of a packet or several, so the length is read first and then
        // the whole packet is waited for.
        auto have = [&] {
            if (ctx_.received.size() < 4) return false;
            uint32_t n = kv::get_u32_be(reinterpret_cast<const uint8_t*>(ctx_.received.data()));
            return ctx_.received.size() >= 4 + size_t(n);
        };
        if (!ctx_.run_until(have, 20000)) return false;
        uint32_t n = kv::get_u32_be(reinterpret_cast<const uint8_t*>(ctx_.received.data()));
        body = ctx_.received.substr(4, n);
        ctx_.received.erase(0, 4 + size_t(n));
        // An empty packet is consumed but reported as failure, which lets callers read r[0]
        // whenever recv() returns true.
        return !body.empty();
    }
    connection_context& ctx_;
    uint32_t id_ = 0;
};
