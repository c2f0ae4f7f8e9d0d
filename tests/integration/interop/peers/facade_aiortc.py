# An aiortc peer on 127.0.0.1 for the facade interop tests.
# Usage: facade_aiortc.py offer|answer [media]
# Line protocol on stdin/stdout:
#   a description is sent as "sdp <line>"... then "sdp-end" (offer mode prints its offer first, answer
#   mode reads an offer and prints its answer; the other side sends the missing one)
#   data channels "control" (ordered, reliable) and "control-lossy" (unordered, 0 retransmits): on open
#   we send "ping-<label>"; every message is printed as "recv <label> <text>"
#   media: we send video (aiortc's own test pattern); received video frames are printed as
#   "frame <width>x<height>" (the first five)
#   "bye" on stdin ends the run
import asyncio
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription, VideoStreamTrack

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


def print_sdp(sdp):
    for line in sdp.splitlines():
        say("sdp " + line)
    say("sdp-end")


def watch_channel(channel):
    def on_open():
        channel.send("ping-" + channel.label)

    @channel.on("message")
    def on_message(message):
        if isinstance(message, bytes):
            message = message.decode()
        say(f"recv {channel.label} {message}")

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
        if shown < 5:
            say(f"frame {frame.width}x{frame.height}")
            shown += 1


async def main():
    global loop
    loop = asyncio.get_running_loop()
    offer_mode = sys.argv[1] == "offer"
    media = len(sys.argv) > 2 and sys.argv[2] == "media"
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    tasks = []

    @pc.on("datachannel")
    def on_datachannel(channel):
        watch_channel(channel)

    @pc.on("track")
    def on_track(track):
        if track.kind == "video":
            tasks.append(asyncio.ensure_future(show_frames(track)))

    @pc.on("connectionstatechange")
    def on_state():
        say("state " + pc.connectionState)

    if offer_mode:
        watch_channel(pc.createDataChannel("control"))
        watch_channel(pc.createDataChannel("control-lossy", ordered=False, maxRetransmits=0))
        if media:
            pc.addTransceiver(VideoStreamTrack(), direction="sendrecv")
        await pc.setLocalDescription(await pc.createOffer())
        print_sdp(pc.localDescription.sdp)
        answer = await read_sdp()
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    else:
        offer = await read_sdp()
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        if media:
            pc.addTrack(VideoStreamTrack())  # takes the offered video line, sending and receiving
        await pc.setLocalDescription(await pc.createAnswer())
        print_sdp(pc.localDescription.sdp)

    while True:
        line = await read_line()
        if line in ("bye", ""):
            break
    for t in tasks:
        t.cancel()
    await pc.close()


asyncio.run(main())
