#!/bin/sh
# The main job, end to end on this machine: a local mosquitto broker and the
# stand-in web service; the example host signs in, writes its topic as a QR
# bitmap, starts the message connection and answers a request that a peer
# publishes; the peer shows the answer.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

scripts/deps.sh demo
BUILD=build/demo
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVTQ_BUILD_BENCH=OFF >/dev/null
ninja -C "$BUILD" KvTQ kvtq_example_host kvtq_standin_service >/dev/null

WORK=$(mktemp -d)
PIDS=""
cleanup() {
    for p in $PIDS; do kill "$p" 2>/dev/null || true; done
    for p in $PIDS; do wait "$p" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

wait_for() {  # wait_for <seconds> <command...>
    n=$(( $1 * 10 )); shift
    while ! "$@" >/dev/null 2>&1; do
        n=$((n - 1)); [ "$n" -gt 0 ] || { echo "timed out: $*"; exit 1; }
        sleep 0.1
    done
}

BROKER_USER=station
BROKER_PASSWORD=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
mosquitto_passwd -b -c "$WORK/passwd" "$BROKER_USER" "$BROKER_PASSWORD" >/dev/null 2>&1

# A random loopback port; another one when it turns out to be taken.
BROKER_PORT=""
for try in 1 2 3 4 5 6 7 8; do
    port=$(shuf -i 20000-60999 -n 1)
    cat > "$WORK/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous false
password_file $WORK/passwd
persistence false
user $(id -un)
log_dest file $WORK/mosquitto.log
CONF
    mosquitto -c "$WORK/mosquitto.conf" 2>>"$WORK/mosquitto.err" &
    pid=$!
    n=50
    while [ "$n" -gt 0 ] && kill -0 "$pid" 2>/dev/null; do
        if mosquitto_pub -h 127.0.0.1 -p "$port" -u "$BROKER_USER" -P "$BROKER_PASSWORD" \
            -t demo/ping -m ping >/dev/null 2>&1; then
            BROKER_PORT=$port
            break
        fi
        n=$((n - 1)); sleep 0.1
    done
    if [ -n "$BROKER_PORT" ]; then PIDS="$PIDS $pid"; break; fi
    kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
done
[ -n "$BROKER_PORT" ] || { echo "the broker did not start:"; cat "$WORK/mosquitto.log"; exit 1; }
echo "broker:       127.0.0.1:$BROKER_PORT (user $BROKER_USER)"

"$BUILD/tests/kvtq_standin_service" --port-file "$WORK/web.port" \
    --broker-host 127.0.0.1 --broker-port "$BROKER_PORT" \
    --broker-user "$BROKER_USER" --broker-password "$BROKER_PASSWORD" \
    --cid corp-01 --cuid unit-0001 > "$WORK/web.log" 2>&1 &
PIDS="$PIDS $!"
wait_for 10 test -s "$WORK/web.port"
WEB_URL="http://127.0.0.1:$(cat "$WORK/web.port")"
echo "web service:  $WEB_URL"

"$BUILD/kvtq_example_host" "$WEB_URL" demo-user demo-password "$BUILD/topic.bmp" 0 \
    > "$WORK/host.log" 2>&1 &
HOST=$!
PIDS="$PIDS $HOST"
wait_for 20 grep -q "waiting for requests" "$WORK/host.log"
TOPIC=$(sed -n 's/^signed in, topic: //p' "$WORK/host.log")
echo "host:         signed in, topic $TOPIC, connection up"

mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -u "$BROKER_USER" -P "$BROKER_PASSWORD" \
    -t demo/answers -q 1 -C 1 -W 15 > "$WORK/answer.txt" &
SUB=$!
sleep 0.5
REQUEST="{\"sourcetopic\":\"demo/answers\",\"destinationtopic\":\"$TOPIC\",\"op\":\"hello\"}"
echo "peer sends:   $REQUEST"
mosquitto_pub -h 127.0.0.1 -p "$BROKER_PORT" -u "$BROKER_USER" -P "$BROKER_PASSWORD" \
    -t "$TOPIC" -q 1 -m "$REQUEST"
wait "$SUB"
echo "peer gets:    $(cat "$WORK/answer.txt")"
wait "$HOST"

SIZE=$(stat -c %s "$BUILD/topic.bmp")
DECODED=$(zbarimg -q --raw "$BUILD/topic.bmp" 2>/dev/null || echo "(zbarimg could not read it)")
echo "qr bitmap:    $BUILD/topic.bmp, $SIZE bytes, decodes to: $DECODED"
echo "demo finished"
