# shellcheck shell=bash
# Sourced by each recipe's test.sh: its arguments, fail, and building the
# recipe with its own build.sh just as a person would.
#
#   test.sh MOLVEX_PACK WORK_DIR
#
# A recipe whose build.sh misses a tool ends the test with exit code 77
# (skipped), its reason on standard error above the SKIPPED line. With
# MOLVEX_RECIPE_PACKED set, nothing is built: WORK_DIR holds what build.sh
# made elsewhere (tests/distros/run.sh runs the tests in roots of other
# systems, which have no molvex-pack), and MOLVEX_PACK is not used.

pack=$1
work=$2
here=$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# build_recipe: runs build.sh MOLVEX_PACK WORK_DIR of the recipe.
build_recipe() {
    local status=0
    [[ -z ${MOLVEX_RECIPE_PACKED:-} ]] || return 0
    bash "$here/build.sh" "$pack" "$work" || status=$?
    if ((status == 77)); then
        echo "SKIPPED: $(basename "$here") cannot be built here (reason above)" >&2
        exit 77
    fi
    ((status == 0)) || fail "build.sh failed with exit code $status"
}
