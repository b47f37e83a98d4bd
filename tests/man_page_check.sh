#!/bin/sh
# Fails, printing the warnings, unless the man page renders without any:
# as groff reads it alone and with its table run through tbl, as man does.
#   tests/man_page_check.sh PAGE
set -eu
for preprocess in "" "-t"; do
  # shellcheck disable=SC2086  # an empty $preprocess must vanish
  warnings=$(groff $preprocess -man -ww -z "$1" 2>&1)
  if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings"
    exit 1
  fi
done
