"""A camera written with another WebSocket implementation (Debian's python3-websockets; run it with
/usr/bin/python3): serves on 127.0.0.1 at a free port, prints "LISTENING <port>", sends the given
JPEG file as a binary message every 50 ms to each client, and prints one line per message it
receives ("RECV text <payload>"). Runs until its standard input closes."""

import asyncio
import sys

import websockets


async def main(image_path):
    with open(image_path, "rb") as f:
        image = f.read()

    async def camera(ws, path=None):
        async def send_images():
            while True:
                await ws.send(image)
                await asyncio.sleep(0.05)  # the camera's frame period

        sender = asyncio.ensure_future(send_images())
        try:
            async for message in ws:
                kind = "text" if isinstance(message, str) else "binary"
                print("RECV", kind, message if kind == "text" else len(message), flush=True)
        except websockets.ConnectionClosed:
            pass
        finally:
            sender.cancel()

    async with websockets.serve(camera, "127.0.0.1", 0, max_size=None) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        print("LISTENING", port, flush=True)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
