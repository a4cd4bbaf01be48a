#!/usr/bin/env bash
# The module's main job: builds veltrane.vozavuvo and the stand-in host, which loads the module
# as a plugin host does and probes and decodes a sample file it makes (or FILE, if given).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target veltrane veltrane-host

host=build/host/veltrane-host
"$host" probe "$@"
"$host" decode "$@"
"$host" decode-async "$@"
