#!/usr/bin/python3
"""One gRPC call written with the h2 library, for requests no gRPC client library would send
(a message flagged compressed with an encoding the call does not name, for one).

    h2_grpc_call.py --port N --path /pkg.Service/Method [--header NAME=VALUE]...
                    [--message-hex HEX] [--compressed-flag] [--timeout SECONDS]

Prints what came back, one line each: "headers NAME=VALUE ..." for each header block, "data N"
for the bytes of DATA received, "reset CODE" for a RST_STREAM, "goaway CODE", "timeout" when
the call did not end in time, then "end".
"""
import argparse
import socket
import struct
import sys
import time

import h2.config
import h2.connection
import h2.events


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", required=True)
    parser.add_argument("--header", action="append", default=[])
    parser.add_argument("--message-hex", default="")
    parser.add_argument("--compressed-flag", action="store_true")
    parser.add_argument("--timeout", type=float, default=5.0)
    args = parser.parse_args()

    sock = socket.create_connection(("127.0.0.1", args.port), timeout=args.timeout)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    headers = [(":method", "POST"), (":scheme", "http"), (":path", args.path),
               (":authority", "localhost"), ("content-type", "application/grpc"),
               ("te", "trailers")]
    for header in args.header:
        name, _, value = header.partition("=")
        headers.append((name, value))
    stream = conn.get_next_available_stream_id()
    conn.send_headers(stream, headers)
    body = bytes.fromhex(args.message_hex)
    frame = struct.pack(">BI", 1 if args.compressed_flag else 0, len(body)) + body
    conn.send_data(stream, frame, end_stream=True)
    sock.sendall(conn.data_to_send())

    deadline = time.monotonic() + args.timeout
    ended = False
    while not ended:
        left = deadline - time.monotonic()
        if left <= 0:
            print("timeout")
            break
        sock.settimeout(left)
        try:
            data = sock.recv(65536)
        except socket.timeout:
            print("timeout")
            break
        if not data:
            break
        for event in conn.receive_data(data):
            if isinstance(event, (h2.events.ResponseReceived, h2.events.TrailersReceived)):
                fields = " ".join("%s=%s" % (k.decode(), v.decode()) for k, v in event.headers)
                print("headers " + fields)
            elif isinstance(event, h2.events.DataReceived):
                print("data %d" % len(event.data))
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                print("reset %d" % event.error_code)
                ended = True
            elif isinstance(event, h2.events.ConnectionTerminated):
                print("goaway %d" % event.error_code)
                ended = True
            elif isinstance(event, h2.events.StreamEnded):
                ended = True
        outgoing = conn.data_to_send()
        if outgoing:
            sock.sendall(outgoing)
    print("end")
    sys.stdout.flush()
    sock.close()


if __name__ == "__main__":
    main()
