#!/usr/bin/env bash
# The updater's main job against a local update server.
echo "not yet: the updater program itself is still being built; run scripts/test.sh for the tests."
