#!/usr/bin/env bash
# Makes the Debian package from a build, unpacks it into a scratch root and checks that the
# program, its resources, launcher, icon and udev rule are where a desktop expects them, and that
# the package names the Qt libraries it runs on.
#   tests/package_test.sh BUILD_DIR APP_ID
set -euo pipefail
build=$1
app_id=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/tr-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log" >&2
    exit 1
}
deb=$(ls "$work"/out/*.deb)
dpkg -x "$deb" "$work/root"

status=0
for file in \
    usr/bin/tavonrelik-reader \
    usr/share/tavonrelik-reader/strings/app.strings \
    usr/share/tavonrelik-reader/images/Logo.png \
    "usr/share/applications/$app_id.desktop" \
    "usr/share/icons/hicolor/128x128/apps/$app_id.png" \
    usr/lib/udev/rules.d/70-tavonrelik.rules; do
    if [ ! -s "$work/root/$file" ]; then
        echo "missing from the package: /$file" >&2
        status=1
    fi
done
[ -x "$work/root/usr/bin/tavonrelik-reader" ] || { echo "the program is not executable" >&2; status=1; }
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6widgets6 qt6-qpa-plugins libftdi1 libusb-1.0-0; do
    case "$depends" in *"$lib"*) ;; *) echo "Depends lacks $lib: $depends" >&2; status=1 ;; esac
done
grep -q "^Exec=tavonrelik-reader$" "$work/root/usr/share/applications/$app_id.desktop" ||
    { echo "the launcher does not start the program" >&2; status=1; }
# The unpacked program finds its resources beside it (its string table from the package), shows
# its window on the offscreen platform and ends.
run=$(cd "$work" && env QT_QPA_PLATFORM=offscreen TAVONRELIK_EXIT_WHEN_SHOWN=1 \
    XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work" \
    timeout 30 "$work/root/usr/bin/tavonrelik-reader" 2>&1) || { echo "the unpacked program failed: $run" >&2; status=1; }
case "$run" in
    *"string table: $work/root/usr/share/tavonrelik-reader/strings"*) ;;
    *) echo "the unpacked program did not take its string table from the package: $run" >&2; status=1 ;;
esac
[ $status -eq 0 ] && echo "package_test: $(basename "$deb") holds every file; Depends: $depends"
exit $status
