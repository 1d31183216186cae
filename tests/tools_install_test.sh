#!/usr/bin/env bash
# Installs the build into a temporary prefix, as a packager would, then uses
# it as a host author would: builds examples/minimal-host with
# find_package(klor CONFIG) and again with pkg-config, runs both, and runs
# the installed klor-fx, which must find the installed module by itself.
# Then holds the README to what it says: its raw-host program is
# examples/raw-host/main.cpp and its build-and-run lines work as written
# against the prefix; the install components add up to the whole install,
# `--component lv2` installs just the bundle, where LV2_PATH finds it; and
# `man` finds the page once the prefix's bin is on PATH.
#
# usage: tools_install_test.sh CMAKE BUILD_DIR SOURCE_DIR LIBDIR CXX GENERATOR
set -euo pipefail

cmake=$1 build=$2 source=$(cd "$3" && pwd) libdir=$4 cxx=$5 generator=$6
work=$(mktemp -d "${TMPDIR:-/tmp}/klor-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/klor  # the README's "$HOME/klor", with HOME=$work

fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install"; }

for f in "$libdir/libklor_distortion.so" "$libdir/libklor_host.a" \
         include/klor/klor_dsp.h include/klor/klor_global.h include/klor/klor_result.h \
         include/klor/klor_host.h \
         "$libdir/cmake/klor/klorConfig.cmake" "$libdir/cmake/klor/klorConfigVersion.cmake" \
         "$libdir/cmake/klor/klorTargets.cmake" "$libdir/pkgconfig/klor.pc" \
         bin/klor-fx share/man/man1/klor-fx.1; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done

# The installed module still has its entry point. (Captured first: with
# pipefail, grep -q closing the pipe early would fail nm.)
symbols=$(nm -D --defined-only "$prefix/$libdir/libklor_distortion.so")
grep -q ' KLORGetDSPDescriptionEx$' <<<"$symbols" || fail "installed module lacks KLORGetDSPDescriptionEx"

# Level 0.5 on {0.5, -0.25, 1, 0}.
expected=$'0.75\n-0.5\n1\n0'

# 1. CMake package.
"$cmake" -S "$source/examples/minimal-host" -B "$work/example" -G "$generator" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; fail "configuring the example with find_package(klor)"; }
"$cmake" --build "$work/example" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; fail "building the example"; }
out=$("$work/example/minimal-host")
[ "$out" = "$expected" ] || fail "example printed: $out"
# It loads the installed module, not the build tree's.
grep -qa "$prefix/$libdir/libklor_distortion.so" "$work/example/minimal-host" ||
  fail "example does not default to the installed module"

# 2. The version file refuses another major version.
mkdir "$work/v2"
cat >"$work/v2/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(v2 LANGUAGES NONE)
find_package(klor 2.0 CONFIG REQUIRED)
CMAKE
if "$cmake" -S "$work/v2" -B "$work/v2/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/v2.log" 2>&1; then
  fail "find_package(klor 2.0) accepted version 1"
fi
grep -q "klorConfig.cmake, version: 1\." "$work/v2.log" ||
  { cat "$work/v2.log" >&2; fail "v2 refused for another reason"; }

# 3. pkg-config.
if command -v pkg-config >/dev/null; then
  export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
  plugin=$(pkg-config --variable=plugin klor)
  [ -e "$plugin" ] || fail "pkg-config plugin variable points nowhere: $plugin"
  # shellcheck disable=SC2046
  "$cxx" -std=c++17 "$source/examples/minimal-host/main.cpp" -o "$work/minimal-host-pc" \
    -DKLOR_PLUGIN_FILE="\"$plugin\"" $(pkg-config --cflags --libs klor) ||
    fail "building the example with pkg-config"
  out=$("$work/minimal-host-pc")
  [ "$out" = "$expected" ] || fail "pkg-config example printed: $out"
fi

# 4. The installed klor-fx finds the installed module without --plugin.
out=$("$prefix/bin/klor-fx" --demo --out-dir "$work/demo")
grep -q "^plug-in: $prefix/$libdir/libklor_distortion.so\$" <<<"$out" ||
  { echo "$out" >&2; fail "installed klor-fx did not use the installed module"; }
[ -s "$work/demo/klor-demo.png" ] || fail "installed klor-fx wrote no picture"

# 5. The man page is well-formed.
if command -v groff >/dev/null; then
  warnings=$(groff -man -ww -z "$prefix/share/man/man1/klor-fx.1" 2>&1)
  [ -z "$warnings" ] || fail "man page: $warnings"
fi

# 6. The README's raw host: the program shown is the file, and its lines
# build and run it against the prefix as written, from a source tree.
readme_code=$(awk '/\(examples\/raw-host\/main.cpp\)/ { seen = 1 }
                   seen && /^```cpp$/ { inside = 1; next }
                   inside && /^```$/ { exit }
                   inside { print }' "$source/README.md")
[ -n "$readme_code" ] || fail "README shows no examples/raw-host/main.cpp"
[ "$readme_code" = "$(cat "$source/examples/raw-host/main.cpp")" ] ||
  fail "README's raw host differs from examples/raw-host/main.cpp"
readme_run=$(awk '/^\.\/raw-host / { print prev2; print prev1; print; exit }
                  { prev2 = prev1; prev1 = $0 }' "$source/README.md")
readme_run=${readme_run//lib\/pkgconfig/$libdir\/pkgconfig}
mkdir "$work/tree" && ln -s "$source/examples" "$work/tree/examples"
out=$(cd "$work/tree" && HOME=$work PKG_CONFIG_PATH= bash -euo pipefail -c "$readme_run") ||
  fail "the README's raw-host lines failed: $readme_run"
promised=$(sed -n 's/^\.\/raw-host .*# prints \([^,]*\),.*/\1/p' "$source/README.md")
[ "$(echo $out)" = "$promised" ] || fail "raw-host printed $(echo $out), the README says $promised"

# 7. Each component installs its part; together they are the whole install.
bundle_dir=$libdir/lv2/klor-distortion.lv2
components=(runtime development tools)
if [ -d "$build/lv2/bundles/klor-distortion.lv2" ]; then
  components+=(lv2)
  for f in manifest.ttl klor-distortion.ttl klor-distortion-mono.ttl presets.ttl \
           klor_distortion_lv2.so libklor_distortion.so; do
    [ -e "$prefix/$bundle_dir/$f" ] || fail "not installed: $bundle_dir/$f"
  done
fi
files_under() { (cd "$1" && find . -type f -o -type l) | sort; }
# The Python package, when this build has it, is a component of its own.
if files_under "$prefix" | grep -q '/klor/__init__\.py$'; then
  components+=(python)
fi
# So is the LADSPA plug-in, when this build has it.
if files_under "$prefix" | grep -q '/ladspa/klor_distortion_ladspa\.so$'; then
  components+=(ladspa)
fi
: >"$work/parts"
for component in "${components[@]}"; do
  "$cmake" --install "$build" --prefix "$work/part-$component" --component "$component" \
    >"$work/part.log" 2>&1 || { cat "$work/part.log" >&2; fail "--component $component"; }
  files_under "$work/part-$component" >>"$work/parts"
done
sort "$work/parts" -o "$work/parts"
diff <(files_under "$prefix") "$work/parts" >&2 ||
  fail "the components (${components[*]}) do not add up to the whole install"
if [ -d "$work/part-lv2" ]; then
  [ "$(files_under "$work/part-lv2" | grep -vc "^\./$bundle_dir/")" = 0 ] ||
    fail "--component lv2 installs more than the bundle"
  # A --prefix install puts the bundle where hosts find it with LV2_PATH.
  if command -v lv2info >/dev/null; then
    info=$(LV2_PATH=$work/part-lv2/$libdir/lv2 lv2info https://klor.invalid/plugins/distortion) ||
      fail "lv2info cannot find the bundle installed under --prefix"
    grep -q "file://$work/part-lv2/$bundle_dir/klor_distortion_lv2.so" <<<"$info" ||
      fail "lv2info found another bundle: $info"
  fi
fi

# 8. man finds the installed page through PATH, as the README says.
if command -v man >/dev/null; then
  page=$(PATH="$prefix/bin:$PATH" MANPATH= man -w klor-fx 2>&1) || fail "man: $page"
  [ "$page" = "$prefix/share/man/man1/klor-fx.1" ] || fail "man found $page"
fi

echo "installed into $prefix and built the examples: ok"
