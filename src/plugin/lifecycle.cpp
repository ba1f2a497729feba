#include "plugin/resource.h"

uint32_t SftpResource::PreOp() {
    if (connected) {
        uint32_t next;
        timer_run_due(&ctx, frontend_tick_ms(), &next);
        return KV_OK;
    }
    return Connect();
}

uint32_t SftpResource::PostOp(uint32_t result) {
    if (ctx.error_type == -1) {
        LogOff();
        ctx.error_type = 0;
        result = KV_NOT_CONNECTED;
    }
    if (ctx.user_abandoned) {
        ctx.user_abandoned = 0;
        result = KV_ACCESS_DENIED;
    }
    return result;
}

uint32_t SftpResource::Connect() { return KV_NOT_CONNECTED; }

void SftpResource::LogOff() { connected = false; }

int timer_run_due(connection_context*, uint32_t, uint32_t*) { return 0; }
void timer_free_all(connection_context*) {}
void receive_state_clear(connection_context*) {}
