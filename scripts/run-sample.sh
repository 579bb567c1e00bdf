#!/usr/bin/env bash
# The main job: the sample API end to end. Installs what is missing, builds (build/normal),
# starts a mosquitto broker, the sample service daemon and kwmd with its default configuration on
# loopback (free ports), runs the sample clients (C++ and Python, each also receiving a streaming
# call from the broker; then a grpc++ client through kwmd's gRPC port) and stops all three.
#
#   bash scripts/run-sample.sh          run the sample calls, then stop
#   bash scripts/run-sample.sh --keep   keep both daemons running for your own clients
#                                       (Ctrl-C stops them)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

keep=0
case "${1:-}" in
  "") ;;
  --keep) keep=1 ;;
  *) echo "usage: bash scripts/run-sample.sh [--keep]" >&2; exit 2 ;;
esac

bash scripts/setup.sh
build=${KWM_BUILD_DIR:-build/normal}  # KWM_BUILD_DIR: another build tree
echo "=== building kwmd, the sample service daemon and the sample clients ($build) ==="
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build "$build" -j "$(nproc)" --target kwmd sample-serviced sample-client sample-py sample-grpc-client

work=$(mktemp -d)
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# Starts a daemon writing to $work/$1.out and waits (10 s at most) for its "listening on" line;
# leaves the port it listens on in $port.
start_daemon() {
  local name=$1; shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  local pid=$! tries=0
  until grep -q "listening on" "$work/$name.out"; do
    if ! kill -0 "$pid" 2>/dev/null || [ $tries -ge 200 ]; then
      echo "run-sample: $name did not start:" >&2
      cat "$work/$name.err" >&2
      exit 1
    fi
    tries=$((tries + 1))
    sleep 0.05
  done
  port=$(sed -n 's/.*listening on [^ ]*:\([0-9][0-9]*\).*/\1/p' "$work/$name.out" | head -1)
}

# The broker cannot pick a free port itself: one is picked, and picked again if it was taken.
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}
mqtt_pid=""
for attempt in 1 2 3 4 5; do
  mqtt_port=$(free_port)
  printf 'listener %s 127.0.0.1\nallow_anonymous true\nset_tcp_nodelay true\n' "$mqtt_port" >"$work/mosquitto.conf"
  /usr/sbin/mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.out" 2>&1 &
  candidate=$!
  tries=0
  until (exec 3<>"/dev/tcp/127.0.0.1/$mqtt_port") 2>/dev/null; do
    if ! kill -0 "$candidate" 2>/dev/null || [ $tries -ge 100 ]; then break; fi
    tries=$((tries + 1))
    sleep 0.05
  done
  if kill -0 "$candidate" 2>/dev/null; then mqtt_pid=$candidate; pids+=("$mqtt_pid"); break; fi
done
if [ -z "$mqtt_pid" ]; then
  echo "run-sample: mosquitto did not start:" >&2
  cat "$work/mosquitto.out" >&2
  exit 1
fi
echo "mosquitto: listening on 127.0.0.1:$mqtt_port"

start_daemon sample-serviced "$build/examples/sample-serviced" --listen 127.0.0.1:0
service_port=$port
cat "$work/sample-serviced.out"
start_daemon kwmd "$build/daemon/kwmd/kwmd" --port 0 --grpc-port 0 --daemon "sample-serviced=127.0.0.1:$service_port" \
  --mqtt "127.0.0.1:$mqtt_port"
kwmd_port=$port
grpc_port=$(sed -n 's/.*gRPC server on [^ ]*:\([0-9][0-9]*\).*/\1/p' "$work/kwmd.out" | head -1)
cat "$work/kwmd.out"
echo "kwmd traces to $build/examples/root/var/log/kwm"

status=0
echo
echo "=== C++ sample client (Thrift-compiler generated) ==="
"$build/examples/sample-client" --connect "127.0.0.1:$kwmd_port" --mqtt "127.0.0.1:$mqtt_port" || status=1
echo
echo "=== Python sample client (python3-thrift) ==="
/usr/bin/python3 examples/client/sample_client.py --connect "127.0.0.1:$kwmd_port" \
  --mqtt "127.0.0.1:$mqtt_port" --gen-py "$build/examples/gen-py" || status=1
echo
echo "=== gRPC sample client (grpc++, through kwmd's gRPC port) ==="
"$build/examples/sample-grpc-client" --connect "127.0.0.1:$grpc_port" || status=1

if [ $keep -eq 1 ]; then
  echo
  echo "kwmd serves the sample API on 127.0.0.1:$kwmd_port (multiplexed service \"sample.Sample\","
  echo "binary protocol, buffered transport); IDL: examples/sample.thrift."
  echo "Streams are published to the MQTT broker at 127.0.0.1:$mqtt_port."
  echo "gRPC clients call the sample API (examples/sample.proto) on 127.0.0.1:$grpc_port."
  echo "Press Ctrl-C to stop kwmd and the sample service daemon."
  wait "${pids[@]}" || true
fi
echo
if [ $status -eq 0 ]; then echo "run-sample: every call behaved as expected"; else echo "run-sample: FAILED" >&2; fi
exit $status
