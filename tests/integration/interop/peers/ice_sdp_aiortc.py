# Reads an offer on stdin, sets it as aiortc's remote description and prints aiortc's answer.
import asyncio
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription


async def main():
    offer = sys.stdin.read()
    pc = RTCPeerConnection()
    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    sys.stdout.write(pc.localDescription.sdp)
    sys.stdout.flush()
    await pc.close()


asyncio.run(main())
