// The UMAC records of the SSH-2 packet layer: the nonce is the 64-bit
// big-endian sequence number, which is not part of the MACed data.
#include "common/bytes.h"
#include "common/wipe.h"
#include "crypto/ctx_alloc.h"
#include "crypto/mac.h"
#include "crypto/poly1305.h"
#include "crypto/umac.h"

namespace kv {

namespace {

// The tag length fixes the number of hash iterations at setup: 8 gives 2, 16 gives 4. Generate and
// verify must use the same TagLen, or umac_tag would write a different number of bytes than they
// expect.
template <int TagLen>
void u_setkey(void* ctx, const uint8_t* key) { umac_setkey(*static_cast<umac_ctx*>(ctx), key, TagLen); }

// The tag lands right behind the data, so blk needs room for len + TagLen bytes.
template <int TagLen>
void u_generate(void* ctx, uint8_t* blk, size_t len, uint32_t seq) {
    uint8_t nonce[8];
    // The 32-bit seq is widened, so the first four nonce bytes are 0 and seq 5 ends in 00 00 00
    // 05.
    put_u64_be(nonce, seq);
    umac_tag(*static_cast<umac_ctx*>(ctx), blk, len, nonce, blk + len);
}

template <int TagLen>
int u_verify(void* ctx, const uint8_t* blk, size_t len, uint32_t seq) {
    uint8_t nonce[8], tag[TagLen];
    put_u64_be(nonce, seq);
    umac_tag(*static_cast<umac_ctx*>(ctx), blk, len, nonce, tag);
    int ok = ct_equal(tag, blk + len, TagLen);
    // After a mismatch this buffer holds the valid tag for the rejected data, so it must not
    // linger on the stack.
    smemclr(tag, sizeof tag);
    return ok;
}

template <int TagLen>
constexpr mac_alg make(const char* name, const char* display_name, bool etm) {
    return {new_wiped_ctx<umac_ctx>, free_wiped_ctx<umac_ctx>, u_setkey<TagLen>, u_generate<TagLen>,
            u_verify<TagLen>, name, TagLen, display_name, 16, etm};
}

}  // namespace

const mac_alg ssh_umac64 = make<8>("umac-64@openssh.com", "UMAC-64", false);
const mac_alg ssh_umac128 = make<16>("umac-128@openssh.com", "UMAC-128", false);
const mac_alg ssh_umac64_etm = make<8>("umac-64-etm@openssh.com", "UMAC-64 (encrypt-then-MAC)", true);
const mac_alg ssh_umac128_etm = make<16>("umac-128-etm@openssh.com", "UMAC-128 (encrypt-then-MAC)", true);

}  // namespace kv
