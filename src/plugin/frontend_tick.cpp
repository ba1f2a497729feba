/*
 * Defines only the millisecond clock hook; a program links this or frontend.cpp, never both.
 */
#include "platform/tick.h"
#include "ui/frontend.h"

uint32_t frontend_tick_ms() { return kv::tick_ms(); }
