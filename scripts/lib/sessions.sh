# Sourced by scripts/lib/run-lifetime.sh and scripts/lib/run-end: a run's step is a session of its
# own (setsid), and whatever it starts stays in that session, whichever process group it makes (ninja
# gives each compiler a group of its own): ending a step ends every process of its session. The
# processes are found in /proc (field 6 of /proc/PID/stat), which every Linux root has.

# The processes whose field FIELD of /proc/PID/stat (counted after the command's name: 2 the parent,
# 4 the session) is VALUE; zombies, ended already, left out.
processes_with() {  # field, value
  local file stat fields
  for file in /proc/[0-9]*/stat; do
    read -r stat 2>/dev/null <"$file" || continue
    read -ra fields <<<"${stat##*) }"
    [ "${fields[$(($1 - 1))]:-}" = "$2" ] && [ "${fields[0]}" != Z ] && echo "${file//[^0-9]/}"
  done
  return 0
}
session_processes() { processes_with 4 "$1"; }  # session id
child_processes() { processes_with 2 "$1"; }  # parent pid

# KILLs the session's processes until none is left (ten seconds at most): a process may start
# another while the first list is made.
end_session() {  # session id
  local pids tries
  [[ "$1" =~ ^[1-9][0-9]*$ ]] || return 0
  for ((tries = 0; tries < 500; tries++)); do
    mapfile -t pids < <(session_processes "$1")
    [ "${#pids[@]}" -gt 0 ] || return 0
    kill -KILL "${pids[@]}" 2>/dev/null || true
    sleep 0.02
  done
}
