#!/usr/bin/env bash
# The repair benchmark: see repair-vs-floor.sh (arguments are passed on).
set -euo pipefail
exec bash "$(dirname "$0")/repair-vs-floor.sh" "$@"
