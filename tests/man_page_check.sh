#!/bin/sh
# Fails, printing the warnings, unless each man page renders without any:
# as groff reads it alone and with its tables run through tbl, as man does.
#   tests/man_page_check.sh PAGE...
set -eu
# shellcheck source=tests/check_lib.sh
. "$(dirname "$0")/check_lib.sh"
for page; do
  for preprocess in "" "-t"; do
    # shellcheck disable=SC2086  # an empty $preprocess must vanish
    warnings=$(groff $preprocess -man -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "$page: $warnings"
  done
done
