#!/usr/bin/env bash
# Installs what a fresh machine lacks: Debian packages (when run as root) and a
# Python virtual environment per tested interpreter. Safe to run repeatedly.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(build-essential pkg-config libre2-dev libpcre2-dev libicu-dev libssl-dev libspdlog-dev libfmt-dev
              libgtest-dev binutils)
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
# Every CPython 3 interpreter the machine has, one "minor micro path" line each:
# python3.N commands on PATH first, then pyenv's installed versions. Pre-releases
# and free-threaded builds are left out, and so is an interpreter that cannot make
# a venv (Debian's without python3.N-venv). pyenv's shims are skipped: they are
# slow to start, fail for versions not selected, and lead to interpreters that
# are found among pyenv's versions anyway.
list_pythons() {
    local dir c real
    local -a found=()
    local -A seen=()
    local IFS=:
    for dir in $PATH; do
        [[ $dir == */shims ]] && continue
        for c in "$dir"/python3.*; do
            [[ $c =~ /python3\.[0-9]+$ && -x $c ]] && found+=("$c")
        done
    done
    for c in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/*/bin/python3; do
        [[ -x $c ]] && found+=("$c")
    done
    for c in "${found[@]}"; do
        real=$(readlink -f "$c")
        [[ -n ${seen[$real]:-} ]] && continue
        seen[$real]=1
        "$c" -c '
import sys, sysconfig, venv, ensurepip
v = sys.version_info
if (sys.implementation.name == "cpython" and v.major == 3 and v.releaselevel == "final"
        and not sysconfig.get_config_var("Py_GIL_DISABLED")):
    print(v.minor, v.micro, sys.argv[1], sep="\t")' "$c" 2>/dev/null || true
    done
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
minor_of() { "$1" -c 'import sys; print(sys.version_info.minor)'; }

# Interpreters under test: the machine's default python3, the oldest supported
# Python (3.9) and the newest CPython found, each once. build/venvs lists their
# venvs for the Makefile, default first.
default_py=${PYTHON:-python3}
make_venv "$default_py" .venv
venvs=(.venv)
if [[ "${ONLY_DEFAULT_PYTHON:-0}" != 1 ]]; then
    tested=("$(minor_of .venv/bin/python)")
    pythons=$(list_pythons)
    oldest=${PYTHON39:-$(awk -F'\t' '$1 == 9 {print $3; exit}' <<<"$pythons")}
    newest=${PYTHON_NEWEST:-$(sort -t$'\t' -k1,1n -k2,2n <<<"$pythons" | tail -n1 | cut -f3)}
    [[ -n $oldest ]] || { echo "setup: Python 3.9 not found" >&2; exit 1; }
    for py in "$oldest" "$newest"; do
        [[ -n $py ]] || continue
        minor=$(minor_of "$py")
        [[ " ${tested[*]} " == *" $minor "* ]] && continue
        tested+=("$minor")
        make_venv "$py" ".venv3$minor"
        venvs+=(".venv3$minor")
    done
fi
mkdir -p build
printf '%s\n' "${venvs[@]}" >build/venvs
