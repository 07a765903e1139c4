#!/usr/bin/env bash
# Installs what the build and the tests need, and only what is missing, so that a
# second run costs a few seconds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
PY=${PY:-python3}

missing=()
while read -r pkg; do
  [ -z "$pkg" ] && continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done < <(cat "$here/debian-packages.txt" ${VEXAKIT_EXTRA_PACKAGES:+"$here/$VEXAKIT_EXTRA_PACKAGES"})
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing Debian packages: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ! "$PY" "$here/check_requirements.py" "$here/../requirements.txt"; then
  echo "installing Python packages from requirements.txt"
  "$PY" -m pip install -q --disable-pip-version-check -r "$here/../requirements.txt"
fi
