# Shared by the scripts: installs the Debian packages the project needs when they are missing.
# Usage: . scripts/packages.sh; ensure_packages pkg1 pkg2 ...

KELMO_BUILD_PACKAGES="cmake ninja-build g++ pkg-config libpugixml-dev libserialport-dev \
libgtest-dev libgmock-dev googletest qt6-base-dev qt6-translations-l10n ccache libsqlite3-dev libpq-dev"
# The register book's tests run against a real PostgreSQL server (a temporary cluster).
KELMO_TEST_PACKAGES="postgresql"
# The network port's tests and link_paced_rfc2217 run real serial device servers: ser2net, and
# pySerial's RFC 2217 server (its example, in python3-serial).
KELMO_DEVICE_SERVER_PACKAGES="ser2net python3-serial"
# The table tab's PDF is read back as text with poppler's pdftotext.
KELMO_PDF_PACKAGES="poppler-utils"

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

# Unpacks the Debian source package NAME (the version of the machine's own archive) into the folder
# DIR. Adds a deb-src entry for the suite of the machine's main archive, with its keyring, once;
# only that entry's index is fetched.
debian_source() {
    local name=$1 dir=$2
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    local src_list=/etc/apt/sources.list.d/kelmo-deb-src.sources
    if [ ! -f "$src_list" ]; then
        local stanza uri suite keyring line
        if [ -f /etc/apt/sources.list.d/debian.sources ]; then
            stanza=$(awk -v RS= 'NR==1' /etc/apt/sources.list.d/debian.sources)
            uri=$(sed -n 's/^URIs:[[:space:]]*//p' <<<"$stanza" | awk '{print $1}')
            suite=$(sed -n 's/^Suites:[[:space:]]*//p' <<<"$stanza" | awk '{print $1}')
            keyring=$(sed -n 's/^Signed-By:[[:space:]]*//p' <<<"$stanza")
        else # the one-line form: "deb [signed-by=...] URI SUITE main"
            line=$(grep -m 1 -E '^deb[[:space:]]' /etc/apt/sources.list)
            keyring=$(sed -n 's/.*signed-by=\([^] ]*\).*/\1/p' <<<"$line")
            line=$(sed 's/\[[^]]*\]//' <<<"$line")
            uri=$(awk '{print $2}' <<<"$line")
            suite=$(awk '{print $3}' <<<"$line")
        fi
        {
            printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\n' "$uri" "$suite"
            [ -z "$keyring" ] || printf 'Signed-By: %s\n' "$keyring"
        } | $sudo tee "$src_list" >/dev/null
    fi
    $sudo apt-get update -qq -o Dir::Etc::sourcelist="$src_list" -o Dir::Etc::sourceparts=- \
        -o APT::Get::List-Cleanup=0
    local sandbox=()
    [ "$(id -u)" -ne 0 ] || sandbox=(-o APT::Sandbox::User=root)
    mkdir -p "$dir"
    (cd "$dir" && apt-get source -qq "${sandbox[@]}" "$name")
}

# The project's version (CMakeLists.txt's project VERSION), as the window's title shows it.
project_version() {
    sed -n 's/^project(kelmo1fdb VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt
}

# Sets wine and wineserver: Debian's wine64 and its server.
find_wine() {
    wine=/usr/lib/wine/wine64
    [ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
    wineserver=$(dirname "$wine")/wineserver
    [ -x "$wineserver" ] || wineserver=$(command -v wineserver)
}

# The compiler cache for every build of the scripts, keyed by paths relative to the checkout, so
# that another checkout of the same sources (the clean clone of a CI run) compiles from it. Sets
# KELMO_CCACHE to the CMake options that turn it on (empty without ccache or with CCACHE_DISABLE=1).
# Debug information may then name the folder of the checkout that filled the cache.
use_ccache() {
    KELMO_CCACHE=()
    if command -v ccache >/dev/null && [ "${CCACHE_DISABLE:-0}" != 1 ]; then
        export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
        KELMO_CCACHE=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    fi
}
