#!/bin/sh
# Call recorder of the simulated appliance. Installed in place of a program (insmod, rmmod, a
# cluster tool, a flash tool ...) it appends its name and arguments to the call log and exits with
# the status the scenario chose for that name (0 unless chosen). The installer fills in the name.
# Call log records: the argument count, then the name and each argument, all NUL-terminated.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
name='@NAME@'
dir=/run/testbed
status=0
key=$(printf '%s' "$name" | tr '/' '_')
if [ -r "$dir/status/$key" ]; then
  status=$(cat "$dir/status/$key")
fi
mkdir -p "$dir"
{
  printf '%d\0' $(($# + 1))
  printf '%s\0' "$name" "$@"
} >>"$dir/calls"
exit "$status"
