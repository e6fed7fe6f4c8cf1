"""WebSocket clients (Debian's python3-websockets) spread over the workers of
the push_all test server; they run the rows of test_push_all.py and print,
as one JSON object, what each client received. Usage:
/usr/bin/python3 push_all_clients.py PORT WORKERS
Every wait is bounded, so a silent server fails the run, never hangs it."""
import asyncio
import collections
import json
import sys
import time

import websockets

PORT, WORKERS = int(sys.argv[1]), int(sys.argv[2])
REPLIES = ("who ", "took ", "slept ")
WAIT = 10.0


def describe(m):
    """A received message as "<type>:<length>:<first byte>"."""
    data = m.encode() if isinstance(m, str) else m
    return "%s:%d:%s" % ("text" if isinstance(m, str) else "binary", len(data), data[:1].hex())


class Client:
    def __init__(self, ws):
        self.ws = ws
        self.got = []  # (arrival, message), replies and pushes as they came
        self.mark = 0  # where the row began
        self.seen = 0  # past the last reply taken
        self.changed = asyncio.Event()
        self.task = asyncio.create_task(self.read())

    async def read(self):
        try:
            async for m in self.ws:
                self.got.append((time.monotonic(), m))
                self.changed.set()
        except websockets.ConnectionClosed:
            pass
        self.changed.set()

    def begin(self):
        self.mark = self.seen = len(self.got)

    async def until(self, done, since=None):
        """Waits until done(messages since the mark) is true; returns its value."""
        deadline = time.monotonic() + WAIT
        while True:
            value = done(self.got[self.mark if since is None else since:])
            if value:
                return value
            left = deadline - time.monotonic()
            if left <= 0 or self.task.done():
                raise AssertionError("waited in vain; got %r, closed %r" % (
                    [describe(m) for _, m in self.got[self.mark:]][-5:], self.ws.close_code))
            self.changed.clear()
            try:
                await asyncio.wait_for(self.changed.wait(), left)
            except asyncio.TimeoutError:
                pass

    async def reply(self, prefix):
        """The next reply starting with prefix, and when it came."""
        def found(got):
            return next(((i, t, m) for i, (t, m) in enumerate(got) if isinstance(m, str) and m.startswith(prefix)),
                        None)
        i, t, m = await self.until(found, self.seen)
        self.seen += i + 1
        return t, m

    def pushes(self):
        """The pushes received since the mark, counted by their description."""
        return collections.Counter(describe(m) for _, m in self.got[self.mark:]
                                   if not (isinstance(m, str) and m.startswith(REPLIES)))


async def who(c):
    await c.ws.send("who")
    _, m = await c.reply("who ")
    return int(m.split()[1])


async def open_clients():
    """Opens clients one by one until every worker has two (or 48 are open)."""
    clients, workers = [], []
    while len(clients) < 48 and min(collections.Counter(workers).get(w, 0) for w in range(WORKERS)) < 2:
        ws = await websockets.connect("ws://127.0.0.1:%d/" % PORT, compression=None, max_size=None,
                                      open_timeout=5, ping_interval=None)
        c = Client(ws)
        clients.append(c)
        workers.append(await who(c))
    return clients, workers


async def row(clients, workers, sender, steps):
    """Runs steps(), then a who round that shows what each client received before
    its answer. Returns the row's record."""
    for c in clients:
        c.begin()
    record = await steps()
    for c in clients:
        await who(c)
    record["received"] = [{"worker": w, "pushes": c.pushes(), "closed": c.ws.close_code}
                          for c, w in zip(clients, workers)]
    return record


async def push(sender, command):
    """Sends a push_all command; returns (its returns, the sender's dropped figure, seconds taken)."""
    began = time.monotonic()
    await sender.ws.send(command)
    at, m = await sender.reply("took ")
    _, took, _, dropped = m.split()
    return [int(n) for n in took.split(",")], int(dropped), at - began


async def main():
    clients, workers = await open_clients()
    sender = clients[workers.index(0)]
    sleeper = clients[workers.index(1)]
    result = {"workers": workers, "rows": {}}

    for kind in ("text", "binary", "invalid"):
        async def once(kind=kind):
            returns, dropped, _ = await push(sender, "all 1 5 %s" % kind)
            return {"returns": returns, "dropped": dropped}
        result["rows"]["once " + kind] = await row(clients, workers, sender, once)

    async def full_by_count():
        # Worker 1 sleeps in its handler while worker 0 pushes 600 small messages.
        await sleeper.ws.send("sleep")
        returns, dropped, seconds = await push(sender, "all 600 5 text sleeper")
        await sender.ws.send("who")
        answered, _ = await sender.reply("who ")
        slept, _ = await sleeper.reply("slept ")
        return {"returns": returns, "dropped": dropped, "push_seconds": seconds,
                "sender_answered_before_sleeper": answered < slept}
    result["rows"]["full by count"] = await row(clients, workers, sender, full_by_count)

    async def full_by_bytes():
        # Two batches of three 300 KiB messages: the sleeper's queue holds three of
        # them; the others' clients have theirs before the second batch goes.
        await sleeper.ws.send("sleep")
        returns, dropped = [], 0
        for batch in (1, 2):
            r, dropped, _ = await push(sender, "all 3 307200 binary sleeper")
            returns += r
            for c, w in zip(clients, workers):
                if w != 1:
                    await c.until(lambda got: sum(1 for _, m in got if isinstance(m, bytes)) >= 3 * batch)
        await sleeper.reply("slept ")
        return {"returns": returns, "dropped": dropped}
    result["rows"]["full by bytes"] = await row(clients, workers, sender, full_by_bytes)

    for c in clients:
        await c.ws.close()
    print(json.dumps(result))


asyncio.run(main())
