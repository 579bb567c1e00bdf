#!/usr/bin/python3
"""Calls the sample API through kwmd with Debian's python3-thrift and prints every reply.

    /usr/bin/python3 sample_client.py [--connect HOST:PORT] [--gen-py DIR]

DIR holds the code that `thrift --gen py` made from examples/sample.thrift (the build does this
into <build>/examples/gen-py). Exits 0 when every call behaved as the sample service promises.
"""
import argparse
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connect", default="127.0.0.1:9090")
    parser.add_argument("--gen-py", default=None)
    args = parser.parse_args()
    if args.gen_py:
        sys.path.insert(0, args.gen_py)

    from thrift.Thrift import TApplicationException
    from thrift.protocol import TBinaryProtocol, TMultiplexedProtocol
    from thrift.transport import TSocket, TTransport
    from thrift.transport.TTransport import TTransportException
    from sample import Sample
    from sample.ttypes import Contact, Empty, GetRequest, Record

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
    transport.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
