# Shared by the scripts: installs the Debian packages the project needs when they are missing.
# Usage: . scripts/packages.sh; ensure_packages pkg1 pkg2 ...

KELMO_BUILD_PACKAGES="cmake ninja-build g++ pkg-config libpugixml-dev libserialport-dev \
libgtest-dev libgmock-dev googletest qt6-base-dev qt6-translations-l10n"

ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    echo "Installing: ${missing[*]}"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        sudo="sudo"
    fi
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
