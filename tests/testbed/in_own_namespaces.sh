# Sourced first by a test bed script test, with the source folder and the test's arguments: where
# namespaces can be had, the test runs again in namespaces of its own (scripts/in-own-namespaces),
# with a network, a /run/velqor-testbed and a /run/pcscd of its own, so that it touches no test bed
# of this machine, nor its pcscd socket, and no other test bed's reader ports are in its way. Sets
# isolated when it runs there; else it runs where it was started.
#   source in_own_namespaces.sh SOURCE_FOLDER "$0" "$@"
isolated=""
if [ "${VELQOR_ISOLATED_TEST:-}" = "$2" ]; then
  isolated=1
  # The machine's pcscd socket folder is not the test's business.
  mkdir -p /run/pcscd
  mount -t tmpfs -o mode=0755 tmpfs /run/pcscd
elif "$1/scripts/in-own-namespaces" --probe >/dev/null 2>&1; then
  exec env VELQOR_ISOLATED_TEST="$2" "$1/scripts/in-own-namespaces" --keep "$1" bash "${@:2}"
fi
