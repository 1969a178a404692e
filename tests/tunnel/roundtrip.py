#!/usr/bin/env python3
"""Byte-exact round trips through a tunnel, for the scripted checks of
programs that run where the C++ test support does not (the Windows build
under Wine).

  roundtrip.py echo              echoes every connection on a loopback port
                                 the system chooses, and every datagram on
                                 the same UDP port; prints "port N" first
  roundtrip.py send PORT BYTES   sends BYTES seeded bytes to 127.0.0.1:PORT,
                                 reading the echo while it writes, half-closes
                                 and checks that exactly the same bytes came
                                 back; prints a line and exits 0 when they did
  roundtrip.py socks PROXY PORT BYTES
                                 the same through the SOCKS5 proxy on
                                 127.0.0.1:PROXY, to 127.0.0.1:PORT beyond it
  roundtrip.py socks-udp PROXY PORT COUNT
                                 COUNT datagrams of growing size through the
                                 proxy's UDP ASSOCIATE to the UDP echo on
                                 127.0.0.1:PORT; each must come back whole
"""
import hashlib
import random
import socket
import sys
import threading


def echo():
    srv = socket.create_server(("127.0.0.1", 0))
    port = srv.getsockname()[1]
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", port))

    def serve_udp():
        while True:
            d, peer = udp.recvfrom(65536)
            udp.sendto(d, peer)

    threading.Thread(target=serve_udp, daemon=True).start()
    print("port", port, flush=True)

    def serve(c):
        with c:
            while True:
                b = c.recv(1 << 16)
                if not b:
                    break
                c.sendall(b)
            c.shutdown(socket.SHUT_WR)

    while True:
        c, _ = srv.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def recv_exact(c, n):
    b = b""
    while len(b) < n:
        more = c.recv(n - len(b))
        if not more:
            raise SystemExit(f"the proxy closed the connection after {len(b)} of {n} reply bytes")
        b += more
    return b


def socks_connect(proxy, port):
    c = socket.create_connection(("127.0.0.1", proxy), timeout=120)
    c.sendall(b"\x05\x01\x00")
    if recv_exact(c, 2) != b"\x05\x00":
        raise SystemExit("the proxy refused the no-authentication method")
    c.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + port.to_bytes(2, "big"))
    reply = recv_exact(c, 10)
    if reply[1] != 0:
        raise SystemExit(f"the proxy answered CONNECT with code {reply[1]}")
    return c


def socks_udp(proxy, port, count):
    ctl = socket.create_connection(("127.0.0.1", proxy), timeout=60)
    ctl.sendall(b"\x05\x01\x00")
    if recv_exact(ctl, 2) != b"\x05\x00":
        raise SystemExit("the proxy refused the no-authentication method")
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    u.settimeout(20)
    ctl.sendall(b"\x05\x03\x00\x01" + socket.inet_aton("127.0.0.1") + u.getsockname()[1].to_bytes(2, "big"))
    reply = recv_exact(ctl, 10)
    if reply[1] != 0:
        raise SystemExit(f"the proxy answered UDP ASSOCIATE with code {reply[1]}")
    relay = (socket.inet_ntoa(reply[4:8]), int.from_bytes(reply[8:10], "big"))
    head = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + port.to_bytes(2, "big")
    rng = random.Random(count)
    for i in range(count):
        data = rng.randbytes(1 + i * 997 % 1400)
        u.sendto(head + data, relay)
        try:
            got, _ = u.recvfrom(65536)
        except socket.timeout:
            print(f"datagram {i} ({len(data)} bytes) did not come back")
            return 1
        if got != head + data:
            print(f"datagram {i} came back different ({len(got)} bytes)")
            return 1
    ctl.close()
    print(f"{count} datagrams each way through UDP ASSOCIATE, whole")
    return 0


def send(port, n, proxy=None):
    data = random.Random(n).randbytes(n)
    c = socks_connect(proxy, port) if proxy else socket.create_connection(("127.0.0.1", port), timeout=120)
    got = hashlib.sha256()
    count = [0]

    def reader():
        while True:
            b = c.recv(1 << 16)
            if not b:
                return
            got.update(b)
            count[0] += len(b)

    t = threading.Thread(target=reader)
    t.start()
    view = memoryview(data)
    for i in range(0, n, 1 << 16):
        c.sendall(view[i:i + (1 << 16)])
    c.shutdown(socket.SHUT_WR)
    t.join()
    c.close()
    if count[0] != n or got.hexdigest() != hashlib.sha256(data).hexdigest():
        print(f"sent {n} bytes, {count[0]} came back, equal: {got.hexdigest() == hashlib.sha256(data).hexdigest()}")
        return 1
    print(f"{n} bytes each way, byte-exact")
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["echo"]:
        echo()
    elif sys.argv[1:2] == ["send"] and len(sys.argv) == 4:
        sys.exit(send(int(sys.argv[2]), int(sys.argv[3])))
    elif sys.argv[1:2] == ["socks-udp"] and len(sys.argv) == 5:
        sys.exit(socks_udp(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])))
    elif sys.argv[1:2] == ["socks"] and len(sys.argv) == 5:
        sys.exit(send(int(sys.argv[3]), int(sys.argv[4]), proxy=int(sys.argv[2])))
    else:
        sys.exit(__doc__)
