#!/bin/sh
# Fails, printing both, unless the first install command in the README (its
# prerequisites line, which a newcomer copies) installs exactly the packages
# of the package list, in its order: the list is what CI installs and what
# scripts/check requires.
#   tests/prerequisites_check.sh README.md scripts/packages
set -eu
# shellcheck source=tests/check_lib.sh
. "$(dirname "$0")/check_lib.sh"
line=$(grep -m1 -E '^[[:space:]]+(sudo )?apt-get install' "$1" |
  sed -E 's/^[[:space:]]+(sudo )?//')
packages=$(sed -n 's/^\([^#[:space:]][^[:space:]]*\).*/\1/p' "$2" | tr '\n' ' ')
expected="apt-get install -y ${packages% }"
[ "$line" = "$expected" ] ||
  fail "$1: the prerequisites line is not the packages of $2, in order.
It says:   $line
It should: $expected"
