#!/bin/sh
# Stands in for a mail system where none is installed: the daemons run it
# as their mail program (MAIL), "capture-mail -oi -- address...", and it
# appends each mail read from standard input to <its folder>/../mail/<name>,
# one file per addressee (the part of an address before "@").
dir=$(dirname "$0")/../mail
mail=$(cat)
for address in "$@"; do
  case $address in -*) continue ;; esac
  name=${address%%@*}
  case $name in '' | .* | *[!A-Za-z0-9._-]*) continue ;; esac
  # Senders differ (the daemons' mail runs as their sender, a tool's as
  # whoever runs it), so a file is made writable by all when it is made.
  (umask 0; printf '%s\n\n' "$mail" >>"$dir/$name") || exit 1
done
exit 0
