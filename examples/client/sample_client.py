#!/usr/bin/python3
"""Calls the sample API through kwmd with Debian's python3-thrift and prints every reply.

    /usr/bin/python3 sample_client.py [--connect HOST:PORT] [--mqtt HOST:PORT] [--gen-py DIR]

DIR holds the code that `thrift --gen py` made from examples/sample.thrift (the build does this
into <build>/examples/gen-py). The streaming call (Watch) is received from the MQTT broker that
kwmd publishes to (Debian's python3-paho-mqtt). Exits 0 when every call behaved as the sample
service promises.
"""
import argparse
import os
import queue
import sys
import threading


class StreamSubscriber:
    """A paho-mqtt subscriber of one topic, subscribed before the call it listens for."""

    def __init__(self, host, port, topic):
        import paho.mqtt.client as mqtt
        self.messages = queue.Queue()
        self.subscribed = threading.Event()
        self.client = mqtt.Client()
        self.client.on_connect = lambda client, userdata, flags, rc: client.subscribe(topic, 1)
        self.client.on_subscribe = lambda client, userdata, mid, granted: self.subscribed.set()
        self.client.on_message = lambda client, userdata, message: self.messages.put(message.payload)
        self.client.connect(host, port, 30)
        self.client.loop_start()

    def stream(self, timeout=10.0):
        """Every message of one stream: the records, the empty end, then the status text."""
        got = []
        while not got or not got[-1].startswith(b"Status: "):
            got.append(self.messages.get(timeout=timeout))
        return got

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connect", default="127.0.0.1:9090")
    parser.add_argument("--mqtt", default="127.0.0.1:1883")
    parser.add_argument("--gen-py", default=None)
    args = parser.parse_args()
    if args.gen_py:
        sys.path.insert(0, args.gen_py)

    from thrift.Thrift import TApplicationException
    from thrift.protocol import TBinaryProtocol, TMultiplexedProtocol
    from thrift.transport import TSocket, TTransport
    from thrift.transport.TTransport import TTransportException
    from sample import Sample
    from sample.ttypes import Contact, Empty, GetRequest, Record, WatchRequest

    host, _, port = args.connect.rpartition(":")
    transport = TTransport.TBufferedTransport(TSocket.TSocket(host, int(port)))
    protocol = TMultiplexedProtocol.TMultiplexedProtocol(
        TBinaryProtocol.TBinaryProtocol(transport), "sample.Sample")
    client = Sample.Client(protocol)

    def show(what, call):
        print(what)
        try:
            print("  ->", call())
            return True
        except TApplicationException as e:
            print("  -> error (TApplicationException type %d): %s" % (e.type, e.message))
            return False

    try:
        transport.open()
    except TTransportException as e:
        print("sample_client.py: cannot connect to %s: %s" % (args.connect, e), file=sys.stderr)
        return 1
    ok = show("Get(key=alpha)", lambda: client.Get(GetRequest(key="alpha")))
    # The sample service has no such record: NOT_FOUND is the expected answer.
    ok &= not show("Get(key=missing)", lambda: client.Get(GetRequest(key="missing")))
    record = Record(name="echoed", id="12345678901234567890", tags=["a", "b"],
                    contact=Contact(phone="+1 555 0199"))
    ok &= show("Echo(name=echoed, id=12345678901234567890, tags=[a, b], phone=+1 555 0199)",
               lambda: client.Echo(record))
    ok &= show("WhoAmI()", lambda: client.WhoAmI(Empty()))

    def decode(payload):
        record = Record()
        record.read(TBinaryProtocol.TBinaryProtocol(TTransport.TMemoryBuffer(payload)))
        return record

    def show_stream(keys, status):
        print("Watch(keys=[%s]) published to %s" % (", ".join(keys), topic))
        try:
            print("  -> acknowledged:", client.Watch(WatchRequest(keys=keys), topic))
        except TApplicationException as e:
            print("  -> error (TApplicationException type %d): %s" % (e.type, e.message))
            return False
        try:
            messages = subscriber.stream()
        except queue.Empty:
            print("  <- no status text within 10 s")
            return False
        for payload in messages:
            if not payload:
                print("  <- (empty message: end of stream)")
            elif payload.startswith(b"Status: "):
                print("  <-", payload.decode())
            else:
                print("  <-", decode(payload))
        return messages[-1].decode() == status

    # The subscriber is in place before the call, so it misses nothing of the stream.
    mqtt_host, _, mqtt_port = args.mqtt.rpartition(":")
    topic = "sample/watch/py-%d" % os.getpid()
    subscriber = StreamSubscriber(mqtt_host, int(mqtt_port), topic)
    if not subscriber.subscribed.wait(5):
        print("sample_client.py: cannot subscribe at the MQTT broker %s" % args.mqtt, file=sys.stderr)
        return 1
    ok &= show_stream(["alpha", "beta"], "Status: GRPC_STATUS_OK")
    ok &= show_stream(["beta", "missing"], "Status: GRPC_STATUS_NOT_FOUND, Details: nope")
    subscriber.close()
    transport.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
