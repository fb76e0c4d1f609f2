#!/bin/sh
# trust_hook_check.sh <shipped launcher> <local deployment launcher>
# Only the local deployment may define the network test configuration (a test
# CA, other time-outs); in the shipped launcher the hook must stay undefined.
set -eu
defines() { nm -C "$1" | grep -Eq ' [TtWDdRrBb] kestro::Net::testConfig\(\)$'; }
if defines "$1"; then echo "$1 defines kestro::Net::testConfig()"; exit 1; fi
defines "$2" || { echo "$2 does not define kestro::Net::testConfig()"; exit 1; }
echo "only $2 defines kestro::Net::testConfig()"
