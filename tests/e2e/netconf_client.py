#!/usr/bin/python3
"""kwmd.Netconf from Python: runs a CLI command and commits a configuration, printing both.

    /usr/bin/python3 netconf_client.py --connect HOST:PORT --gen-py DIR

DIR holds the code that `thrift --gen py` made from examples/kwmd_netconf.thrift.
"""
import argparse
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connect", required=True)
    parser.add_argument("--gen-py", required=True)
    args = parser.parse_args()
    sys.path.insert(0, args.gen_py)

    from thrift.protocol import TBinaryProtocol, TMultiplexedProtocol
    from thrift.transport import TSocket, TTransport
    from kwmd_netconf import Netconf
    from kwmd_netconf.ttypes import CommitRequest

    host, _, port = args.connect.rpartition(":")
    transport = TTransport.TBufferedTransport(TSocket.TSocket(host, int(port)))
    protocol = TMultiplexedProtocol.TMultiplexedProtocol(
        TBinaryProtocol.TBinaryProtocol(transport), "kwmd.Netconf")
    client = Netconf.Client(protocol)
    transport.open()
    print("cli:", client.ExecuteCliCommand("show python", "text").replace("\n", " "))
    reply = client.CommitNetConfConfig(
        CommitRequest(config="system { host-name py; }", format="text", action="merge", mode=2))
    print("commit:", reply.code, repr(reply.err))
    transport.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
