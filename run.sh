#!/usr/bin/env bash
# Sets up everything on a fresh Debian 12 machine and shows the launcher's main job: a local
# distribution (nginx + opentracker) serving a stand-in game on the dev channel, a seeder, and a
# launcher built against them (see scripts/demo.sh). `./run.sh --release 1.1.0` publishes a
# changed release to a running demo. `./run.sh --object-store` keeps the releases in an S3
# bucket of a local Ceph cluster with nginx as the cache in front of it
# (`./run.sh --object-store --release 1.1.0` publishes into that one).
set -euo pipefail
exec "$(dirname "$0")/scripts/demo.sh" "$@"
