#!/usr/bin/env bash
# The deployment kit as an operator gets it: `cmake --install` puts every file in place,
# the unit names the installed binary, and systemd finds nothing wrong with the unit.
#   deploy_kit_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR="$stage" cmake --install "$build" --prefix /usr/local >/dev/null
for file in usr/local/bin/tidewire usr/local/lib/systemd/system/tidewire.service \
            usr/local/share/tidewire/tidewire.env.example usr/local/share/tidewire/nginx/tidewire.conf \
            usr/local/share/tidewire/prometheus/tidewire-alerts.yml; do
  [ -f "$stage/$file" ] || { echo "not installed: /$file" >&2; exit 1; }
done
unit="$stage/usr/local/lib/systemd/system/tidewire.service"
grep -qx 'ExecStart=/usr/local/bin/tidewire' "$unit" || { echo "the unit does not start /usr/local/bin/tidewire" >&2; exit 1; }

# systemd checks that the binary exists: the copy that is verified names the staged one.
mkdir -p "$stage/verify"
sed "s#^ExecStart=.*#ExecStart=$stage/usr/local/bin/tidewire#" "$unit" > "$stage/verify/tidewire.service"
report=$(systemd-analyze verify "$stage/verify/tidewire.service" 2>&1) || { echo "$report" >&2; exit 1; }
if grep -q 'tidewire.service' <<<"$report"; then
  echo "$report" >&2
  exit 1
fi
# The sandbox as systemd rates it (0 is the tightest, 10 none at all): system calls outside
# those of an ordinary service, writable code and other users' processes all count.
exposure=$(systemd-analyze security --offline=yes --threshold=20 "$stage/verify/tidewire.service" 2>&1) || {
  echo "the unit's exposure is above 2.0:" >&2
  echo "$exposure" | tail -n 25 >&2
  exit 1
}
echo "installed 4 files; systemd-analyze verify accepts the unit; $(echo "$exposure" | tail -n 1 | sed 's/^→ //')"
