#!/usr/bin/python3
"""A TCP relay on 127.0.0.1 that adds a round trip: every chunk is held for
half of it in each direction, in order.

    delay_relay.py LISTEN_PORT TARGET_PORT RTT_MS

Prints nothing; runs until killed. Chunks are handed on by one timer per
direction (no task per chunk), so the relay itself is not what limits a
fast transfer.
"""
import asyncio
import collections
import sys


class Leg(asyncio.Protocol):
    """One socket; what it receives goes out of `peer` `delay` seconds later."""

    def __init__(self, delay, peer=None):
        self.delay = delay
        self.peer = peer
        self.transport = None
        self.held = collections.deque()
        self.timer = None
        self.closing = False

    def connection_made(self, transport):
        self.transport = transport
        if self.peer:
            self.peer.peer = self

    def data_received(self, data):
        loop = asyncio.get_running_loop()
        self.held.append((loop.time() + self.delay, data))
        if self.timer is None:
            self.timer = loop.call_at(self.held[0][0], self.hand_on)

    def eof_received(self):
        self.closing = True
        if self.timer is None:
            self.hand_on()
        return True

    def hand_on(self):
        self.timer = None
        loop = asyncio.get_running_loop()
        now = loop.time()
        while self.held and self.held[0][0] <= now:
            data = self.held.popleft()[1]
            if self.peer and not self.peer.transport.is_closing():
                self.peer.transport.write(data)
        if self.held:
            self.timer = loop.call_at(self.held[0][0], self.hand_on)
        elif self.closing and self.peer and not self.peer.transport.is_closing():
            self.peer.transport.close()

    # The peer's socket is full: stop reading until it drains.
    def pause_writing(self):
        if self.peer and not self.peer.transport.is_closing():
            self.peer.transport.pause_reading()

    def resume_writing(self):
        if self.peer and not self.peer.transport.is_closing():
            self.peer.transport.resume_reading()

    def connection_lost(self, exc):
        self.closing = True
        if self.timer is None:
            self.hand_on()


async def main():
    listen, target, rtt = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]) / 1000
    loop = asyncio.get_running_loop()

    class Client(Leg):
        def connection_made(self, transport):
            super().connection_made(transport)
            transport.pause_reading()
            loop.create_task(self.dial())

        async def dial(self):
            try:
                await loop.create_connection(lambda: Leg(rtt / 2, self), "127.0.0.1", target)
            except OSError:
                self.transport.close()
                return
            self.transport.resume_reading()

    server = await loop.create_server(lambda: Client(rtt / 2), "127.0.0.1", listen)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
