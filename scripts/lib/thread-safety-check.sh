#!/usr/bin/env bash
# Builds the audio tool, whose locks carry annotations, with clang-14 in build-tsa: a field
# read or written without its mutex, or a REQUIRES not met, fails the build.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DMIVEX_WERROR=ON -DMIVEX_BUILD_TESTS=OFF -DMIVEX_BUILD_BENCH=OFF -DMIVEX_WITH_PULSE=OFF \
  -DMIVEX_WITH_EVDEV=OFF -DMIVEX_WITH_X11=OFF >/dev/null
cmake --build build-tsa -j "${MIVEX_BUILD_JOBS:-4}" --target mivex_audio_core mivex-audio-capture
