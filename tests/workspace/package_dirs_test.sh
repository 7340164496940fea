#!/usr/bin/env bash
# The workspace's package list against small scratch trees: listed folders
# join or are reported as skipped, and a typo in the list or in a folder name
# fails the configure step instead of hiding a component.
# Usage: package_dirs_test.sh <workspace cmake folder> <scratch dir>
set -euo pipefail
modules=$1
scratch=$2
rm -rf "$scratch"
failures=0

# tree <name> <listed dirs...>: a workspace whose top CMakeLists lists the dirs.
tree() {
  local name=$1
  shift
  mkdir -p "$scratch/$name"
  cat > "$scratch/$name/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.22)
project(package_dirs_case NONE)
list(APPEND CMAKE_MODULE_PATH "$modules")
include(TobrinPackageDirs)
tobrin_add_package_dirs($*)
CMAKE
}

package() {  # package <tree> <dir>: a folder that announces itself when added
  mkdir -p "$scratch/$1/$2"
  echo "message(STATUS \"added $2\")" > "$scratch/$1/$2/CMakeLists.txt"
}

# expect <tree> ok|fail <text>: configure the tree; the outcome and the text must match.
expect() {
  local name=$1 outcome=$2 text=$3 log status=0
  log=$(cmake -S "$scratch/$name" -B "$scratch/$name-build" 2>&1) || status=$?
  if { [ "$outcome" = ok ] && [ $status -ne 0 ]; } || { [ "$outcome" = fail ] && [ $status -eq 0 ]; }; then
    echo "FAIL $name: expected $outcome, configure returned $status"; echo "$log"; failures=$((failures + 1)); return
  fi
  if ! grep -qF -- "$text" <<<"$(tr -s ' \n' ' ' <<<"$log")"; then
    echo "FAIL $name: output lacks \"$text\""; echo "$log"; failures=$((failures + 1))
  fi
}

# Missing and empty listed folders are skipped and named; packages, folders
# inside them and build trees are not mistaken for unlisted packages.
tree listed group/first missing empty group/second
package listed group/first
package listed group/second
package listed group/first/test
mkdir -p "$scratch/listed/empty" "$scratch/listed/build/sub"
echo "notes" > "$scratch/listed/empty/README.md"
touch "$scratch/listed/build/CMakeCache.txt" "$scratch/listed/build/sub/CMakeLists.txt"
expect listed ok "skipped: missing, empty"
expect listed ok "added group/first -- added group/second"

# A listed folder with sources but no CMakeLists.txt.
tree sources group/pkg
mkdir -p "$scratch/sources/group/pkg/src"
touch "$scratch/sources/group/pkg/src/node.cpp"
expect sources fail "Package folder group/pkg holds sources (src/node.cpp) but no CMakeLists.txt"

# A package folder whose name differs from the list by a typo.
tree unlisted group/pkg
package unlisted group/pkgg
expect unlisted fail "Folder group/pkgg has a CMakeLists.txt but is not a listed package folder"

# A listed name that is only the prefix of another folder does not cover it.
tree prefix group/pkg
package prefix group/pkg
package prefix group/pkg_extra
expect prefix fail "Folder group/pkg_extra has a CMakeLists.txt but is not a listed package folder"

[ $failures -eq 0 ] && echo "package folder cases passed"
exit $failures
