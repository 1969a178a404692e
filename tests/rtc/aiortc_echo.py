#!/usr/bin/python3
"""Answers one WebRTC offer with aiortc and echoes every message on "pk0".

A second, independent WebRTC stack for the peer connection tests. The offer
arrives on standard input as one line of base64; the complete answer goes
out on standard output as "answer <base64>". Messages on the data channel
labelled "pk0" are sent back unchanged. The script ends when its standard
input closes.

With --listen the same lines go over one TCP connection instead: the script
prints "port N" for a loopback port the system chose and takes the first
connection to it as its input and output (for a test program that cannot
start it, such as the Windows build's under Wine).
"""

import asyncio
import base64
import socket
import sys

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription


IN, OUT = sys.stdin, sys.stdout


def say(line):
    OUT.write(line + "\n")
    OUT.flush()


def listen():
    global IN, OUT
    srv = socket.create_server(("127.0.0.1", 0))
    print("port", srv.getsockname()[1], flush=True)
    conn, _ = srv.accept()
    srv.close()
    IN, OUT = conn.makefile("r"), conn.makefile("w")


async def main():
    loop = asyncio.get_running_loop()
    line = await loop.run_in_executor(None, IN.readline)
    if not line.strip():
        say("error no offer")
        return 1
    offer = base64.b64decode(line.strip()).decode()

    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))

    @pc.on("datachannel")
    def on_datachannel(channel):
        if channel.label != "pk0":
            return

        @channel.on("message")
        def on_message(message):
            channel.send(message)

    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    # aiortc gathers every candidate inside setLocalDescription, so the
    # description is complete here.
    say("answer " + base64.b64encode(pc.localDescription.sdp.encode()).decode())

    # Run until the test closes our standard input.
    await loop.run_in_executor(None, IN.read)
    await pc.close()
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--listen"]:
        listen()
    sys.exit(asyncio.run(main()))
