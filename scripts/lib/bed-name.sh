# Sourced by scripts/testbed: the name of a checkout's test bed, which the checkout carries itself,
# made once for its whole life: a random name in the file .testbed-id at its top (ignored by git),
# with which file it was written into. Nothing the kernel tells of the checkout's folder serves: an
# overlay's folder shows another birth time once a write below it copies it up (a checkout in a
# container's image), and another inode number whenever the kernel reads it anew where the upper
# layer lies on another file system (a tmpfs above an image); and a file system without birth times
# gives a removed checkout's inode to the next folder made. The file keeps its name through a move, a
# rename, a copy-up of its folder and a link or bind mount on the way to it; a copy of the checkout
# (a new file at another inode: `cp -a`, a move to another file system, an image's layer unpacked)
# is another checkout, which gives itself a name of its own at its first use. What ties a running
# test bed to its checkout is the kernel's, not this file: the bed holds the checkout's folder open
# (scripts/testbed), so a checkout that lost its file still finds its bed, and a name copied into
# another checkout reaches no bed.
#
# The file counts only as the very file made for this checkout: a plain file of the folder's owner
# that no one else may write, still on the file system, at the inode and with the birth time it was
# written with, and linked once (a tree of hard links is another checkout too, unless the folder is
# the one it was made in). So no other user can plant a name for a checkout they do not own, and the
# name is the owner's to give: made by the owner, or by root acting as the owner (root writes nothing
# into a folder another user may plant names in).
#   format: NAME FSID:INODE:BIRTH:FOLDER-INODE   (NAME: 16 hex digits)

bed_id_file=.testbed-id

# The name the checkout in the working folder carries; fails where it carries none of its own.
carried_bed_name() {
  local line name made owner mode links now
  [ -f "$bed_id_file" ] && [ ! -L "$bed_id_file" ] || return 1
  # Read without following a link or waiting on a FIFO put at its place meanwhile.
  line="$(dd if="$bed_id_file" iflag=nofollow,nonblock bs=256 count=1 status=none 2>/dev/null)" || return 1
  read -r name made _ <<<"$line"
  [[ "$name" =~ ^[0-9a-f]{16}$ ]] || return 1
  read -r owner mode links now < <(stat -c '%u %a %h %i:%W' -- "$bed_id_file" 2>/dev/null) || return 1
  [ "$owner" = "$(stat -c %u .)" ] && (((8#$mode & 8#022) == 0)) || return 1
  [ "${made%:*}" = "$(stat -f -c %i -- "$bed_id_file"):$now" ] || return 1
  [ "$links" = 1 ] || [ "${made##*:}" = "$(stat -c %i .)" ] || return 1
  echo "$name"
}

# Gives the checkout in the working folder its name, as the folder's owner: a new random name, never
# one derived from what is found there, in a new file renamed into the place of whatever is there (a
# copy's file, or none). So each copy draws a name of its own, several trees of hard links of one
# checkout included. Makers in one checkout take turns under a lock on its folder: of two at once,
# the second finds the first one's name and keeps it (where the file system locks no folder, as an
# NFS client, the last one's name stays). Prints the name.
make_bed_name() {
  local made folder status=0
  exec {folder}<. || return 1
  flock "$folder" 2>/dev/null || true
  if ! carried_bed_name; then
    made="$(mktemp "$bed_id_file.XXXXXX")" &&
      printf '%s %s:%s:%s\n' "$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')" "$(stat -f -c %i -- "$made")" \
        "$(stat -c '%i:%W' -- "$made")" "$(stat -c %i .)" >"$made" &&
      chmod 0644 -- "$made" && mv -fT -- "$made" "$bed_id_file" && carried_bed_name || status=1
    [ -z "$made" ] || rm -f -- "$made"
  fi
  exec {folder}<&-
  return "$status"
}

# The name of the checkout in the working folder, in checkout_bed: the one it carries, else one made
# for it by this caller where the caller is its owner, or root (acting as the owner). Fails with the
# reason in bed_name_refusal where it has none and this caller cannot give it one (status 2 where
# root could).
checkout_bed="" bed_name_refusal=""
bed_name() {
  local owner why=""
  checkout_bed="$(carried_bed_name)" && return 0
  owner="$(stat -c '%u:%g' .)"
  if [ "$(id -u)" = "${owner%:*}" ]; then
    why="$(make_bed_name 2>&1 >/dev/null)"
  elif [ "$(id -u)" -eq 0 ]; then
    why="$(setpriv --reuid="${owner%:*}" --regid="${owner#*:}" --clear-groups -- \
             bash -c "bed_id_file=$bed_id_file; $(declare -f carried_bed_name make_bed_name); make_bed_name" 2>&1 >/dev/null)"
  else
    bed_name_refusal="its owner, $(id -nu "${owner%:*}" 2>/dev/null || echo "uid ${owner%:*}"), or root"
    [ "${owner%:*}" != 0 ] || bed_name_refusal=root
    bed_name_refusal="it has no name yet ($bed_id_file), which only $bed_name_refusal can give it (scripts/testbed socket or start does)"
    return 2
  fi
  checkout_bed="$(carried_bed_name)" && return 0
  bed_name_refusal="its name cannot be written into the checkout ($bed_id_file)${why:+: ${why##*: }}"
  return 1
}
