#!/bin/sh
# Call recorder of the simulated appliance. Installed in place of a program (insmod, rmmod, a
# cluster tool, a flash tool ...) it appends its name and arguments to the call log and exits with
# the status the scenario chose for that name (0 unless chosen). The installer fills in the name and
# its key (the name with "_" for "/"). Shell built-ins only, but for the first call's mkdir: a call
# costs the caller about what a small real program would.
# Call log records: the argument count, then the name and each argument, all NUL-terminated.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
name='@NAME@'
key='@KEY@'
dir=/run/testbed
status=0
if [ -r "$dir/status/$key" ]; then
  read -r status <"$dir/status/$key"
fi
[ -d "$dir" ] || mkdir -p "$dir"
{
  printf '%d\0' $(($# + 1))
  printf '%s\0' "$name" "$@"
} >>"$dir/calls"
exit "$status"
