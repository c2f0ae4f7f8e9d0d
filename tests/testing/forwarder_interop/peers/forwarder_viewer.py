# An aiortc viewer of the forwarder on 127.0.0.1: it offers receive-only video and audio with the two
# control channels, and decodes what it gets.
# Line protocol on stdin/stdout:
#   prints its offer as "sdp <line>"... then "sdp-end"; reads the answer the same way
#   on open of "control" it sends "hello-from-aiortc"; every message is printed as "recv <label> <hex>"
#   decoded video frames are printed as "frame <width>x<height>" (the first five); "audio" once
#   "bye" on stdin ends the run
import asyncio
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

# aioice leaves loopback out of its host addresses; the tests run on loopback only.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

loop = None


def say(text):
    print(text, flush=True)


async def read_line():
    return (await loop.run_in_executor(None, sys.stdin.readline)).rstrip("\n")


async def read_sdp():
    lines = []
    while True:
        line = await read_line()
        if line == "sdp-end" or line == "":
            break
        if line.startswith("sdp "):
            lines.append(line[4:])
    return "\r\n".join(lines) + "\r\n"


def watch_channel(channel):
    def on_open():
        if channel.label == "control":
            channel.send(b"hello-from-aiortc")

    @channel.on("message")
    def on_message(message):
        if isinstance(message, str):
            message = message.encode()
        say(f"recv {channel.label} {message.hex()}")

    if channel.readyState == "open":
        on_open()
    else:
        channel.on("open", on_open)


async def show_frames(track):
    shown = 0
    while True:
        try:
            frame = await track.recv()
        except Exception:
            return
        if track.kind == "audio":
            if shown == 0:
                say("audio")
            shown = 1
            continue
        if shown < 5:
            say(f"frame {frame.width}x{frame.height}")
            shown += 1


async def main():
    global loop
    loop = asyncio.get_running_loop()
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    tasks = []

    @pc.on("track")
    def on_track(track):
        tasks.append(asyncio.ensure_future(show_frames(track)))

    @pc.on("connectionstatechange")
    def on_state():
        say("state " + pc.connectionState)

    watch_channel(pc.createDataChannel("control"))
    watch_channel(pc.createDataChannel("control-lossy", ordered=False, maxRetransmits=0))
    pc.addTransceiver("video", direction="recvonly")
    pc.addTransceiver("audio", direction="recvonly")
    await pc.setLocalDescription(await pc.createOffer())
    for line in pc.localDescription.sdp.splitlines():
        say("sdp " + line)
    say("sdp-end")
    answer = await read_sdp()
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))

    while True:
        line = await read_line()
        if line in ("bye", ""):
            break
    for t in tasks:
        t.cancel()
    await pc.close()


asyncio.run(main())
