#!/bin/sh
# Builds the Debian package of the three programs and checks that it holds what a desktop needs.
#   scripts/package-deb.sh [BUILD_DIR]      (default: build-package)
# The package lands in BUILD_DIR as tarvik_<version>_<arch>.deb; install it with
#   sudo apt-get install ./BUILD_DIR/tarvik_*.deb
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-package}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTARVIK_BUILD_TESTS=OFF -DTARVIK_BUILD_BENCH=OFF
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/tarvik_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/tarvik_*.deb)

dpkg-deb --info "$deb"
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
missing=0
for file in ./usr/bin/tarvik ./usr/bin/tarvik-cli ./usr/bin/tarvik-indexd \
    ./usr/share/applications/tarvik.desktop \
    ./usr/share/metainfo/org.tarvik.Tarvik.metainfo.xml \
    ./usr/share/icons/hicolor/scalable/apps/tarvik.svg \
    ./usr/share/icons/hicolor/16x16/apps/tarvik.png \
    ./usr/share/icons/hicolor/48x48/apps/tarvik.png \
    ./usr/share/icons/hicolor/256x256/apps/tarvik.png \
    ./usr/share/man/man1/tarvik.1.gz ./usr/share/man/man1/tarvik-cli.1.gz \
    ./usr/share/man/man1/tarvik-indexd.1.gz; do
    if ! printf '%s\n' "$contents" | grep -qx "$file"; then
        echo "package-deb: $file is missing from $deb" >&2
        missing=1
    fi
done
depends=$(dpkg-deb --field "$deb" Depends)
case "$depends" in
*libqt6widgets6*) ;;
*) echo "package-deb: the dependencies do not name the Qt libraries: $depends" >&2; missing=1 ;;
esac
[ "$missing" -eq 0 ] || exit 1
echo "package-deb: $deb"
