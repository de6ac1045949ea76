#!/usr/bin/env bash
# Installs what a fresh machine lacks: Debian packages (when run as root) and a
# Python virtual environment per tested interpreter. Safe to run repeatedly.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(build-essential pkg-config libre2-dev libpcre2-dev libicu-dev libssl-dev libspdlog-dev libfmt-dev
              libtbb-dev libgtest-dev binutils)
# Fuzzing needs clang's libFuzzer; only `make fuzz` asks for these.
if [[ "${WITH_FUZZ:-0}" == 1 ]]; then DEB_PACKAGES+=(clang libfuzzer-14-dev libclang-rt-14-dev); fi

missing=()
for p in "${DEB_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    if [[ $(id -u) -eq 0 ]]; then
        echo "setup: installing ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    else
        echo "setup: missing Debian packages (run as root or install them): ${missing[*]}" >&2
        exit 1
    fi
fi

PY_PACKAGES=(pip scikit-build-core cmake ninja pytest numpy)
# The oldest supported Python: on PATH, or one of pyenv's installed versions.
find_python39() {
    if python3.9 -c '' >/dev/null 2>&1; then command -v python3.9; return; fi
    local root
    for root in "${PYENV_ROOT:-$HOME/.pyenv}" /usr/local /usr; do
        for c in "$root"/versions/3.9*/bin/python3.9 "$root"/bin/python3.9; do
            [[ -x $c ]] && { echo "$c"; return; }
        done
    done
    echo "setup: Python 3.9 not found" >&2
    return 1
}

make_venv() {  # interpreter, venv folder
    local py=$1 venv=$2
    if [[ ! -x "$venv/bin/python" ]]; then
        "$py" -m venv "$venv"
    fi
    if [[ ! -f "$venv/.ready" ]]; then
        "$venv/bin/python" -m pip install -q --upgrade "${PY_PACKAGES[@]}"
        touch "$venv/.ready"
    fi
}
make_venv "${PYTHON:-python3}" .venv
if [[ "${ONLY_DEFAULT_PYTHON:-0}" != 1 ]]; then
    make_venv "${PYTHON39:-$(find_python39)}" .venv39
fi
