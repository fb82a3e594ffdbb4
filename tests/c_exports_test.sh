#!/bin/sh
# The shared library exports exactly the functions that qmx.h declares, and its
# SONAME carries the interface's major version.
# Usage: c_exports_test.sh LIBRARY HEADER SONAME
set -eu
library=$1
header=$2
soname=$3

declared=$(sed -n 's/^QMX_API [^(]*[ *]\(qmx_[a-z_]*\)(.*/\1/p' "$header" | sort)
exported=$(nm -D --defined-only "$library" | awk '{ print $2 " " $3 }' | sort -k2)

count=$(printf '%s\n' "$declared" | wc -l)
if [ "$count" -ne 13 ]; then
  echo "qmx.h declares $count functions, not 13:"; printf '%s\n' "$declared"; exit 1
fi
expected=$(printf 'T %s\n' $declared)
if [ "$exported" != "$expected" ]; then
  echo "the library exports:"; printf '%s\n' "$exported"
  echo "qmx.h declares:"; printf '%s\n' "$expected"
  exit 1
fi

actual_soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')
if [ "$actual_soname" != "$soname" ]; then
  echo "SONAME is '$actual_soname', not '$soname'"; exit 1
fi
echo "13 functions exported, SONAME $actual_soname"
