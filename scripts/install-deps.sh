#!/usr/bin/env bash
# Installs the Debian packages one use of the project needs, and no more:
#   --run      build and run the command-line tool (scripts/run.sh)
#   --package  build the Debian package of both programs (scripts/package.sh)
#   --servers  the servers and mounts the file-system tests start privately
#              on 127.0.0.1 (tests/filesystems): Samba with GVfs and smbnetfs,
#              OpenSSH with sshfs, Apache with davfs2, rclone, exfat-fuse. Their
#              services are kept from starting while they are installed, so the
#              machine gets no system-wide server.
#   --test     build everything and run every test (scripts/test.sh): all of
#              the above, the test tools and LibreOffice Impress; the default
# Idempotent: installs only what is missing, and calls apt-get not at all when
# nothing is. Uses sudo when not run as root.
set -euo pipefail

usage() {
  echo "usage: $0 [--run | --package | --servers | --test]" >&2
  exit 2
}

[ "$#" -le 1 ] || usage
set_name="${1:---test}"

# The command-line tool and the demo deck generator; gettext builds the
# catalogues of every language.
run_packages=(
  build-essential cmake ninja-build pkg-config
  libgsf-1-dev zlib1g-dev libglib2.0-dev
  nlohmann-json3-dev gettext
)
# Both programs, their manual pages, and the package tools.
package_packages=(
  "${run_packages[@]}"
  libwxgtk3.2-dev
  dpkg-dev file scdoc
)
# Unit, dialog, command-line, package and office tests, sanitizers and
# fuzzers. acl: tests of files whose access lists must survive a repair.
# locales: the tests build the system locales they run in (localedef);
# fonts-noto-cjk: the dialog in Japanese; wx3.2-i18n: wx's own texts
# (stock buttons) in other languages.
test_packages=(
  "${package_packages[@]}"
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth libx11-dev
  python3 python3-olefile
  clang libclang-rt-14-dev
  parallel jq acl
  lintian man-db bash-completion
  appstream desktop-file-utils shared-mime-info libglib2.0-bin
  locales fonts-noto-cjk wx3.2-i18n
)

# Servers reached only through the file-system tests, which start and stop
# their own instances; fuse3 and dbus for the mounts and the desktop session.
server_packages=(
  samba openssh-server sshfs apache2 davfs2 rclone smbnetfs
  exfat-fuse exfatprogs gvfs-daemons gvfs-backends gvfs-fuse libglib2.0-bin
  fuse3 dbus-daemon
)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

case "$set_name" in
  --run) packages=("${run_packages[@]}") ;;
  --package) packages=("${package_packages[@]}") ;;
  --servers) packages=("${server_packages[@]}") ;;
  --test)
    packages=("${test_packages[@]}" "${server_packages[@]}")
    # LibreOffice comes in two flavours that conflict with each other; any one
    # with Impress will do. The one whose core is there is kept.
    if ! installed libreoffice-impress && ! installed libreoffice-impress-nogui; then
      if installed libreoffice-core-nogui; then
        packages+=(libreoffice-impress-nogui)
      else
        packages+=(libreoffice-impress)
      fi
    fi
    ;;
  *) usage ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! installed "$p"; then
    missing+=("$p")
  fi
done

# Packages whose services would start on installation are installed under a
# policy that refuses every start (invoke-rc.d's policy-rc.d), unless the
# machine has a policy of its own.
policy="${TRIMORA_POLICY_RC_D:-/usr/sbin/policy-rc.d}"
keep_services_stopped() {
  if [ ! -e "$policy" ]; then
    $SUDO sh -c "printf '#!/bin/sh\nexit 101\n' > '$policy' && chmod 755 '$policy'"
    trap '$SUDO rm -f "$policy"' EXIT
  fi
}

if [ "${#missing[@]}" -gt 0 ]; then
  for p in "${missing[@]}"; do
    for s in "${server_packages[@]}"; do
      if [ "$p" = "$s" ]; then keep_services_stopped; break 2; fi
    done
  done
  # Through env, so that the setting also passes sudo.
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
