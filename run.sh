#!/usr/bin/env bash
# Installs what is missing, builds, and starts the launcher. Without a display the launcher starts
# without its window and the page's address (with its token) is printed, to open in any browser;
# the launcher then stays up until Ctrl-C, and when it ends the reason is printed.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup
scripts/build
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  exec build/vesk-launcher "$@"
fi

# The data directory as the launcher finds it; ui.json there names the page's port and token.
base=${LOCALAPPDATA:-}
if [[ -z $base ]]; then
  if [[ ${XDG_CACHE_HOME:-} == /* ]]; then base=$XDG_CACHE_HOME; elif [[ -n ${HOME:-} ]]; then base=$HOME/.cache; else base=${TMPDIR:-/tmp}; fi
fi
ui="$base/VESK Launcher/run/ui.json"
log="$base/VESK Launcher/logs/launcher.log"

build/vesk-launcher --nowindow "$@" &
launcher=$!
keeper=""
port="" token=""
stopped=""
quit() {
  trap - INT TERM
  stopped=1
  [[ -z $keeper ]] || kill "$keeper" 2>/dev/null || true
  if [[ -n $port ]] && kill -0 "$launcher" 2>/dev/null; then
    echo "Stopping the launcher."
    curl -s -m 5 -o /dev/null -X POST -H "X-Token: $token" "http://127.0.0.1:$port/api/quit" ||
      kill "$launcher" 2>/dev/null
  else
    kill "$launcher" 2>/dev/null || true
  fi
}
trap quit INT TERM

# Up to 10 s for this launcher's ui.json; a launcher that ends at once (another one already runs)
# leaves the running one's file to read.
for _ in $(seq 100); do
  { [[ -f $ui ]] && grep -q "\"pid\":$launcher," "$ui"; } && break
  kill -0 "$launcher" 2>/dev/null || break
  sleep 0.1
done
if [[ -f $ui ]]; then
  port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$ui")
  token=$(sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p' "$ui")
fi

if kill -0 "$launcher" 2>/dev/null && [[ -n $port ]]; then
  # A launcher with no page open ends by itself after about 45 s. Whoever runs this script has no
  # window yet and may open the address much later, so the script keeps the page in contact for
  # them, as an open page would, until Ctrl-C; the launcher's own rules stay as players get them.
  (
    while sleep 10; do
      curl -s -m 5 -o /dev/null -H "X-Token: $token" "http://127.0.0.1:$port/api/state" || true
    done
  ) &
  keeper=$!
  echo "The launcher runs without a window and stays up until Ctrl-C."
  echo "Page: http://127.0.0.1:$port/?t=$token"
elif [[ -n $port ]]; then
  echo "Another launcher is already running; its page: http://127.0.0.1:$port/?t=$token"
fi

status=0
wait "$launcher" || status=$?
# wait returns early when a signal arrives; the launcher may still be closing down.
while kill -0 "$launcher" 2>/dev/null; do wait "$launcher" || status=$?; done
[[ -z $keeper ]] || kill "$keeper" 2>/dev/null || true
if [[ -n $stopped ]]; then
  echo "The launcher has ended on Ctrl-C. Its last log lines ($log):"
else
  echo "The launcher has ended (exit status $status). Its last log lines ($log):"
fi
tail -n 3 "$log" 2>/dev/null | sed 's/^/  /'
