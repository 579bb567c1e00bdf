#!/usr/bin/env python3
"""Where a benchmark's context switches come from, per call and per thread role.

    switch_profile.py DATA [--top N]

DATA is a perf data file that e2e_grpc_proxy_bench or e2e_kwmd_bench wrote with --profile (the
scheduler's sched_switch and sched_waking events with call graphs, of the whole machine; only the
threads of the proxy, the service and the benchmark's own clients are counted); DATA.notes beside
it gives the calls made and which process is which. A thread's role is its process and its name ("kwmd/kwm-grpc-handle",
"kwmd/default-executo", "client/e2e_grpc_proxy_"). Printed, per call:
  - each role's switches out: voluntary ones by what the thread waited in (its kernel stack:
    epoll, futex, poll, recv, sleep), and the preempted ones;
  - who wakes whom: waker role -> woken role, by how (the waker's kernel stack: a futex wake, an
    eventfd or pipe write, data on a socket that an epoll set or a poll waits for...).
"""
import argparse
import collections
import re
import subprocess
import sys

HEADER = re.compile(r"^\s*(?P<comm>.+?)\s+(?P<pid>-?\d+)/(?P<tid>\d+)\s+(?P<event>sched:\w+):\s*(?P<trace>.*)$")
SWITCH = re.compile(r"prev_comm=(?P<prev>.*?) prev_pid=(?P<pid>\d+) prev_prio=\d+ prev_state=(?P<state>\S+)")
WAKING = re.compile(r"comm=(?P<comm>.*?) pid=(?P<pid>\d+) prio=")

# What a voluntary switch waited in, by the first kernel function of its stack that tells.
WAITS = [
    ("epoll", ("do_epoll_wait", "ep_poll")),
    ("futex", ("futex_wait",)),
    ("poll", ("do_sys_poll", "do_poll", "do_select", "core_sys_select")),
    ("recv", ("sk_wait_data", "tcp_recvmsg", "unix_stream_read_generic")),
    ("send", ("sk_stream_wait_memory",)),
    ("sleep", ("do_nanosleep", "hrtimer_nanosleep")),
    ("read", ("pipe_read", "eventfd_read")),
]

# How a wake-up came, by the functions of the waker's kernel stack (first match wins).
WAKES = [
    ("socket->epoll", ("ep_poll_callback",)),
    ("socket->poll", ("pollwake",)),
    ("socket->recv", ("sock_def_readable", "sk_data_ready", "tcp_data_queue")),
    ("eventfd", ("eventfd_write", "eventfd_signal")),
    ("pipe", ("pipe_write",)),
    ("futex", ("futex_wake", "futex_requeue", "futex_wake_op")),
    ("timer", ("hrtimer_wakeup",)),
    ("exit/signal", ("do_exit", "signal_wake_up_state", "complete_signal")),
]


def classify(frames, table, default):
    for name, functions in table:
        for frame in frames:
            if any(frame.startswith(f) for f in functions):
                return name
    return default


def read_notes(path):
    calls, processes = 0, {}
    with open(path) as notes:
        for line in notes:
            words = line.split()
            if words and words[0] == "calls":
                calls = int(words[1])
            elif words and words[0] == "process":
                processes[int(words[1])] = words[2]
    return calls, processes


def events(data):
    script = subprocess.Popen(
        ["perf", "script", "-i", data, "-F", "comm,pid,tid,event,trace,ip,sym,dso"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, errors="replace")
    current, frames = None, []
    for line in script.stdout:
        line = line.rstrip("\n")
        if not line.strip():
            if current:
                yield current, frames
            current, frames = None, []
            continue
        match = HEADER.match(line)
        if match and current is None:
            current = match.groupdict()
            continue
        parts = line.split(None, 1)
        if current is not None and len(parts) == 2:
            frames.append(parts[1])
    if current:
        yield current, frames
    script.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("data")
    parser.add_argument("--top", type=int, default=12, help="rows of the wake-up table")
    args = parser.parse_args()
    calls, processes = read_notes(args.data + ".notes")
    if calls == 0:
        sys.exit("no calls in " + args.data + ".notes")

    process_of = {}  # thread -> process name
    names = {}       # thread -> its name
    recorded = []
    for header, frames in events(args.data):
        tid, pid = int(header["tid"]), int(header["pid"])
        if pid not in processes:
            continue
        process_of[tid] = processes[pid]
        names[tid] = header["comm"]
        recorded.append((header, frames))

    def role(tid, comm):
        if tid in process_of:
            return process_of[tid] + "/" + names.get(tid, comm)
        return "other/" + comm

    switches = collections.defaultdict(collections.Counter)  # role -> wait kind -> count
    threads = collections.defaultdict(set)
    wakes = collections.Counter()  # (waker, woken, how) -> count
    for header, frames in recorded:
        tid = int(header["tid"])
        kernel = [f for f in frames if f.endswith("([kernel.kallsyms])")]
        if header["event"] == "sched:sched_switch":
            match = SWITCH.search(header["trace"])
            if not match:
                continue
            me = role(tid, header["comm"])
            threads[me].add(tid)
            state = match.group("state")
            kind = "preempted" if state.startswith("R") else classify(kernel, WAITS, "other")
            switches[me][kind] += 1
        elif header["event"] == "sched:sched_waking":
            match = WAKING.search(header["trace"])
            if not match:
                continue
            woken = role(int(match.group("pid")), match.group("comm"))
            how = classify(kernel, WAKES, "other")
            wakes[(role(tid, header["comm"]), woken, how)] += 1

    kinds = ["epoll", "futex", "poll", "recv", "read", "send", "sleep", "other", "preempted"]
    print("%d calls; per call:" % calls)
    print("\nswitches out, by what the thread waited in")
    print("%-34s %4s %7s " % ("role", "thr", "total") + " ".join("%7s" % k for k in kinds))
    totals = collections.Counter()
    for me in sorted(switches, key=lambda r: -sum(switches[r].values())):
        counts = switches[me]
        total = sum(counts.values())
        if total / calls < 0.005:
            continue
        proc = me.split("/", 1)[0]
        totals[proc] += total
        print("%-34s %4d %7.2f " % (me[:34], len(threads[me]), total / calls) +
              " ".join("%7.2f" % (counts[k] / calls) for k in kinds))
    print("per process: " + ", ".join("%s %.2f" % (p, n / calls) for p, n in totals.most_common()))

    print("\nwake-ups: waker -> woken (how)")
    for (waker, woken, how), count in wakes.most_common(args.top):
        print("%7.2f  %-30s -> %-30s %s" % (count / calls, waker[:30], woken[:30], how))
    by_pair = collections.Counter()
    for (waker, woken, how), count in wakes.items():
        by_pair[(waker.split("/", 1)[0], woken.split("/", 1)[0])] += count
    print("by process: " + ", ".join("%s->%s %.2f" % (a, b, n / calls)
                                     for (a, b), n in by_pair.most_common(8)))


if __name__ == "__main__":
    main()
