# An aioice agent on 127.0.0.1 for the interop tests. Line protocol on stdin/stdout:
#   we print:  "ufrag <u>", "pwd <p>", "cand <candidate sdp>"..., "done"
#   we read:   the same lines from the other side, ending with "done"
#   then:      "connected" once ICE completes, "recv <text>" for the first datagram, then we send "pong"
# Usage: ice_aioice_peer.py controlling|controlled
import asyncio
import sys

import aioice
import aioice.ice


async def main():
    controlling = sys.argv[1] == "controlling"
    # aioice leaves loopback out of its host addresses; the tests run on loopback only.
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    conn = aioice.Connection(ice_controlling=controlling, components=1, use_ipv6=False)
    await conn.gather_candidates()
    out = [f"ufrag {conn.local_username}", f"pwd {conn.local_password}"]
    out += [f"cand candidate:{c.to_sdp()}" for c in conn.local_candidates]
    print("\n".join(out + ["done"]), flush=True)

    loop = asyncio.get_running_loop()
    while True:
        line = (await loop.run_in_executor(None, sys.stdin.readline)).strip()
        if not line or line == "done":
            break
        key, _, value = line.partition(" ")
        if key == "ufrag":
            conn.remote_username = value
        elif key == "pwd":
            conn.remote_password = value
        elif key == "cand":
            await conn.add_remote_candidate(aioice.Candidate.from_sdp(value.removeprefix("candidate:")))
    await conn.add_remote_candidate(None)
    await asyncio.wait_for(conn.connect(), 20)
    print("connected", flush=True)
    data = await asyncio.wait_for(conn.recv(), 20)
    print(f"recv {data.decode()}", flush=True)
    await conn.send(b"pong")
    await loop.run_in_executor(None, sys.stdin.readline)
    await conn.close()


asyncio.run(main())
