#!/usr/bin/env bash
# Sets up everything on a fresh Debian 12 machine and shows the launcher's main job: a local
# distribution (nginx + opentracker) serving a stand-in game on the dev channel, a seeder, and a
# launcher built against them (see scripts/demo.sh). `./run.sh --release 1.1.0` publishes a
# changed release to a running demo.
set -euo pipefail
exec "$(dirname "$0")/scripts/demo.sh" "$@"
